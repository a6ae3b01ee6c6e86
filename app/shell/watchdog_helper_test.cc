/*
 * Checks how the unit text quotes the program path, and that startWatchdog writes its
 * configuration and unit files under a temporary XDG_CONFIG_HOME while PATH is emptied so no real
 * systemctl runs.
 */
#include "app/shell/watchdog_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/finder_helper.h"
#include "common/format/format_test_support.h"

namespace qx {
namespace {

using testing::TempDir;

TEST(WatchdogHelperTest, UnitNamesTheProgramAsOneLiteralWord) {
  const std::string text = WatchdogHelper::unitText("ExecStart=@QUELVIX_WATCHDOG@\n",
                                                    "/opt/a \"b\" 100% $HOME\\x/QuelvixWatchdog");
  // Quotes and the backslash gain a backslash, "%" and "$" are doubled, and the whole path becomes
  // one quoted word.
  EXPECT_EQ(text, "ExecStart=\"/opt/a \\\"b\\\" 100%% $$HOME\\\\x/QuelvixWatchdog\"\n");
}

TEST(WatchdogHelperTest, StartWritesTheUnitAndThePathsAndRecoveryNeedsAPath) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  WatchdogHelper helper;
  EXPECT_TRUE(helper.checkDependencies());
  // No paths are set yet, so neither recovery nor clean-up runs.
  EXPECT_FALSE(helper.startRecovery());  // no secure folder path yet: nothing runs
  EXPECT_FALSE(helper.startCleanup());
  helper.setSecurePath("/home/ann/Dropbox (O'Neil Ltd) & $(touch x)/Quelvix");
  helper.setStoragePath("/home/ann/.local/share/Quelvix/Quelvix");
  // No systemctl here (a test must not enable a real unit): the files are in place all the same.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  // False because systemctl cannot be found, though both files are written before it is called.
  EXPECT_FALSE(helper.startWatchdog());
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream conf(WatchdogHelper::configurationPath());
  std::stringstream text;
  text << conf.rdbuf();
  // Shell characters in the path are stored verbatim, one key per line.
  EXPECT_EQ(text.str(),
            "secure_path=/home/ann/Dropbox (O'Neil Ltd) & $(touch x)/Quelvix\n"
            "storage_path=/home/ann/.local/share/Quelvix/Quelvix\n");
  struct stat st{};
  ASSERT_EQ(::stat(WatchdogHelper::configurationPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(WatchdogHelper::installedUnitPath()));
  helper.setSecurePath("/bad\npath");
  // A newline in the path makes isPlainPath reject it.
  EXPECT_FALSE(helper.startWatchdog());
  // The caller's XDG_CONFIG_HOME is restored, or removed when it was unset.
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(FinderHelper().checkDependencies());
}

}  // namespace
}  // namespace qx
