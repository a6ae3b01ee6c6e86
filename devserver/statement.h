#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qx::devserver {

// One prepared statement; values are only ever bound, never spliced into SQL text.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr && ok_; }

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, ByteView value);
  Statement& bindNull(int index);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // True while a row is available; false at the end or after an error (see ok()).
  bool step();
  // Runs a statement that returns no rows; false on error (a constraint violation included).
  bool run();
  // SQLITE_CONSTRAINT on the last step.
  bool constraintFailed() const { return constraint_; }

  std::int64_t int64(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = true;
  bool constraint_ = false;
};

}  // namespace qx::devserver
