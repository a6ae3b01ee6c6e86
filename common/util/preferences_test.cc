#include "common/util/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qx {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qx-prefs-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "quelvix" / "com.quelvix.Quelvix.plist").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PreferencesTest, ValuesSurviveFlushAndReload) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  {
    Preferences p(path_);
    p.setBool("staging", true);
    p.setString("secure_folder_path", "/home/u/Dropbox/Quelvix <&>");
    p.setInteger("debug_level", 5);
    p.setInteger("negative", -3);
    p.setDouble("ratio", 0.25);
    p.setDate("FirstRunDate", when);
    p.set("list", nlohmann::json::array({"a", 1, true}));
    ASSERT_TRUE(p.flush());
  }
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Preferences q(path_);
  ASSERT_TRUE(q.reload());
  EXPECT_EQ(q.getBool("staging"), true);
  EXPECT_EQ(q.getString("secure_folder_path"), "/home/u/Dropbox/Quelvix <&>");
  EXPECT_EQ(q.getInteger("debug_level"), 5);
  EXPECT_EQ(q.getInteger("negative"), -3);
  EXPECT_EQ(q.getDouble("ratio"), 0.25);
  EXPECT_EQ(q.getDate("FirstRunDate"), when);
  EXPECT_EQ(*q.get("list"), nlohmann::json::array({"a", 1, true}));
  EXPECT_FALSE(q.getString("missing"));
  EXPECT_FALSE(q.getDate("debug_level")) << "a number is not a date";
}

TEST_F(PreferencesTest, DamagedFileIsSetAsideNotLost) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::ofstream(path_) << "<plist><dict><key>x</key>";
  Preferences p(path_);
  EXPECT_FALSE(p.reload());
  EXPECT_FALSE(p.get("x"));
  EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
  p.setBool("a", false);
  EXPECT_TRUE(p.flush());
  Preferences q(path_);
  EXPECT_TRUE(q.reload());
  EXPECT_EQ(q.getBool("a"), false);
}

TEST_F(PreferencesTest, RemoveAndExport) {
  Preferences p(path_);
  p.setString("secure_folder_path", "/x");
  p.setString("other", "y");
  p.remove("other");
  const std::string exported = (dir_ / "run" / "com.quelvix.Quelvix.plist").string();
  ASSERT_TRUE(p.exportTo(exported));
  Preferences e(exported);
  ASSERT_TRUE(e.reload());
  EXPECT_EQ(e.getString("secure_folder_path"), "/x");
  EXPECT_FALSE(e.get("other"));
}

}  // namespace
}  // namespace qx
