#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

// One prepared statement, finalised on every path out of its scope. Values are always bound,
// never spliced into the SQL text.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // 1-based, as SQLite numbers parameters.
  bool bindText(int index, std::string_view text);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Ends the statement's current run (and so its read transaction) and clears the bindings, so
  // the prepared statement can be run again.
  void reset();
  // -1 when the result has no column of that name.
  int columnIndex(std::string_view name) const;
  std::optional<std::string> columnText(int index) const;

  // Prepares and runs a statement that returns no rows we need (pragmas, transaction control).
  static bool execute(sqlite3* db, std::string_view sql);
  // The first column of the first row, as text.
  static std::optional<std::string> queryText(sqlite3* db, std::string_view sql);

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Process-wide SQLite settings, applied before the first connection of the process opens.
void configureSqliteOnce();

// Opens a connection with the busy timeout every connection of this folder uses.
SqliteConnection openSqliteConnection(const std::string& path, int flags);

// Replaces each "%@" of `format` by the next name, as the schema's SQL texts are written.
std::string sqlWithNames(std::string_view format, std::initializer_list<std::string_view> names);

}  // namespace qx
