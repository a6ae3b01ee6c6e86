/*
 * Tests the write queue through its public calls only. Each test opens a database under a
 * temporary home, creates table t, then drives concurrent writers. A holder thread's work spins
 * inside the queue's transaction until released, so later writes pile up in pendingCount and must
 * be taken up as one batch. The helpers write through the queue's connection and read back through
 * a separate read-only connection. The last test installs a file-system wrapper as SQLite's
 * default to count syncs of write-ahead logs, checking that a deferred sync reaches the disk even
 * while a reader holds an old snapshot.
 */
#include "common/keys/sqlite_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>
#include <vector>

#include "common/keys/temp_cache_home.h"

namespace qx {
namespace {

// Polls with yield rather than sleeping, so a short sync delay (20 ms below) is seen promptly;
// returns false once `limit` has passed, so a stuck queue fails the assertion instead of hanging
// the test.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Binds the value as parameter 1 and succeeds only when the step ends with SQLITE_DONE, so a clash
// with the UNIQUE column v makes it return false.
bool insert(sqlite3* db, const std::string& value) {
  SqliteStatement statement(db, "INSERT INTO t (v) VALUES (?);");
  return statement.bindText(1, value) && statement.step() == SQLITE_DONE;
}

// Reads through a fresh read-only connection rather than the queue's, so it sees only committed
// rows.
std::set<std::string> values(const std::string& path) {
  std::set<std::string> out;
  SqliteConnection db = openSqliteConnection(path, SQLITE_OPEN_READONLY);
  SqliteStatement select(db.get(), "SELECT v FROM t;");
  while (select.step() == SQLITE_ROW) out.insert(*select.columnText(0));
  return out;
}

// Writes that queue up behind a running transaction commit together, and one failing write
// in that batch leaves the others committed.
TEST(SqliteWriteQueue, QueuedWritesShareOneCommitAndFailIndividually) {
  TempCacheHome home;
  const std::string path = home.root() + "/q.sqlite";
  SqliteWriteQueue queue(path, SqliteWriteQueue::Synchronous::Full);
  ASSERT_TRUE(queue.open());
  ASSERT_TRUE(queue.write([](sqlite3* db) { return SqliteStatement::execute(db, "CREATE TABLE t (v TEXT UNIQUE);"); }));
  // Taken after the schema write, so only the commits of the writes below are counted.
  const auto commitsBefore = queue.commitCount();

  std::atomic<bool> blocking{false};
  std::atomic<bool> release{false};
  // The holder's work runs inside the queue's transaction and spins until released, keeping the
  // queue's thread busy so every write submitted meanwhile stays pending.
  std::thread holder([&] {
    queue.write([&](sqlite3* db) {
      blocking = true;
      while (!release) std::this_thread::yield();
      return insert(db, "first");
    });
  });
  // Writers start only once the holder's work has begun; otherwise some could be taken up together
  // with the holder and change the commit count checked below.
  ASSERT_TRUE(waitFor([&] { return blocking.load(); }));

  constexpr int kWriters = 8;
  // -1 marks a writer that has not reported yet; write's bool is stored as 0 or 1.
  std::vector<int> results(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      results[i] = queue.write([i](sqlite3* db) {
        // Writer 3 inserts, then reports failure: its row must be undone, the others kept.
        const bool ok = insert(db, "w" + std::to_string(i));
        return ok && i != 3;
      });
    });
  }
  // All eight must be queued before the release, so the queue takes them up as one batch once the
  // holder's transaction commits.
  ASSERT_TRUE(waitFor([&] { return queue.pendingCount() == kWriters; }));
  release = true;
  holder.join();
  for (auto& w : writers) w.join();

  // Expected 2: the holder's transaction, then the eight writers together, even though writer 3
  // rolled its own work back.
  EXPECT_EQ(queue.commitCount() - commitsBefore, 2u) << "the holder's commit plus one for the batch";
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(results[i], i == 3 ? 0 : 1) << i;
  // w3 is absent although its insert ran, because its work returned false.
  EXPECT_EQ(values(path), (std::set<std::string>{"first", "w0", "w1", "w2", "w4", "w5", "w6", "w7"}));

