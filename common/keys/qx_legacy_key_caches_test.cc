/*
 * Checks that each removal step of the old key caches runs only while its preference flag is
 * unset, with the expected token removals, sign-outs and deleted files, and that the saved flags
 * make a second start-up do nothing.
 */
#include "common/keys/qx_legacy_key_caches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/keys/temp_cache_home.h"

namespace qx {
namespace {

class RecordingAccount : public QXLegacyKeyCaches::Account {
 public:
  explicit RecordingAccount(bool signedIn) : signedIn_(signedIn) {}
  void removeKeyCacheToken() override { ++tokenRemovals; }
  bool isSignedIn() override { return signedIn_; }
  void signOut() override {
    ++signOuts;
    signedIn_ = false;
  }
  int tokenRemovals = 0;
  int signOuts = 0;

 private:
  bool signedIn_;
};

// In the fresh upgrade, signing out happens once even for a signed-out user, because the first
// step signs out unconditionally and the second then finds nobody signed in.
TEST(LegacyKeyCaches, EachStepRunsOnceAndRemovesItsFile) {
  struct Case {
    const char* name;
    bool v2Done, v3Done, signedIn;
    int tokenRemovals, signOuts;
    bool xmlRemoved, cacheRemoved;
  } cases[] = {
      {"fresh upgrade, signed in", false, false, true, 1, 1, true, true},
      {"fresh upgrade, signed out", false, false, false, 1, 1, true, true},
      {"second generation, signed in", true, false, true, 0, 1, false, true},
      {"second generation, signed out (file still goes)", true, false, false, 0, 0, false, true},
      {"both done", true, true, true, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempCacheHome home;
    const std::string folder = home.cacheFolder();
    // Both old files are recreated for every case, so each case shows which of them its steps
    // remove.
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/KeysCache.xml") << "old";
    std::ofstream(folder + "/FileKeys.cache") << "old";
    const std::string prefsPath = home.root() + "/prefs.plist";
    {
      Preferences prefs(prefsPath);
      if (c.v2Done) prefs.setBool("UpgradedFileKeyCacheV2", true);
      if (c.v3Done) prefs.setBool("UpgradedFileKeyCacheV3", true);
      prefs.flush();
    }
    Preferences prefs(prefsPath);
    prefs.reload();
    RecordingAccount account(c.signedIn);
    // The return value must be true exactly when at least one sign-out happened.
    EXPECT_EQ(QXLegacyKeyCaches::removeLegacyCaches(prefs, account, folder), c.signOuts > 0);
    EXPECT_EQ(account.tokenRemovals, c.tokenRemovals);
    EXPECT_EQ(account.signOuts, c.signOuts);
    EXPECT_EQ(!std::filesystem::exists(folder + "/KeysCache.xml"), c.xmlRemoved);
    EXPECT_EQ(!std::filesystem::exists(folder + "/FileKeys.cache"), c.cacheRemoved);

    // The flags reached the file: a second start-up does nothing.
    Preferences again(prefsPath);
    again.reload();
    EXPECT_EQ(again.getBool("UpgradedFileKeyCacheV2"), true);
    EXPECT_EQ(again.getBool("UpgradedFileKeyCacheV3"), true);
    // A signed-in account is used here so that any step that ran again would show up as a
    // sign-out.
    RecordingAccount later(true);
    EXPECT_FALSE(QXLegacyKeyCaches::removeLegacyCaches(again, later, folder));
    EXPECT_EQ(later.signOuts + later.tokenRemovals, 0);
  }
}

}  // namespace
}  // namespace qx
