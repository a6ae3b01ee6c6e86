/*
 * Lends connections with a prepared statement for one file: take() reuses an idle reader or opens
 * one, give() resets and keeps it, and drop() discards the idle ones. A generation number, raised
 * when the path changes or on drop(), marks readers lent earlier so that give() closes them.
 */
#include "common/keys/sqlite_read_pool.h"

namespace qx {

SqliteReadPool::SqliteReadPool(int flags, std::string sql, std::size_t maxIdle)
    : flags_(flags), sql_(std::move(sql)), maxIdle_(maxIdle) {}

std::unique_ptr<SqliteReadPool::Reader> SqliteReadPool::take(const std::string& path) {
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<Reader>> closing;  // readers of another file, closed outside the lock
  {
    std::lock_guard lock(mutex_);
    // A different path makes every reader stale. The idle ones move to `closing` and are destroyed
    // when take() returns, after the lock is released.
    if (path != path_) {
      closing.swap(idle_);
      path_ = path;
      ++generation_;
    }
    generation = generation_;
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return reader;
    }
  }
  auto reader = std::make_unique<Reader>();
  reader->db = openSqliteConnection(path, flags_);
  if (!reader->db) return nullptr;
  reader->statement = std::make_unique<SqliteStatement>(reader->db.get(), sql_);
  if (!reader->statement->ok()) return nullptr;
  reader->generation = generation;
  return reader;
}

void SqliteReadPool::give(std::unique_ptr<Reader> reader) {
  if (!reader) return;
  reader->statement->reset();
  std::unique_ptr<Reader> closing;  // closed outside the lock
  std::lock_guard lock(mutex_);
  // For example, a reader taken at generation 3 and returned after drop() raised it to 4 is
  // closed, as is any reader beyond maxIdle_.
  if (reader->generation == generation_ && idle_.size() < maxIdle_) {
    idle_.push_back(std::move(reader));
  } else {
    closing = std::move(reader);
  }
}

void SqliteReadPool::drop() {
  std::vector<std::unique_ptr<Reader>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
  ++generation_;
}

}  // namespace qx
