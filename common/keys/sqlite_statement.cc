/*
 * Wraps SQLite statements and connections. A statement that fails to prepare stays null, and every
 * method then returns a failure value without calling SQLite. Connections open with a shared busy
 * timeout after the process-wide configuration has run.
 */
#include "common/keys/sqlite_statement.h"

#include <mutex>

namespace qx {
namespace {
// Writers hold the lock only for one short transaction; five seconds covers a slow fsync.
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return;
  // The length is passed, so the view needs no terminating NUL. On failure the handle is finalised
  // and nulled so that ok() reports false.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

bool SqliteStatement::bindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step().
  return stmt_ != nullptr &&
         sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

int SqliteStatement::step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

void SqliteStatement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::columnIndex(std::string_view name) const {
  if (stmt_ == nullptr) return -1;
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  return -1;
}

std::optional<std::string> SqliteStatement::columnText(int index) const {
  // A NULL column gives nullopt rather than an empty string, and the byte count keeps any embedded
  // NULs.
  if (stmt_ == nullptr || index < 0 || sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

bool SqliteStatement::execute(sqlite3* db, std::string_view sql) {
  SqliteStatement statement(db, sql);
  if (!statement.ok()) return false;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::optional<std::string> SqliteStatement::queryText(sqlite3* db, std::string_view sql) {
  SqliteStatement statement(db, sql);
  // A statement that failed to prepare steps to SQLITE_MISUSE, so it returns nullopt like a query
  // with no row.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.columnText(0);
}

void configureSqliteOnce() {
  // Allocation statistics take one process-wide mutex on every SQLite allocation, which
  // concurrent lookups would queue on. Only possible before SQLite initialises; harmless after.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

SqliteConnection openSqliteConnection(const std::string& path, int flags) {
  configureSqliteOnce();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection db(raw);
  // The handle is owned before the check, so any handle SQLite returns on failure is still closed.
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

std::string sqlWithNames(std::string_view format, std::initializer_list<std::string_view> names) {
  std::string out;
  auto name = names.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // For example, "SELECT %@ FROM %@" with names {"a", "t"} gives "SELECT a FROM t". A "%@" with
    // no name left is copied as it stands.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && name != names.end()) {
      out += *name++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace qx
