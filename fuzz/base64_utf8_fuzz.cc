// base64url and standard base64 (strict readers, round trips) and the UTF-8 check, compared
// with the JSON library's own UTF-8 validation.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/util/base64.h"
#include "common/util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qx::ByteView bytes(data, size);

  if (auto decoded = qx::Base64::decodeUrl(text)) {
    // Strict reading: the only other spelling of a value is with "=" padding.
    std::string_view bare = text;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    if (qx::Base64::encodeUrl(*decoded) != bare) __builtin_trap();
  }
  if (auto decoded = qx::Base64::decode(text)) {
    if (qx::Base64::decode(qx::Base64::encode(*decoded)) != decoded) __builtin_trap();
  }
  if (qx::Base64::decodeUrl(qx::Base64::encodeUrl(bytes)) != qx::Bytes(bytes.begin(), bytes.end())) __builtin_trap();
  if (qx::Base64::decode(qx::Base64::encode(bytes)) != qx::Bytes(bytes.begin(), bytes.end())) __builtin_trap();

  const bool valid = qx::Utf8::isValid(text);
  bool jsonValid = true;
  try {
    (void)nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    jsonValid = false;
  }
  if (valid != jsonValid) __builtin_trap();
  return 0;
}
