// quelvix-server's form decoder: bodies and queries as they arrive, and the percent-encoding
// that signatures are built from (what decodes must encode and decode back to itself).
// fuzz-libs: quelvix_server_core
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devserver/form_codec.h"

using qx::devserver::FormCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto params = FormCodec::parse(text)) {
    std::string again;
    for (const auto& [key, value] : *params) {
      if (key.empty() || !FormCodec::isValidUtf8(key) || !FormCodec::isValidUtf8(value)) {
        std::abort();
      }
      if (!again.empty()) again.push_back('&');
      again += FormCodec::encode(key) + "=" + FormCodec::encode(value);
    }
    if (FormCodec::parse(again) != params) std::abort();
  }
  for (bool plusIsSpace : {false, true}) {
    if (auto decoded = FormCodec::decode(text, plusIsSpace)) {
      if (FormCodec::decode(FormCodec::encode(*decoded), false) != decoded) std::abort();
    }
  }
  return 0;
}
