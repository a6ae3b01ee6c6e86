/*
 * Tests SyncBackDatabse against real files in a temporary folder: schema creation and reopening,
 * how a row's target and dates survive or reset across the different insert calls, and removal by
 * exact prefix. Schema and metadata are read through a separate read-only connection, so those
 * assertions do not rely on the class's own reading code.
 */
#include "app/syncback/sync_back_databse.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/format/format_test_support.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Rows of a single-text-column query, read through a connection of the test's own.
std::vector<std::string> query(const std::string& file, const char* sql) {
  // Opened read-only without create, so a missing file yields no rows instead of a new empty file;
  // SQL NULL appears as the text <null>.
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return rows;
}

// Reopening with a second instance proves a complete file is recognised: running the schema again
// would fail on the existing tables and make the load return false.
TEST(SyncBackDatabseTest, NewFileGetsTheSchemaAndVersionAndReopensAsItIs) {
  testing::TempDir dir;
  const std::string file = dir.file("sbdb.sync_back_folder_monitor.sqlite");
  SyncBackDatabse database;
  ASSERT_TRUE(database.loadDatabaseAtPath(file));
  ASSERT_TRUE(database.addEntryForFile("/kept"));

  SyncBackDatabse reopened;
  ASSERT_TRUE(reopened.loadDatabaseAtPath(file));
  EXPECT_EQ(reopened.allFileNames(), std::set<std::string>{"/kept"});
  EXPECT_EQ(query(file, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            (std::vector<std::string>{
                "CREATE TABLE metadata (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL)",
                "CREATE TABLE sync_backs (source TEXT NOT NULL PRIMARY KEY, target TEXT, timestamp TEXT NOT NULL, "
                "latest_sync_mod_date TEXT)",
            }));
  EXPECT_EQ(query(file, "SELECT key || '=' || value FROM metadata;"), std::vector<std::string>{"db_version=1"});
}

// The synced date is 1.234567891 s after the detected one, so the check that it comes back within
// near's 1ms tolerance also shows that the fractional seconds survive storage.
TEST(SyncBackDatabseTest, RowsKeepTargetAndDatesUntilTheFileIsRegisteredAgain) {
  testing::TempDir dir;
  SyncBackDatabse database;
  ASSERT_TRUE(database.loadDatabaseAtPath(dir.file("list.sqlite")));
  const SyncBackDatabse::Date detected = std::chrono::system_clock::now() - 3h;
  const SyncBackDatabse::Date synced = detected + 1234567891ns;

  ASSERT_TRUE(database.addEntryForFile("/d/a.txt", detected));
  ASSERT_TRUE(database.addSyncBackTarget("/Dropbox/d/a.txt.quelvix", "/d/a.txt"));
  ASSERT_TRUE(database.setModificationDateOfLatestSync(synced, "/d/a.txt"));
  EXPECT_EQ(database.syncBackTargetForFile("/d/a.txt"), "/Dropbox/d/a.txt.quelvix");
  // Dates come back through their text form: equal to well within a millisecond.
  auto near = [](std::optional<SyncBackDatabse::Date> got, SyncBackDatabse::Date want) {
    return got && (*got > want ? *got - want : want - *got) < 1ms;
  };
  EXPECT_TRUE(near(database.timestampFor("/d/a.txt"), detected));
  EXPECT_TRUE(near(database.modificationDateOfLatestSyncFor("/d/a.txt"), synced));

  // The order matters here: UnlessListed must leave the target in place, and the plain
  // addEntryForFile that follows must clear target and last sync.
  ASSERT_TRUE(database.addEntryForFileUnlessListed("/d/a.txt"));
  EXPECT_EQ(database.syncBackTargetForFile("/d/a.txt"), "/Dropbox/d/a.txt.quelvix");

  ASSERT_TRUE(database.addEntryForFile("/d/a.txt"));
  EXPECT_EQ(database.syncBackTargetForFile("/d/a.txt"), std::nullopt);
  EXPECT_EQ(database.modificationDateOfLatestSyncFor("/d/a.txt"), std::nullopt);

  // An update that matches no row counts as success and must not add that row.
  EXPECT_TRUE(database.addSyncBackTarget("/Dropbox/none.quelvix", "/not/listed"));
  EXPECT_EQ(database.allFileNames(), std::set<std::string>{"/d/a.txt"});
}

// Each case gets its own folder and list, and SCOPED_TRACE names it in failure output. The kept
// "/A/b" shows that letter case is compared exactly; the two wildcard cases show that "_" and "%"
// are literal, and that a sibling sharing the prefix without a slash stays.
TEST(SyncBackDatabseTest, RemovingAnEntryTakesItAndWhatIsInsideItOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::string removed;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"folder and prefix siblings", {"/a/b", "/a/b/x", "/a/b/x/y", "/a/bc", "/A/b"}, "/a/b", {"/a/bc", "/A/b"}},
      {"underscore is no wildcard", {"/a/b_c", "/a/bxc", "/a/b_c/d"}, "/a/b_c", {"/a/bxc"}},
      {"percent is no wildcard", {"/a/100%", "/a/100x", "/a/100%y"}, "/a/100%", {"/a/100x", "/a/100%y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    SyncBackDatabse database;
    ASSERT_TRUE(database.loadDatabaseAtPath(dir.file("list.sqlite")));
    for (const auto& rel : c.listed) ASSERT_TRUE(database.addEntryForFile(rel));
    EXPECT_TRUE(database.removeEntryForFile(c.removed));
    EXPECT_EQ(database.allFileNames(), c.left);
  }
}

}  // namespace
}  // namespace qx
