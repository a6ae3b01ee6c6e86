// The offline audit trail's queue without a server: schema, stored form, removal, the serialised
// key request and its time, and what a report does when it cannot replay.
#include "common/server/qx_offline_audit_trail_reporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/keys/quelvix_obtain_key.h"
#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/server/credentials_manager.h"
#include "common/server/qx_offline_audit_trail_reporter_request.h"
#include "common/util/log.h"

namespace qx {
namespace {

using Request = QXOfflineAuditTrailReporterRequest;
using std::chrono::seconds;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "/qx-alog-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Rows of a query on the queue file, through a connection of the test's own.
std::vector<std::vector<std::string>> query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
          row.emplace_back(data ? std::string(data, sqlite3_column_bytes(statement, i)) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return rows;
}

std::string keyUse(const std::string& fingerprint, Clock::WallTime time) {
  return Request::serializeKeyRequest(
      fingerprint, {{"header", "1"}, {"md", "bWQ"}, {"path", "/a b/ü.txt"}, {"operation", "READ"}},
      time);
}

TEST(QXOfflineAuditTrailReporterTest, NewQueueHasItsSchemaAndVersionOnce) {
  TempFolder dir;
  const std::string path = dir.path() + "/cache/com.quelvix.Quelvix/.alog";
  {
    QXOfflineAuditTrailReporter reporter(path);
    EXPECT_TRUE(reporter.logOfflineEvent("event", 0));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(query(path, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            (std::vector<std::vector<std::string>>{
                {"CREATE TABLE audit_table (entry BLOB NOT NULL)"},
                {"CREATE TABLE metadata (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL)"}}));
  // Reopening keeps the entries and does not insert the version again.
  QXOfflineAuditTrailReporter reopened(path);
  EXPECT_EQ(reopened.entryCount(), 1u);
  EXPECT_EQ(query(path, "SELECT key, value FROM metadata;"),
            (std::vector<std::vector<std::string>>{{"db_version", "1"}}));
}

TEST(QXOfflineAuditTrailReporterTest, EntriesAreDeterministicCiphertextAndRemovedByMatch) {
  TempFolder dir;
  const std::string path = dir.path() + "/.alog";
  QXOfflineAuditTrailReporter reporter(path);
  const auto t = std::chrono::system_clock::from_time_t(1700000000);
  const std::string first = keyUse("AAAA", t);
  const std::string later = keyUse("AAAA", t + seconds(90));

  // The same use twice and the same file at another time: three rows.
  EXPECT_TRUE(reporter.logOfflineEvent(first, 0));
  EXPECT_TRUE(reporter.logOfflineEvent(first, 0));
  EXPECT_TRUE(reporter.logOfflineEvent(later, 0));
  const auto rows = query(path, "SELECT entry FROM audit_table;");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_NE(rows[0], rows[2]);

  // The stored blob is the encrypted pretty text, readable back to the same map, with no
  // readable trace of the path.
  const nlohmann::json event = {{"type", 0}, {"serializedEvent", first}};
  const auto blob = QXOfflineAuditTrailReporter::encryptEntry(event);
  ASSERT_TRUE(blob);
  EXPECT_EQ(toString(*blob), rows[0][0]);
  EXPECT_EQ(blob->size() % 16, 0u);
  EXPECT_EQ(rows[0][0].find("txt"), std::string::npos);
  EXPECT_EQ(QXOfflineAuditTrailReporter::decryptEntry(*blob), event);
  EXPECT_FALSE(QXOfflineAuditTrailReporter::decryptEntry(asBytes("not a blob of 16")));

  // Removal takes every identical row and nothing else.
  EXPECT_TRUE(reporter.remove(event));
  EXPECT_EQ(reporter.entryCount(), 1u);
  EXPECT_EQ(QXOfflineAuditTrailReporter::decryptEntry(
                asBytes(query(path, "SELECT entry FROM audit_table;")[0][0]))
                ->at("serializedEvent"),
            later);
}

TEST(QXOfflineAuditTrailReporterTest, DeletedLogStartsAFreshQueueOnTheNextUse) {
  TempFolder dir;
  const std::string path = dir.path() + "/.alog";
  QXOfflineAuditTrailReporter reporter(path);
  EXPECT_TRUE(reporter.logOfflineEvent("old user's use", 0));
  reporter.deleteLog();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(reporter.logOfflineEvent("new user's use", 0));
  EXPECT_EQ(reporter.entryCount(), 1u);
  EXPECT_EQ(query(path, "SELECT key, value FROM metadata;").size(), 1u);
}

// A queue file that is not a readable database (damaged, or another file under its name) is kept
// aside and a new queue takes the uses, instead of every later use failing to be recorded.
TEST(QXOfflineAuditTrailReporterTest, UnreadableQueueIsKeptAsideAndANewOneStarted) {
  TempFolder dir;
  const std::string path = dir.path() + "/.alog";
  const std::string garbage(5000, 'x');
  { std::ofstream(path) << garbage; }
  QXOfflineAuditTrailReporter reporter(path);
  EXPECT_TRUE(reporter.logOfflineEvent("a use", 0));
  EXPECT_EQ(reporter.entryCount(), 1u);
  std::ifstream aside(path + ".damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), garbage);
}

// The queue holds what the key request wrote and the replay reads it back through the key
// request: the two must agree to the second, whatever the fraction of the use's time.
TEST(QXOfflineAuditTrailReporterTest, QueuedUsesReadBackThroughTheKeyRequest) {
  for (std::int64_t unix : {0LL, 1709543730LL, 1709586000LL, 1709251199LL}) {
    const auto time = std::chrono::system_clock::from_time_t(unix);
    const auto parsed = QuelvixObtainKey::parseSerializedRequest(
        keyUse("AbC-_9", time + std::chrono::milliseconds(999)));
    ASSERT_TRUE(parsed) << unix;
    EXPECT_EQ(parsed->fingerprint, "AbC-_9");
    EXPECT_EQ(parsed->parameters.at("path"), "/a b/ü.txt");
    EXPECT_EQ(parsed->parameters.size(), 4u);
    EXPECT_EQ(parsed->timestamp, time);
  }
  QuelvixObtainKey request;
  EXPECT_EQ(
      request.serializeRequestForLaterWithTimestamp(std::chrono::system_clock::from_time_t(7)),
      Request::serializeKeyRequest("", {}, std::chrono::system_clock::from_time_t(7)));
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir_.path() + "/secrets"),
                                       dir_.path() + "/record.lock");
    // Replays go to a loopback port nothing listens on.
    const std::string deployment = dir_.path() + "/deployment.json";
    FILE* f = fopen(deployment.c_str(), "w");
    fputs(R"({"web_host":"http://127.0.0.1:9","api_host":"http://127.0.0.1:9/api",)"
          R"("probe_host":"127.0.0.1:9","consumer_key":"k","consumer_secret":"s"})",
          f);
    fclose(f);
    setenv("QUELVIX_DEPLOYMENT", deployment.c_str(), 1);
  }
  void TearDown() override { CredentialsManager::setSecretStore(nullptr); }

  TempFolder dir_;
};

TEST_F(ReportTest, NothingIsSentWhileSignedOutAndFailedReplaysKeepTheirRows) {
  QXOfflineAuditTrailReporter reporter(dir_.path() + "/.alog");
  ASSERT_TRUE(CredentialsManager::clearAll());
  ASSERT_TRUE(reporter.logOfflineEvent(keyUse("AAAA", Clock::now()), 0));
  ASSERT_TRUE(reporter.logOfflineEvent("an event of a later version", 7));
  EXPECT_FALSE(reporter.reportNow());
  EXPECT_EQ(reporter.pendingReplayCount(), 0u);

  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("a@example.com", "tok", "sec"));
  int unknownTypeLines = 0;
  Log::setSink([&](Log::Level, std::string_view line) {
    if (line.find("Not reporting event of unknown type = 7") != std::string_view::npos) {
      ++unknownTypeLines;
    }
  });
  for (int report = 1; report <= 2; ++report) {
    EXPECT_TRUE(reporter.reportNow());
    ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
    // The replay failed at transport level and the unknown type is never sent: both stay.
    EXPECT_EQ(reporter.entryCount(), 2u);
    EXPECT_EQ(unknownTypeLines, report);
  }
  Log::setSink({});

