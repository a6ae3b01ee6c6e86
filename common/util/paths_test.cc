#include "common/util/paths.h"

#include <gtest/gtest.h>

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
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CACHE_HOME", "/var/c", 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(Paths::cacheHome(), "/var/c");
  EXPECT_EQ(Paths::configHome(), "/home/u/.config");
  EXPECT_EQ(Paths::dataHome(), "/home/u/.local/share");
  EXPECT_EQ(Paths::applicationCacheFolder(), "/var/c/com.quelvix.Quelvix");
}

}  // namespace
}  // namespace qx
