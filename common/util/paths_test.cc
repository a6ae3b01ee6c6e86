/*
 * Checks joinUnder against a table of bases and paths, the precedence of absolute XDG variables
 * over HOME, and the folder-creation rules in a fresh temporary root. The folder test runs with
 * umask 0 so that any mode it sees comes from the code or from a mkdir with an explicit mode, and
 * it restores the umask before removing the root.
 */
#include "common/util/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qx {
namespace {

TEST(Paths, JoinUnderKeepsResultBelowBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"/store", "/a/b", "/store/a/b"},
      {"/store/", "a//b/", "/store/a/b"},
      {"/store", "/", "/store"},
      {"/store", "", "/store"},
      {"/store", "a/../b", "/store/b"},
      {"/store", "/../etc/passwd", nullptr},
      {"/store", "a/../../x", nullptr},
      {"/", "/x", "/x"},
  };
  for (const auto& c : cases) {
    auto got = Paths::joinUnder(c.base, c.path);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(Paths, XdgVariablesWinOverHome) {
  // These calls change the whole process environment, which the path functions read on every call.
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CACHE_HOME", "/var/c", 1);
  unsetenv("XDG_CONFIG_HOME");
  // A relative value must be ignored, so the data home falls back to a folder under HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(Paths::cacheHome(), "/var/c");
  EXPECT_EQ(Paths::configHome(), "/home/u/.config");
  EXPECT_EQ(Paths::dataHome(), "/home/u/.local/share");
  EXPECT_EQ(Paths::applicationCacheFolder(), "/var/c/com.quelvix.Quelvix");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Folders are private from their creation (parents included, whatever the umask). An existing
// private folder is refused when others can reach it or it is not the user's; a plain one of the
// user's is tightened instead.
TEST(Paths, EnsureDirectoryCreatesPrivateFoldersAndRefusesOpenOnes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx-paths-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and returns the same buffer.
  const std::string root = ::mkdtemp(pattern.data());
  const mode_t oldMask = ::umask(0);

  EXPECT_TRUE(Paths::ensurePrivateDirectory(root + "/new/parent/leaf"));
  EXPECT_TRUE(Paths::ensureDirectory(root + "/plain/leaf", 0700));
  for (const char* folder : {"/new", "/new/parent", "/new/parent/leaf", "/plain", "/plain/leaf"}) {
    EXPECT_EQ(modeOf(root + folder), 0700u) << folder;
  }
  EXPECT_TRUE(Paths::ensurePrivateDirectory(root + "/new/parent/leaf")) << "existing and private";

  struct Case {
    const char* name;
    mode_t mode;
    bool privateOk;
  };
  const Case cases[] = {
      {"private", 0700, true},
      {"group-readable", 0750, false},
      {"world-readable", 0755, false},
      {"group-writable", 0770, false},
      {"world-writable", 0777, false},
  };
  // Each folder is made with its exact mode; the private check must leave it untouched, and the
  // plain call must then tighten it to 0700.
  for (const auto& c : cases) {
    const std::string folder = root + "/" + c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
    EXPECT_EQ(Paths::ensurePrivateDirectory(folder), c.privateOk) << c.name;
    EXPECT_EQ(modeOf(folder), static_cast<unsigned>(c.mode)) << c.name << ": left as it was";
    EXPECT_TRUE(Paths::ensureDirectory(folder, 0700)) << c.name;
    EXPECT_EQ(modeOf(folder), 0700u) << c.name << ": tightened";
  }
  std::ofstream(root + "/file") << "x";
  // A regular file fails as not being a folder, and a path below it fails because mkdir cannot
  // create anything there.
  for (const char* path : {"/file", "/file/below"}) {
    EXPECT_FALSE(Paths::ensurePrivateDirectory(root + path)) << path;
    EXPECT_FALSE(Paths::ensureDirectory(root + path, 0700)) << path;
  }
  const std::string foreign = root + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // chown to another owner usually needs privilege; when it fails, this check is skipped.
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(Paths::ensurePrivateDirectory(foreign)) << "another user's";
  }

  ::umask(oldMask);
  std::error_code ec;
  // The error_code overload keeps the cleanup from throwing.
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace qx
