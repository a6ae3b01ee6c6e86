/*
 * Tests Preferences against real files in a temporary directory. They cover round trips of every
 * value type through flush() and reload(), setting aside damaged, too-deep or NUL-keyed files, the
 * bounds on integer and date conversion, duplicate keys, and remove with export. The fixture gives
 * each test its own directory named by process id and test name, cleared before and after. The
 * file path sits one directory deeper, so the first write must create it. Helpers build XML and
 * binary property lists byte by byte to reach the nesting and key checks.
 */
#include "common/util/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  // flush() writes with mode 0600, so only the owner's read and write bits may be set.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Preferences q(path_);
  ASSERT_TRUE(q.reload());
  EXPECT_EQ(q.getBool("staging"), true);
  EXPECT_EQ(q.getString("secure_folder_path"), "/home/u/Dropbox/Quelvix <&>");
  EXPECT_EQ(q.getInteger("debug_level"), 5);
  // -3 is stored as a real in the file and must still read back as the integer -3.
  EXPECT_EQ(q.getInteger("negative"), -3);
  EXPECT_EQ(q.getDouble("ratio"), 0.25);
  EXPECT_EQ(q.getDate("FirstRunDate"), when);
  EXPECT_EQ(*q.get("list"), nlohmann::json::array({"a", 1, true}));
  EXPECT_FALSE(q.getString("missing"));
  EXPECT_FALSE(q.getDate("debug_level")) << "a number is not a date";
}

TEST_F(PreferencesTest, DamagedFileIsSetAsideNotLost) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // An unfinished document that reload() must reject.
  std::ofstream(path_) << "<plist><dict><key>x</key>";
  Preferences p(path_);
  EXPECT_FALSE(p.reload());
  EXPECT_FALSE(p.get("x"));
  EXPECT_TRUE(std::filesystem::exists(path_ + ".damaged"));
  // After the failed reload the store is empty; this flush writes a new file in place of the one
  // moved aside.
  p.setBool("a", false);
  EXPECT_TRUE(p.flush());
  Preferences q(path_);
  EXPECT_TRUE(q.reload());
  EXPECT_EQ(q.getBool("a"), false);
}

// Each array adds one level. With the plist, dict and string elements the XML scan sees depth + 3,
// so 60 stays within 66 and 65 does not.
std::string xmlWithNestedArrays(int depth) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>x</key>";
  for (int i = 0; i < depth; ++i) text += "<array>";
  text += "<string>leaf</string>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text + "</dict></plist>\n";
}

// A binary property list: a dict {"x": array} whose array holds `depth` arrays inside each other.
std::string binaryWithNestedArrays(int depth) {
  std::string data = "bplist00";
  std::vector<std::uint32_t> offsets;
  auto ref = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  offsets.push_back(static_cast<std::uint32_t>(data.size()));
  // Object 0 is the top dictionary of one entry. Its key reference 1 points at object 1, the ASCII
  // string "x" (0x51: type 5, length 1), and its value reference 2 points at the first array.
  data += "\xD1";  // dict of one: key ref, value ref
  ref(1);
  ref(2);
  offsets.push_back(static_cast<std::uint32_t>(data.size()));
  data += "\x51x";
  // From object 3 on, each one-element array (0xA1) refers to the next object, and the last is an
  // empty array (0xA0).
  for (int i = 0; i < depth; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    if (i + 1 < depth) {
      data += "\xA1";
      ref(static_cast<std::uint32_t>(3 + i));
    } else {
      data.push_back('\xA0');
    }
  }
  // The offset table follows the objects, with one 4-byte big-endian offset per object in object
  // order.
  const auto table = static_cast<std::uint64_t>(data.size());
  for (auto o : offsets) ref(o);
  std::string trailer(6, '\0');
  trailer.push_back(4);  // offset size
  trailer.push_back(4);  // reference size
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  // Object count, top index 0 and the table's position complete the 32-byte trailer.
  be64(offsets.size());
  be64(0);
  be64(table);
  return data + trailer;
}

