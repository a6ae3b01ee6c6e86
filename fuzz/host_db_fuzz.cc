// Dropbox's host.db (second line: the folder path in Base64 of either alphabet) and the pretty
// host name of /etc/machine-info, both read by the environment.
// fuzz-libs: QuelvixCore
#include <cstdint>
#include <string_view>

#include "app/shell/environment_helper.h"
#include "common/util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto path = qx::EnvironmentHelper::parseHostDb(text)) {
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos ||
        !qx::Utf8::isValid(*path)) {
      __builtin_trap();
    }
  }
  const auto pretty = qx::EnvironmentHelper::parseMachineInfo(text);
  const auto name = qx::EnvironmentHelper::machineNameFrom(pretty, std::string(text));
  if (name.find(' ') != std::string::npos) __builtin_trap();
  if (const auto folder = qx::EnvironmentHelper::sanitizeSecureFolderName(text)) {
    if (folder->empty() || folder->find('/') != std::string::npos || *folder == "." || *folder == "..") {
      __builtin_trap();
    }
  }
  return 0;
}
