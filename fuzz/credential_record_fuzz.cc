// The file secret store's file and the credential record inside it. The first byte chooses
// whether the input is the whole file or only the record text, which is then wrapped into a
// well-formed file so the record reader is reached directly.
// fuzz-dict: json
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/platform/file_secret_store.h"
#include "common/server/credentials_manager.h"
#include "common/util/file_util.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    qx::fuzz::silenceLog();
    qx::CredentialsManager::setSecretStore(std::make_shared<qx::FileSecretStore>(qx::fuzz::scratchFolder()),
                                           qx::fuzz::scratchFolder() + "/record.lock");
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const std::string file = qx::fuzz::scratchFolder() + "/secrets.json";
  std::string content;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    // The record as stored: a JSON text inside a JSON string. A string that is not UTF-8 cannot
    // be written as JSON; the raw form of the file covers that.
    try {
      content = nlohmann::json{{"version", 1},
                               {"items", {{qx::CredentialsManager::kService,
                                           {{qx::CredentialsManager::kAccount, std::string(rest)}}}}}}
                    .dump();
    } catch (const nlohmann::json::exception&) {
      return 0;
    }
  } else {
    content = std::string(rest);
  }
  // Written in place (no rename): a damaged file is set aside by renaming, and the next run
  // starts from a fresh file either way.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) return 0;
  qx::Error error;
  if (auto record = qx::CredentialsManager::readRecord(&error)) {
    for (const auto& [key, value] : *record) (void)key.size(), (void)value.size();
  }
  (void)qx::CredentialsManager::getEmail();
  return 0;
}