  queue.close();
  // Once closed, a write fails without running its work.
  EXPECT_FALSE(queue.write([](sqlite3*) { return true; })) << "closed";
}

// A statement error that aborts the whole transaction must not lose the batch's other writes.
TEST(SqliteWriteQueue, BatchAbortedByOneWriteIsRetriedOneByOne) {
  TempCacheHome home;
  const std::string path = home.root() + "/q.sqlite";
  SqliteWriteQueue queue(path, SqliteWriteQueue::Synchronous::Normal);
  ASSERT_TRUE(queue.open());
  ASSERT_TRUE(queue.write([](sqlite3* db) { return SqliteStatement::execute(db, "CREATE TABLE t (v TEXT UNIQUE);"); }));

  std::atomic<bool> blocking{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    queue.write([&](sqlite3*) {
      blocking = true;
      while (!release) std::this_thread::yield();
      // The holder inserts nothing, so only the writers' rows appear in the expected set.
      return true;
    });
  });
  ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      const bool ok = queue.write([i](sqlite3* db) {
        // Ends the transaction under the queue's feet, as an I/O error would.
        if (i == 1) return SqliteStatement::execute(db, "ROLLBACK;") && false;
        return insert(db, "w" + std::to_string(i));
      });
      // Atomic because the four writer threads report concurrently.
      if (!ok) ++failures;
    });
  }
  ASSERT_TRUE(waitFor([&] { return queue.pendingCount() == 4; }));
  release = true;
  holder.join();
  for (auto& w : writers) w.join();
  // Only writer 1 fails; the writes lost with the aborted transaction succeed when retried one at
  // a time.
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(values(path), (std::set<std::string>{"w0", "w2", "w3"}));
}

// Reads the main database file's bytes directly, bypassing SQLite, so the check below sees only
// what a checkpoint has copied out of the log.
std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Without a sync per commit, a write still reaches the database file itself (synced) shortly
// after, with no further write to push it.
TEST(SqliteWriteQueue, NormalCommitsAreSyncedIntoTheFileSoonAfter) {
  TempCacheHome home;
  const std::string path = home.root() + "/q.sqlite";
  SqliteWriteQueue queue(path, SqliteWriteQueue::Synchronous::Normal, std::chrono::milliseconds(20));
  ASSERT_TRUE(queue.open());
  ASSERT_TRUE(queue.write([](sqlite3* db) { return SqliteStatement::execute(db, "CREATE TABLE t (v TEXT UNIQUE);"); }));
  // The schema write's own deferred sync must finish first, so the baseline below counts nothing
  // still in flight.
  ASSERT_TRUE(waitFor([&] { return queue.syncCount() >= 1; }));
  const auto syncsBefore = queue.syncCount();
  const std::string value = "value-that-must-reach-the-main-file";
  ASSERT_TRUE(queue.write([&](sqlite3* db) { return insert(db, value); }));
  ASSERT_TRUE(waitFor([&] { return queue.syncCount() > syncsBefore; }));
  // The value's text appears in the main file only once a checkpoint has copied its page there.
  EXPECT_NE(readRaw(path).find(value), std::string::npos);
  // Exactly one more: a timer that kept firing with nothing to sync would push the count further.
  EXPECT_EQ(queue.syncCount(), syncsBefore + 1) << "one sync per quiet period, not a timer that keeps firing";
}


