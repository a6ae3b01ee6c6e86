/*
 * Chooses the secret store for the process. An environment override picks the file store or the
 * Secret Service outright; otherwise the Secret Service is used only when isUsable accepts it.
 * Every file store opened here first removes crash leftovers from the private folder.
 */
#include "common/platform/secret_store.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/file_secret_store.h"
#include "common/platform/secret_service_store.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

std::shared_ptr<SecretStore> openFileStore() {
  auto store = std::make_shared<FileSecretStore>(SecretStore::privateFolder());
  store->removeLeftovers();
  return store;
}

}  // namespace

std::string SecretStore::privateFolder() { return Paths::dataHome() + "/com.quelvix.Quelvix/secrets"; }

std::shared_ptr<SecretStore> SecretStore::openDefault() {
  const char* forced = std::getenv("QUELVIX_SECRET_STORE");
  const std::string choice = forced != nullptr ? forced : "";
  if (choice == "file") return openFileStore();
  if (choice == "secret-service") return std::make_shared<SecretServiceStore>();
  // An unknown value is logged and then ignored, so detection proceeds as if the variable were
  // unset.
  if (!choice.empty()) {
    Log::write(Log::Level::Warning, "QUELVIX_SECRET_STORE=%s is not known (file, secret-service)",
               choice.c_str());
  }
  std::string why;
  if (SecretServiceStore::isUsable(&why)) return std::make_shared<SecretServiceStore>();
  Log::write(Log::Level::Info, "No usable Secret Service (%s); credentials go to the file store",
             why.c_str());
  return openFileStore();
}

}  // namespace qx
