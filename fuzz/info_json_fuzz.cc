// Dropbox's info.json as the environment reads it to find the Dropbox folder.
// fuzz-libs: QuelvixCore
#include <cstdint>
#include <string_view>

#include "app/shell/environment_helper.h"
#include "common/util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto folders = qx::EnvironmentHelper::parseInfoJson(text);
  for (const auto* folder : {&folders.personal, &folders.business}) {
    if (!*folder) continue;
    // What comes out is an absolute, well-formed path without NUL.
    if ((*folder)->empty() || (*folder)->front() != '/' ||
        (*folder)->find('\0') != std::string::npos || !qx::Utf8::isValid(**folder)) {
      __builtin_trap();
    }
  }
  return 0;
}