// The default file system wrapped so that syncs of write-ahead logs are counted where they reach
// the disk; installed as the default for one test.
class LogSyncCountingVfs {
 public:
  // Copies the default file system, replaces only xOpen and registers the copy as the new default
  // (the 1), so every connection opened afterwards goes through it. szOsFile grows by the size of
  // File so the real file object fits right after the wrapper.
  LogSyncCountingVfs() {
    configureSqliteOnce();
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "qx-log-sync-counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Reregistering the saved file system as default restores the state for later tests; the wrapper
  // must outlive every connection opened through it.
  ~LogSyncCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  LogSyncCountingVfs(const LogSyncCountingVfs&) = delete;
  LogSyncCountingVfs& operator=(const LogSyncCountingVfs&) = delete;

  int logSyncs() const { return logSyncs_.load(); }

 private:
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> logSyncs_{0};

  // Each handle starts with SQLite's base struct so the pointer can be cast back, followed by the
  // real file stored right behind it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    LogSyncCountingVfs* owner;
    bool log;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<LogSyncCountingVfs*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    // f + 1 is the space past this struct that the enlarged szOsFile reserved for the real file
    // system's file.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    // SQLITE_OPEN_WAL in the flags marks the write-ahead log, the only kind of file whose syncs
    // are counted.
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, outFlags);
    // When the real open leaves no methods, none are set here either, so SQLite does not call
    // close on a file that never opened.
    f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  // Version 3 table: each method forwards to the real file, and only xSync also counts.
  static inline const sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      [](sqlite3_file* f, int flags) {
        auto* file = reinterpret_cast<File*>(f);
        // Counted before the real sync runs, so failed syncs are counted too.
        if (file->log) ++file->owner->logSyncs_;
        return real(f)->pMethods->xSync(real(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
  };

};

// A reader that holds an old snapshot keeps the checkpoint from copying (or syncing) anything;
// a commit must still reach the disk once the sync delay has passed.
TEST(SqliteWriteQueue, NormalCommitIsSyncedWhileAReaderHoldsASnapshot) {
  // Created before the queue so its connection opens through the wrapper, and destroyed only after
  // the inner scope has closed every connection.
  TempCacheHome home;
  LogSyncCountingVfs vfs;
  const std::string path = home.root() + "/q.sqlite";
  {
    SqliteWriteQueue queue(path, SqliteWriteQueue::Synchronous::Normal, std::chrono::milliseconds(20));
    ASSERT_TRUE(queue.open());
    ASSERT_TRUE(queue.write([](sqlite3* db) {
      return SqliteStatement::execute(db, "CREATE TABLE t (v TEXT UNIQUE);") && insert(db, "before");
    }));
    // The setup rows are synced before the reader takes its snapshot.
    ASSERT_TRUE(waitFor([&] { return queue.syncCount() >= 1; }));

    SqliteConnection reader = openSqliteConnection(path, SQLITE_OPEN_READONLY);
    // BEGIN followed by a SELECT gives the reader a snapshot it keeps until COMMIT, which stops a
    // checkpoint from getting past the log frames it still needs.
    ASSERT_TRUE(SqliteStatement::execute(reader.get(), "BEGIN;"));
    ASSERT_EQ(SqliteStatement::queryText(reader.get(), "SELECT v FROM t;"), "before");

    // The first write behind the reader restarts the log, whose header is synced before any
    // frame is written; only syncs after a commit make it durable.
    for (const char* value : {"restarts-the-log", "while-reading"}) {
      const auto syncsBefore = queue.syncCount();
      ASSERT_TRUE(queue.write([&](sqlite3* db) { return insert(db, value); }));
      const int logSyncsAfterCommit = vfs.logSyncs();
      ASSERT_TRUE(waitFor([&] { return queue.syncCount() > syncsBefore; }));
      if (std::string(value) == "while-reading") {
        EXPECT_GT(vfs.logSyncs(), logSyncsAfterCommit) << "the commit is still only in the page cache";
      }
    }
    // Ends the snapshot before the queue is destroyed at the closing brace.
    SqliteStatement::execute(reader.get(), "COMMIT;");
  }
  // Read after the queue is gone, so all three rows must have been committed.
  EXPECT_EQ(values(path), (std::set<std::string>{"before", "restarts-the-log", "while-reading"}));
}

}  // namespace
}  // namespace qx
