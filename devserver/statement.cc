/*
 * Wraps one SQLite prepared statement: the constructor compiles the SQL, chained bind calls fill
 * parameters, step walks the rows and the column readers read the current row. A failed prepare,
 * bind or step clears the ok flag, after which step returns false without calling SQLite, so
 * callers can chain binds and check once through run or ok.
 */
#include "devserver/statement.h"

#include <sqlite3.h>

#include "common/util/log.h"

namespace qx::devserver {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    Log::write(Log::Level::Error, "devserver: cannot prepare statement: %s", sqlite3_errmsg(db));
    // A null stmt_ makes every later bind a no-op and ok() false.
    stmt_ = nullptr;
    ok_ = false;
  }
}

// Finalizing a null statement, left by a failed prepare, does nothing.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) ok_ = false;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after this call.
  if (stmt_ && sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK) {
    ok_ = false;
  }
  return *this;
}

Statement& Statement::bind(int index, ByteView value) {
  // A null data pointer would bind SQL NULL, so an empty view points at this byte and stores a
  // zero-length blob instead.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  if (stmt_ && sqlite3_bind_blob(stmt_, index, data, static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK) {
    ok_ = false;
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (stmt_ && sqlite3_bind_null(stmt_, index) != SQLITE_OK) ok_ = false;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

bool Statement::step() {
  if (!ok()) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    ok_ = false;
    // Masking to the low byte also catches extended constraint codes; constraint failures are left
    // to the caller and are not logged.
    constraint_ = (rc & 0xFF) == SQLITE_CONSTRAINT;
    if (!constraint_) {
      Log::write(Log::Level::Error, "devserver: statement failed: %s", sqlite3_errmsg(db_));
    }
  }
  return false;
}

// Drains every row, so it also suits statements that return rows nobody reads.
bool Statement::run() {
  while (step()) {
  }
  return ok();
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, the order SQLite asks for; a NULL column gives an
  // empty string.
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

Bytes Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // A NULL or zero-length blob comes back as a null pointer and becomes empty Bytes.
  return p ? Bytes(p, p + n) : Bytes();
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace qx::devserver