// A binary property list of the given objects (object 0 is the top), one-byte offsets and references.
std::string binaryOf(const std::vector<std::string>& objects) {
  std::string data = "bplist00";
  std::string table;
  for (const auto& o : objects) {
    // Offsets are single bytes, so all objects together must fit in the first 256 bytes.
    table.push_back(static_cast<char>(data.size()));
    data += o;
  }
  const std::size_t tableOffset = data.size();
  data += table;
  std::string trailer(6, '\0');
  trailer += std::string("\x01\x01", 2);
  for (const std::uint64_t v : {std::uint64_t{objects.size()}, std::uint64_t{0}, std::uint64_t{tableOffset}}) {
    for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return data + trailer;
}

TEST_F(PreferencesTest, DeeplyNestedFileIsSetAsideBeforeParsing) {
  // Each case gives the file contents and whether reload() should accept them. The binaryOf cases
  // share the top dictionary D1 01 02 (key object 1, value object 2) and vary only the key: a
  // string holding a NUL, an integer (0x10), or plain "x".
  struct Case {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"xml, 100000 arrays", xmlWithNestedArrays(100000), false},
      {"xml, 65 arrays", xmlWithNestedArrays(65), false},
      {"xml, 60 arrays", xmlWithNestedArrays(60), true},
      {"binary, 100000 arrays", binaryWithNestedArrays(100000), false},
      {"binary, 70 arrays", binaryWithNestedArrays(70), false},
      {"binary, 10 arrays", binaryWithNestedArrays(10), true},
      // The property-list library aborts on a key holding a NUL (found by fuzzing).
      {"binary, key with a NUL", binaryOf({"\xD1\x01\x02", std::string("\x53" "a\0b", 4), "\x51v"}), false},
      {"binary, key that is a number", binaryOf({"\xD1\x01\x02", "\x10\x07", "\x51v"}), false},
      {"binary, plain key", binaryOf({"\xD1\x01\x02", "\x51x", "\x51v"}), true},
      {"xml, key with a NUL reference", "<plist><dict><key>x&#0;y</key><true/></dict></plist>", false},
      {"xml, key with a hex NUL reference", "<plist><dict><key>x&#x00;</key><true/></dict></plist>", false},
      {"xml, NUL byte", std::string("<plist><dict><key>x\0</key><true/></dict></plist>", 48), false},
      {"xml, other references", "<plist><dict><key>x</key><string>&#65;&#x42;&amp;</string></dict></plist>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so a .damaged file left by an earlier case cannot
    // satisfy this one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // Binary mode keeps every byte, NULs and high bytes included, exactly as written.
    std::ofstream(path_, std::ios::binary) << c.content;
    Preferences p(path_);
    EXPECT_EQ(p.reload(), c.loads);
    EXPECT_EQ(p.get("x").has_value(), c.loads);
    // The file is moved aside exactly when it is rejected.
    EXPECT_EQ(std::filesystem::exists(path_ + ".damaged"), !c.loads);
    if (!c.loads) {
      // Set aside, not lost: the next start begins empty and keeps working.
      p.setBool("a", true);
      EXPECT_TRUE(p.flush());
      Preferences q(path_);
      EXPECT_TRUE(q.reload());
      EXPECT_EQ(q.getBool("a"), true);
    }
  }
}

TEST_F(PreferencesTest, RealsOutsideTheIntegersAreNoInteger) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // 1e248 reached a float-to-integer conversion that has no defined result (found by fuzzing).
  std::ofstream(path_) << "<plist><dict><key>huge</key><real>1.42e248</real><key>low</key><real>-1e19</real>"
                          "<key>ok</key><real>-2.9</real></dict></plist>";
  Preferences p(path_);
  ASSERT_TRUE(p.reload());
  // 1.42e248 and -1e19 lie outside the long long range and give nullopt, while -2.9 truncates
  // toward zero to -2; getDouble still returns the real unchanged.
  EXPECT_EQ(p.getInteger("huge"), std::nullopt);
  EXPECT_EQ(p.getInteger("low"), std::nullopt);
  EXPECT_EQ(p.getInteger("ok"), -2);
  EXPECT_EQ(p.getDouble("huge"), 1.42e248);
}

TEST_F(PreferencesTest, DateKeyWrittenTwiceTakesTheLastValue) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // A date followed by a huge real under the same key reached a date conversion with no result
  // (found by fuzzing).
  std::ofstream(path_) << "<plist><dict><key>d</key><date>2024-01-31T12:00:00Z</date>"
                          "<key>d</key><real>9.08e279</real></dict></plist>";
  Preferences p(path_);
  ASSERT_TRUE(p.reload());
  // The later real replaced the date and cleared its flag, so getDate has nothing to read while
  // getDouble returns the real.
  EXPECT_EQ(p.getDate("d"), std::nullopt);
  EXPECT_EQ(p.getDouble("d"), 9.08e279);
  // 24 * 365 * 200 hours is 6307200000 seconds, which after the 2001 epoch shift no longer fits
  // the file's 32-bit date seconds. flush() must write it as a real instead of failing.
  p.setDate("far", std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 200)));
  p.setString("x", "y");
  EXPECT_TRUE(p.flush()) << "a date beyond the file format's range is written as a number";
  Preferences q(path_);
  ASSERT_TRUE(q.reload());
  EXPECT_EQ(q.getString("x"), "y");
}

TEST_F(PreferencesTest, RemoveAndExport) {
  Preferences p(path_);
  p.setString("secure_folder_path", "/x");
  p.setString("other", "y");
  p.remove("other");
  // The "run" directory does not exist yet, so exportTo must create it.
  const std::string exported = (dir_ / "run" / "com.quelvix.Quelvix.plist").string();
  ASSERT_TRUE(p.exportTo(exported));
  Preferences e(exported);
  ASSERT_TRUE(e.reload());
  EXPECT_EQ(e.getString("secure_folder_path"), "/x");
  // The removed key must be absent from the export as well.
  EXPECT_FALSE(e.get("other"));
}

}  // namespace
}  // namespace qx