  // A report while the last one's replay is still running (coming back online during the
  // periodic report) does not send the same use twice.
  OperationQueue& replays = Request::reportOperationQueue();
  replays.setSuspended(true);
  EXPECT_TRUE(reporter.reportNow());
  EXPECT_TRUE(reporter.reportNow());
  EXPECT_EQ(reporter.pendingReplayCount(), 1u);
  EXPECT_FALSE(reporter.waitUntilIdle(std::chrono::milliseconds(1)));
  replays.setSuspended(false);
  ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_EQ(reporter.pendingReplayCount(), 0u);
}

TEST_F(ReportTest, PeriodicReportEveryTwentyHoursOfDrivenTime) {
  ManualClock clock;
  QXOfflineAuditTrailReporter reporter(dir_.path() + "/.alog");
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("a@example.com", "tok", "sec"));
  TestSignal reports;
  Log::setSink([&](Log::Level, std::string_view line) {
    if (line == "Reporting offline audit trail NOW...") reports.notify();
  });
  reporter.startPeriodicReporting();
  EXPECT_TRUE(reporter.isReportingPeriodically());
  clock.advance(QXOfflineAuditTrailReporter::kReportingInterval - seconds(1));
  clock.advance(seconds(1));
  ASSERT_TRUE(reports.waitFor(1));
  clock.advance(QXOfflineAuditTrailReporter::kReportingInterval);
  ASSERT_TRUE(reports.waitFor(2));
  reporter.stopPeriodicReporting();
  EXPECT_FALSE(reporter.isReportingPeriodically());
  EXPECT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  Log::setSink({});
  EXPECT_EQ(reports.count(), 2);
}

}  // namespace
}  // namespace qx
