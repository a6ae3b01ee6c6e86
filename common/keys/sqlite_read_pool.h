#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/keys/sqlite_statement.h"

namespace qx {

// Idle read-only connections to one database, each with one statement already prepared.
// Opening a connection (and mapping its WAL index) costs several times a lookup, and under
// concurrent callers the mapping and unmapping contend in the kernel; a lookup borrows an idle
// connection instead, so no two callers ever share one.
class SqliteReadPool {
 public:
  struct Reader {
    SqliteConnection db;
    std::unique_ptr<SqliteStatement> statement;  // declared after `db`: finalised first
    std::uint64_t generation = 0;
  };

  SqliteReadPool(int flags, std::string sql, std::size_t maxIdle);

  // An idle reader for `path`, or a newly opened one; null when the file cannot be opened or
  // the statement not prepared.
  std::unique_ptr<Reader> take(const std::string& path);
  // Resets the statement (ending its read transaction) and keeps the reader for the next
  // caller unless the pool was dropped since it was taken.
  void give(std::unique_ptr<Reader> reader);
  // Closes every idle reader; readers out on loan are closed when given back. For when the
  // file is closed, deleted or replaced.
  void drop();

 private:
  const int flags_;
  const std::string sql_;
  const std::size_t maxIdle_;
  std::mutex mutex_;
  std::string path_;
  std::vector<std::unique_ptr<Reader>> idle_;
  std::uint64_t generation_ = 0;
};

}  // namespace qx
