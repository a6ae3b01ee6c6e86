#include "common/keys/qx_legacy_key_caches.h"

#include <filesystem>

#include "common/util/log.h"

namespace qx {
namespace {

void removeFile(const std::string& folder, const char* name) {
  std::error_code ec;
  if (std::filesystem::remove(folder + "/" + name, ec)) Log::write("Removed the old key cache %s", name);
}

}  // namespace

bool QXLegacyKeyCaches::removeLegacyCaches(Preferences& preferences, Account& account, const std::string& cacheFolder) {
  bool signedOut = false;
  if (!preferences.getBool(kUpgradedV2Flag).value_or(false)) {
    account.removeKeyCacheToken();
    removeFile(cacheFolder, kFirstGenerationFile);
    account.signOut();
    signedOut = true;
    preferences.setBool(kUpgradedV2Flag, true);
    preferences.flush();
  }
  if (!preferences.getBool(kUpgradedV3Flag).value_or(false)) {
    // The file goes even when nobody is signed in; the flag would otherwise leave it behind for good.
    removeFile(cacheFolder, kSecondGenerationFile);
    if (account.isSignedIn()) {
      account.signOut();
      signedOut = true;
    }
    preferences.setBool(kUpgradedV3Flag, true);
    preferences.flush();
  }
  return signedOut;
}

}  // namespace qx
