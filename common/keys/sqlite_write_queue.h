#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/keys/sqlite_statement.h"

namespace qx {

// The one read-write connection of a database, used by a single thread of its own, so writes
// are serialised. Callers wait for their work: a write has returned only after the transaction
// that holds it committed. Work that queues up while a transaction runs is committed together
// in the next one, so concurrent writers share one sync instead of paying one each.
//
// With NORMAL a commit reaches the write-ahead log without a sync (it survives a crash of the
// process, and WAL keeps the file consistent whatever happens); the queue then syncs at most
// `syncDelay` later with a checkpoint (or, while a reader holds the log back, by syncing the log
// itself), so a power loss can only take the newest writes of that window.
// FULL syncs before every commit returns.
class SqliteWriteQueue {
 public:
  // FULL syncs the write-ahead log at every commit (durable against power loss); NORMAL only
  // at checkpoints (durable against a crash of the process, never corrupt).
  enum class Synchronous { Normal, Full };
  // Runs on the queue's thread inside a transaction; false rolls back this work only.
  using Work = std::function<bool(sqlite3* db)>;

  SqliteWriteQueue(std::string path, Synchronous synchronous,
                   std::chrono::milliseconds syncDelay = std::chrono::milliseconds(100));
  ~SqliteWriteQueue();
  SqliteWriteQueue(const SqliteWriteQueue&) = delete;
  SqliteWriteQueue& operator=(const SqliteWriteQueue&) = delete;

  // Opens the connection (creating the file, mode 0600) in WAL mode. False when the file is
  // not a usable database; writes then fail until a later open succeeds.
  bool open();
  bool write(Work work);
  // Finishes queued work, closes the connection and stops the thread; later calls fail.
  void close();

  // Transactions committed so far; a batch of queued writes counts once.
  std::uint64_t commitCount() const;
  // Deferred syncs done so far (NORMAL only).
  std::uint64_t syncCount() const;
  // Work submitted and not yet taken up by the queue's thread.
  std::size_t pendingCount() const;

 private:
  enum class Kind { Open, Write, Close };
  struct Job {
    Kind kind;
    Work work;
    std::promise<bool> done;
  };

  bool submit(Kind kind, Work work);
  void run();
  bool openOnQueue();
  void writeBatch(std::deque<Job>& batch);
  void noteCommit();
  void syncNow();
  void syncLog();
  bool writeAlone(Job& job);

  const std::string path_;
  const Synchronous synchronous_;
  const std::chrono::milliseconds syncDelay_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> pending_;
  bool closed_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> syncs_{0};
  std::mutex closeMutex_;

  // Touched only by thread_.
  SqliteConnection db_;
  // Commits not yet synced, and when they must be.
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point syncDue_;

  // Last, so it starts only once every other member is initialised.
  std::thread thread_;
};

}  // namespace qx
