#include "common/keys/sqlite_write_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/util/log.h"

namespace qx {
namespace {

// Creates the file with owner-only access before SQLite opens it; SQLite gives its -wal and
// -shm files the same mode.
bool createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

}  // namespace

SqliteWriteQueue::SqliteWriteQueue(std::string path, Synchronous synchronous, std::chrono::milliseconds syncDelay)
    : path_(std::move(path)), synchronous_(synchronous), syncDelay_(syncDelay), thread_([this] { run(); }) {}

SqliteWriteQueue::~SqliteWriteQueue() { close(); }

bool SqliteWriteQueue::open() { return submit(Kind::Open, {}); }

bool SqliteWriteQueue::write(Work work) { return submit(Kind::Write, std::move(work)); }

void SqliteWriteQueue::close() {
  std::lock_guard<std::mutex> closing(closeMutex_);
  if (!thread_.joinable()) return;
  submit(Kind::Close, {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t SqliteWriteQueue::commitCount() const { return commits_.load(); }

std::uint64_t SqliteWriteQueue::syncCount() const { return syncs_.load(); }

std::size_t SqliteWriteQueue::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool SqliteWriteQueue::submit(Kind kind, Work work) {
  std::future<bool> result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    pending_.push_back(Job{kind, std::move(work), {}});
    result = pending_.back().done.get_future();
  }
  wake_.notify_one();
  return result.get();
}

void SqliteWriteQueue::run() {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] { return stopping_ || !pending_.empty(); };
      if (unsynced_) {
        wake_.wait_until(lock, syncDue_, ready);
      } else {
        wake_.wait(lock, ready);
      }
      if (pending_.empty()) {
        const bool stop = stopping_;
        lock.unlock();
        syncNow();
        if (stop) return;
        continue;
      }
      jobs.swap(pending_);
    }
    while (!jobs.empty()) {
      if (jobs.front().kind == Kind::Write) {
        std::deque<Job> batch;
        while (!jobs.empty() && jobs.front().kind == Kind::Write) {
          batch.push_back(std::move(jobs.front()));
          jobs.pop_front();
        }
        writeBatch(batch);
        continue;
      }
      Job job = std::move(jobs.front());
      jobs.pop_front();
      if (job.kind == Kind::Open) {
        job.done.set_value(openOnQueue());
      } else {
        syncNow();
        db_.reset();
        job.done.set_value(true);
      }
    }
    // Under a steady stream of writes the queue never idles, so the deadline is checked here too.
    if (unsynced_ && std::chrono::steady_clock::now() >= syncDue_) syncNow();
  }
}

void SqliteWriteQueue::noteCommit() {
  ++commits_;
  if (synchronous_ == Synchronous::Normal && !unsynced_) {
    unsynced_ = true;
    syncDue_ = std::chrono::steady_clock::now() + syncDelay_;
  }
}

void SqliteWriteQueue::syncNow() {
  if (!unsynced_) return;
  unsynced_ = false;
  if (!db_) return;
  // A checkpoint that copies the whole log has synced it first (and the file afterwards). While
  // a reader keeps an older snapshot it copies less or nothing, syncs nothing and still returns
  // OK, so the log is synced here in that case.
  int logFrames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
  if (rc != SQLITE_OK) {
    Log::write(Log::Level::Warning, "Key cache: checkpoint failed (%s)", sqlite3_errmsg(db_.get()));
  }
  if (rc != SQLITE_OK || copied != logFrames) syncLog();
  ++syncs_;
}

void SqliteWriteQueue::syncLog() {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr) {
    Log::write(Log::Level::Warning, "Key cache: the write-ahead log is not open; nothing synced");
    return;
  }
  if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    Log::write(Log::Level::Warning, "Key cache: syncing the write-ahead log failed");
  }
}

bool SqliteWriteQueue::openOnQueue() {
  db_.reset();
  if (!createPrivateFile(path_)) return false;
  SqliteConnection db = openSqliteConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return false;
  // A file that is not a database fails here, before anything is written to it.
  const auto mode = SqliteStatement::queryText(db.get(), "PRAGMA journal_mode=WAL;");
  if (!mode || *mode != "wal") return false;
  const char* sync = synchronous_ == Synchronous::Full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
  // Removed rows are overwritten, so a forgotten key leaves no ciphertext behind in free pages.
  if (!SqliteStatement::execute(db.get(), sync) || !SqliteStatement::execute(db.get(), "PRAGMA secure_delete=ON;")) {
    return false;
  }
  db_ = std::move(db);
  return true;
}

bool SqliteWriteQueue::writeAlone(Job& job) {
  sqlite3* db = db_.get();
  if (db == nullptr || !SqliteStatement::execute(db, "BEGIN IMMEDIATE;")) return false;
  bool ok = job.work(db);
  if (ok) {
    ok = SqliteStatement::execute(db, "COMMIT;");
    if (ok) noteCommit();
  }
  if (!sqlite3_get_autocommit(db)) SqliteStatement::execute(db, "ROLLBACK;");
  return ok;
}

void SqliteWriteQueue::writeBatch(std::deque<Job>& batch) {
  sqlite3* db = db_.get();
  auto eachAlone = [&] {
    for (Job& job : batch) job.done.set_value(writeAlone(job));
  };
  if (db == nullptr || batch.size() == 1 || !SqliteStatement::execute(db, "BEGIN IMMEDIATE;")) {
    eachAlone();
    return;
  }
  std::vector<bool> results;
  results.reserve(batch.size());
  for (Job& job : batch) {
    // A savepoint per work keeps one failed write from undoing the others of the batch.
    if (!SqliteStatement::execute(db, "SAVEPOINT work;")) break;
    const bool ok = job.work(db);
    if (sqlite3_get_autocommit(db)) break;  // the error rolled the whole transaction back
    if (!ok) SqliteStatement::execute(db, "ROLLBACK TO work;");
    SqliteStatement::execute(db, "RELEASE work;");
    results.push_back(ok);
  }
  if (results.size() != batch.size() || !SqliteStatement::execute(db, "COMMIT;")) {
    if (!sqlite3_get_autocommit(db)) SqliteStatement::execute(db, "ROLLBACK;");
    Log::write(Log::Level::Warning, "Key cache: batched write failed (%s); retrying one by one", sqlite3_errmsg(db));
    eachAlone();
    return;
  }
  noteCommit();
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.set_value(results[i]);
}

}  // namespace qx
