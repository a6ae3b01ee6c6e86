#pragma once

#include <string>

#include "common/util/paths.h"
#include "common/util/preferences.h"

namespace qx {

// Removal of the two earlier key-cache generations, once per machine account at start-up and
// before anything opens the current cache. Neither old file is read: its keys come back from
// the server into the current cache after the next sign-in.
class QXLegacyKeyCaches {
 public:
  static constexpr const char* kUpgradedV2Flag = "UpgradedFileKeyCacheV2";
  static constexpr const char* kUpgradedV3Flag = "UpgradedFileKeyCacheV3";
  static constexpr const char* kFirstGenerationFile = "KeysCache.xml";
  static constexpr const char* kSecondGenerationFile = "FileKeys.cache";

  // What the removal needs from the credential record and the account.
  class Account {
   public:
    virtual ~Account() = default;
    // Drops "keycache.token" from the credential record.
    virtual void removeKeyCacheToken() = 0;
    virtual bool isSignedIn() = 0;
    virtual void signOut() = 0;
  };

  // Runs each step whose flag is not yet set in `preferences`, then sets and saves the flag.
  // True when the user was signed out.
  static bool removeLegacyCaches(Preferences& preferences, Account& account,
                                 const std::string& cacheFolder = Paths::applicationCacheFolder());
};

}  // namespace qx
