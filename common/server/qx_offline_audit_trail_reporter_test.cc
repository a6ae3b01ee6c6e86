// The offline audit trail's queue without a server: schema, stored form, removal, the serialised
// key request and its time, and what a report does when it cannot replay.
#include "common/server/qx_offline_audit_trail_reporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
                {"CREATE TABLE audit_table (entry BLOB NOT NULL, attempts INTEGER NOT NULL DEFAULT 0)"},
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

// Answers every HTTP request on a loopback port with the status set, counting the requests;
// status 0 drops the connection unanswered, as an unreachable server would. One per process:
// the server address is read once.
class StatusServer {
 public:
  static StatusServer& shared() {
    static StatusServer* server = new StatusServer();  // serves until the process ends
    return *server;
  }
  void answer(int status) {
    status_ = status;
    requests_ = 0;
  }

 private:
  StatusServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

 public:
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      std::size_t end;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const int status = status_.load();
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}";
      if (end != std::string::npos && status != 0) {
        ++requests_;
        (void)!::write(connection, reply.data(), reply.size());
      }
      ::close(connection);
    }
  }

  std::atomic<int> status_{0};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class ReportTest : public ::testing::Test {
 protected:
  // Replays go to `port` on the loopback interface.
  void useServerPort(int port) {
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    const std::string deployment = dir_.path() + "/deployment.json";
    FILE* f = fopen(deployment.c_str(), "w");
    fprintf(f,
            R"({"web_host":"%s","api_host":"%s/api","probe_host":"127.0.0.1:%d",)"
            R"("consumer_key":"k","consumer_secret":"s"})",
            host.c_str(), host.c_str(), port);
    fclose(f);
    setenv("QUELVIX_DEPLOYMENT", deployment.c_str(), 1);
  }

  void SetUp() override {
    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir_.path() + "/secrets"),
                                       dir_.path() + "/record.lock");
    // Replays go to the test's server, unreachable unless a test says otherwise.
    StatusServer::shared().answer(0);
    useServerPort(StatusServer::shared().port());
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

// Two uses of one file within a second are identical rows: each is replayed and deleted on its own.
TEST_F(ReportTest, IdenticalRowsAreEachReplayedAndDeleted) {
  auto& server = StatusServer::shared();
  server.answer(200);
  QXOfflineAuditTrailReporter reporter(dir_.path() + "/.alog");
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("a@example.com", "tok", "sec"));
  const std::string use = keyUse("AAAA", Clock::now());
  ASSERT_TRUE(reporter.logOfflineEvent(use, 0));
  ASSERT_TRUE(reporter.logOfflineEvent(use, 0));
  ASSERT_TRUE(reporter.logOfflineEvent(keyUse("BBBB", Clock::now()), 0));
  EXPECT_TRUE(reporter.reportNow());
  ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(reporter.entryCount(), 0u);
}

// Entries the server refuses or that cannot be read are tried a bounded number of times, then
// set aside; an entry that failed only because the server was unreachable is kept. The queue is
// one of the older format, without the attempts column.
TEST_F(ReportTest, RefusedAndUnreadableEntriesAreSetAsideAfterBoundedRetries) {
  const std::string path = dir_.path() + "/.alog";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE audit_table (entry BLOB NOT NULL);"
                           "CREATE TABLE metadata (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO metadata VALUES ('db_version', '1');"
                           "INSERT INTO audit_table VALUES (x'00112233445566778899aabbccddeeff');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto& server = StatusServer::shared();
  server.answer(403);
  QXOfflineAuditTrailReporter reporter(path);
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("a@example.com", "tok", "sec"));
  ASSERT_TRUE(reporter.logOfflineEvent(keyUse("AAAA", Clock::now()), 0));  // refused
  ASSERT_TRUE(reporter.logOfflineEvent("not a key request", 0));           // unreadable
  for (int report = 1; report <= QXOfflineAuditTrailReporter::kMaxAttempts; ++report) {
    EXPECT_EQ(reporter.entryCount(), 3u) << report;
    EXPECT_TRUE(reporter.reportNow());
    ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  }
  EXPECT_EQ(reporter.entryCount(), 0u);
  EXPECT_EQ(query(path, "SELECT count(*) FROM audit_set_aside;"),
            (std::vector<std::vector<std::string>>{{"3"}}));
  EXPECT_EQ(server.requests(), QXOfflineAuditTrailReporter::kMaxAttempts);

  // Offline: the same failure count never sets a use aside.
  server.answer(0);
  ASSERT_TRUE(reporter.logOfflineEvent(keyUse("CCCC", Clock::now()), 0));
  for (int report = 0; report <= QXOfflineAuditTrailReporter::kMaxAttempts; ++report) {
    EXPECT_TRUE(reporter.reportNow());
    ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  }
  EXPECT_EQ(reporter.entryCount(), 1u);
}

// Another process reporting (holding the queue's lock) means this one sends nothing; a busy
// queue file is not mistaken for a damaged one.
TEST_F(ReportTest, AnotherProcessHoldingTheQueueIsLeftAlone) {
  auto& server = StatusServer::shared();
  server.answer(200);
  const std::string path = dir_.path() + "/.alog";
  QXOfflineAuditTrailReporter reporter(path);
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("a@example.com", "tok", "sec"));
  ASSERT_TRUE(reporter.logOfflineEvent(keyUse("AAAA", Clock::now()), 0));
  {
    // An open file description of its own conflicts like another process's would.
    const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(reporter.reportNow());
    ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(server.requests(), 0);
    ::close(fd);
  }
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    QXOfflineAuditTrailReporter busy(path);  // waits out the busy time-out once
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
    EXPECT_EQ(busy.entryCount(), 1u);
  }
  EXPECT_TRUE(reporter.reportNow());
  ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(reporter.entryCount(), 0u);
}

}  // namespace
}  // namespace qx
