/*
 * Keeps the sync-back list in an SQLite file. The sync_backs table has one row per cached copy,
 * keyed by its relative source path, holding its container target, the time it was detected and
 * the modification date recorded at its last write-back; a metadata table holds the schema
 * version. loadDatabaseAtPath creates or checks the schema once and then only remembers the path.
 * Every later operation reopens the file through connect, prepares one statement, binds its values
 * and steps it to the end, and the Statement and connection wrappers then finalize and close.
 * Dates are bound as double seconds and read back with sqlite3_column_double, so the TEXT columns
 * hold their text form; the mutex guards only the remembered path.
 */
#include "app/syncback/sync_back_databse.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "common/keys/sqlite_statement.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Table and column names that sqlWithNames places, in order, into each %@ of the SQL; values
// always go through ? parameters instead.
constexpr const char* kTable = "sync_backs";
constexpr const char* kSource = "source";
constexpr const char* kTarget = "target";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kLatestSync = "latest_sync_mod_date";
constexpr const char* kMetadataTable = "metadata";
constexpr const char* kKey = "key";
constexpr const char* kValue = "value";

// Deleter for Statement, so every return path of a caller finalizes its prepared statement exactly
// once.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Returns null when there is no connection, as connect gives for an empty path, or when the SQL
// fails to compile; sqlite3_finalize accepts the null or partial handle left in raw.
Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be gone before the statement is
// stepped; the explicit length also keeps embedded zero bytes.
bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

// Seconds since the epoch with a fractional part; a double keeps about 15 significant digits, so a
// value near 1.7e9 seconds keeps roughly microsecond detail.
double secondsOf(SyncBackDatabse::Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Inverse of secondsOf; duration_cast truncates to the clock's tick, so a value read back can
// differ slightly from the one stored, and callers compare such dates within a tolerance.
SyncBackDatabse::Date dateOf(double seconds) {
  return SyncBackDatabse::Date(
      std::chrono::duration_cast<SyncBackDatabse::Date::duration>(std::chrono::duration<double>(seconds)));
}

// "2024-05-01 12:00:00 +0000", as dates read in the log elsewhere.
std::string dateText(SyncBackDatabse::Date date) {
  // Formatted in UTC through gmtime_r; the 40-byte buffer holds the 25 characters of this format
  // plus the terminator.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return text;
}

// SELECT * gives no fixed column order, so columns are found by name; -1 when absent, which
// columnText and columnDate turn into nullopt.
int columnNamed(sqlite3_stmt* statement, const char* name) {
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(statement, i);
    if (column != nullptr && std::string_view(column) == name) return i;
  }
  return -1;
}

// The text is read before sqlite3_column_bytes so the byte count matches the text form; SQL NULL
// and a missing column both give nullopt.
std::optional<std::string> columnText(sqlite3_stmt* statement, int index) {
  if (index < 0 || sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// A NULL date, such as a row never synced, is nullopt; the stored text is converted back to a
// number by sqlite3_column_double.
std::optional<SyncBackDatabse::Date> columnDate(sqlite3_stmt* statement, int index) {
  if (index < 0 || sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  return dateOf(sqlite3_column_double(statement, index));
}

// Runs a statement to its end; true on SQLITE_DONE.
bool runToEnd(sqlite3_stmt* statement) {
  // Any rows produced are discarded; every other result code, such as SQLITE_BUSY or
  // SQLITE_CONSTRAINT, makes the result false.
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

// For SQL without parameters, such as the transaction statements used by createSchema.
bool execute(sqlite3* db, const std::string& sql) {
  Statement statement = prepare(db, sql);
  return statement && runToEnd(statement.get());
}

// BEGIN IMMEDIATE takes the write lock up front, so both tables and the db_version=1 row appear
// together or not at all.
bool createSchema(sqlite3* db) {
  if (!execute(db, "BEGIN IMMEDIATE;")) return false;
  bool ok = execute(db, sqlWithNames("CREATE TABLE %@ (%@ TEXT NOT NULL PRIMARY KEY, %@ TEXT, %@ TEXT NOT NULL, %@ TEXT);",
                                     {kTable, kSource, kTarget, kTimestamp, kLatestSync})) &&
            execute(db, sqlWithNames("CREATE TABLE %@ (%@ TEXT NOT NULL PRIMARY KEY, %@ TEXT NOT NULL);",
                                     {kMetadataTable, kKey, kValue}));
  if (ok) {
    Statement insert = prepare(db, sqlWithNames("INSERT INTO %@ (%@, %@) VALUES (?, ?);", {kMetadataTable, kKey, kValue}));
    ok = insert && bindText(insert.get(), 1, "db_version") && bindText(insert.get(), 2, "1") &&
         runToEnd(insert.get());
  }
  // A half-made schema must not survive: the next load would take the file as complete.
  if (!ok || !execute(db, "COMMIT;")) {
    // Undoes whatever part was created; its own result is ignored because false is returned either
    // way.
    execute(db, "ROLLBACK;");
    return false;
  }
  return true;
}

// Whether the list table is there (a file made by a load that failed half-way has none).
std::optional<bool> hasListTable(sqlite3* db) {
  // nullopt means the file could not be queried at all, for example because it is not a database;
  // false means a readable file without the list table.
  Statement statement = prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?;");
  if (!statement || !bindText(statement.get(), 1, kTable) || sqlite3_step(statement.get()) != SQLITE_ROW) {
    return std::nullopt;
  }
  return sqlite3_column_int(statement.get(), 0) > 0;
}

// An empty path, left by closeDatabase or by a load never made, yields no connection, so prepare
// fails and each operation returns its failure value. Without SQLITE_OPEN_CREATE, a list file
// removed after loading is not recreated empty.
SqliteConnection connect(const std::string& path) {
  if (path.empty()) return nullptr;
  return openSqliteConnection(path, SQLITE_OPEN_READWRITE);
}

}  // namespace

// For identifier "x" this gives <cache folder>/sbdb.x.sqlite; the folder is ensured first so
// SQLite can create the file inside it.
std::string SyncBackDatabse::dbLocationForIdentifier(const std::string& identifier) {
  const std::string folder = Paths::applicationCacheFolder();
  Paths::ensurePrivateDirectory(folder);
  return folder + "/sbdb." + identifier + ".sqlite";
}

bool SyncBackDatabse::loadDatabseForIdentifier(const std::string& identifier) {
  return loadDatabaseAtPath(dbLocationForIdentifier(identifier));
}

// Existence is checked before opening because SQLITE_OPEN_CREATE would leave an empty file behind,
// and a new file could no longer be told from an old one. The path is stored only after everything
// succeeds, so a failed load keeps the previous path.
bool SyncBackDatabse::loadDatabaseAtPath(const std::string& path) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  SqliteConnection db = openSqliteConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    Log::write("sync back: cannot open the list file %s", path.c_str());
    return false;
  }
  // A file that did not exist counts as incomplete without a query; a file whose table check
  // cannot run is refused rather than written over.
  const std::optional<bool> complete = existed ? hasListTable(db.get()) : std::optional<bool>(false);
  if (!complete) {
    Log::write("sync back: the list file %s cannot be read", path.c_str());
    return false;
  }
  if (!*complete && !createSchema(db.get())) {
    Log::write("sync back: cannot create the list in %s", path.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  return true;
}

// Only the path is cleared; no connection stays open between calls, so nothing else needs closing.
bool SyncBackDatabse::closeDatabase() {
  std::lock_guard<std::mutex> lock(mutex_);
  path_.clear();
  return true;
}

// Copied under the lock so each operation works with one whole path even when a load or close runs
// at the same time.
std::string SyncBackDatabse::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool SyncBackDatabse::addEntryForFile(const std::string& rel) { return addEntryForFile(rel, Clock::now()); }

// INSERT OR REPLACE deletes a row with the same source and inserts a new one, so target and
// latest_sync_mod_date return to NULL.
bool SyncBackDatabse::addEntryForFile(const std::string& rel, Date timestamp) {
  SqliteConnection db = connect(path());
  Statement statement = prepare(db.get(), sqlWithNames("INSERT OR REPLACE INTO %@ (%@, %@) VALUES (?, ?);",
                                                       {kTable, kSource, kTimestamp}));
  const bool ok = statement && bindText(statement.get(), 1, rel) &&
                  sqlite3_bind_double(statement.get(), 2, secondsOf(timestamp)) == SQLITE_OK &&
                  runToEnd(statement.get());
  if (!ok) Log::write("sync back addEntryForFile: failed to store new key to sqlite db.");
  return ok;
}

// INSERT OR IGNORE leaves an existing row and all its values untouched and still counts as
// success.
bool SyncBackDatabse::addEntryForFileUnlessListed(const std::string& rel) {
  SqliteConnection db = connect(path());
  Statement statement = prepare(db.get(), sqlWithNames("INSERT OR IGNORE INTO %@ (%@, %@) VALUES (?, ?);",
                                                       {kTable, kSource, kTimestamp}));
  const bool ok = statement && bindText(statement.get(), 1, rel) &&
                  sqlite3_bind_double(statement.get(), 2, secondsOf(Clock::now())) == SQLITE_OK &&
                  runToEnd(statement.get());
  if (!ok) Log::write("sync back addEntryForFile: failed to store new key to sqlite db.");
  return ok;
}

// entry is reset first, so on every return it holds the found row or nothing. Source is the
// primary key, so at most one row matches and one step suffices; SQLITE_DONE means no row, which
// is a success with entry empty.
bool SyncBackDatabse::entryFor(const std::string& rel, std::optional<Entry>* entry) {
  entry->reset();
  SqliteConnection db = connect(path());
  Statement statement = prepare(db.get(), sqlWithNames("SELECT * from %@ where %@ = ?;", {kTable, kSource}));
  if (!statement || !bindText(statement.get(), 1, rel)) return false;
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return false;
  sqlite3_stmt* row = statement.get();
  *entry = Entry{columnText(row, columnNamed(row, kTarget)), columnDate(row, columnNamed(row, kTimestamp)),
                 columnDate(row, columnNamed(row, kLatestSync))};
  return true;
}

// Errors and a missing row both come out as nullopt here; a caller that needs the difference uses
// entryFor.
std::optional<SyncBackDatabse::Date> SyncBackDatabse::timestampFor(const std::string& rel) {
  std::optional<Entry> entry;
  return entryFor(rel, &entry) && entry ? entry->timestamp : std::nullopt;
}

// An UPDATE matching no row still ends in SQLITE_DONE, so the insert-and-retry branch runs only
// when the update itself fails. It adds a fresh row and tries once more with allowInsert false,
// which stops the recursion; the result returned is that of the first update.
bool SyncBackDatabse::addSyncBackTarget(const std::string& target, const std::string& rel, bool allowInsert) {
  bool ok;
  {
    SqliteConnection db = connect(path());
    Statement statement =
        prepare(db.get(), sqlWithNames("UPDATE %@ SET %@ = ? WHERE %@ = ?;", {kTable, kTarget, kSource}));
    ok = statement && bindText(statement.get(), 1, target) && bindText(statement.get(), 2, rel) &&
         runToEnd(statement.get());
  }
  if (!ok) {
    Log::write("sync back addSyncBackTarget: failed to store new key to sqlite db.");
    if (allowInsert && addEntryForFile(rel)) addSyncBackTarget(target, rel, false);
  }
  return ok;
}

// Same look-up pattern as timestampFor, returning the target column.
std::optional<std::string> SyncBackDatabse::syncBackTargetForFile(const std::string& rel) {
  std::optional<Entry> entry;
  return entryFor(rel, &entry) && entry ? entry->target : std::nullopt;
}

// Like addSyncBackTarget, this succeeds without effect when rel has no row.
bool SyncBackDatabse::setModificationDateOfLatestSync(Date date, const std::string& rel) {
  Log::write("setModificationDateOfLatestSync: file = %s, date = %s", rel.c_str(), dateText(date).c_str());
  SqliteConnection db = connect(path());
  Statement statement =
      prepare(db.get(), sqlWithNames("UPDATE %@ SET %@ = ? WHERE %@ = ?;", {kTable, kLatestSync, kSource}));
  const bool ok = statement && sqlite3_bind_double(statement.get(), 1, secondsOf(date)) == SQLITE_OK &&
                  bindText(statement.get(), 2, rel) && runToEnd(statement.get());
  if (!ok) Log::write("sync back setModificationDateOfLatestSync: failed to store new key to sqlite db.");
  return ok;
}

std::optional<SyncBackDatabse::Date> SyncBackDatabse::modificationDateOfLatestSyncFor(const std::string& rel) {
  std::optional<Entry> entry;
  return entryFor(rel, &entry) && entry ? entry->latestSyncModificationDate : std::nullopt;
}

bool SyncBackDatabse::removeEntryForFile(const std::string& rel) {
  // An exact prefix test: LIKE would fold letter case and read "%" and "_" in names as wildcards.
  const std::string below = !rel.empty() && rel.back() == '/' ? rel : rel + "/";
  // For rel "/a/b", below is "/a/b/", and a source is deleted when it equals ?1 or when its first
  // length(?2) characters equal ?2: "/a/b/x" goes and "/a/bc" stays. An empty rel gives "/", which
  // matches every source starting with a slash.
  SqliteConnection db = connect(path());
  Statement statement = prepare(
      db.get(), sqlWithNames("DELETE from %@ where %@ = ?1 OR substr(%@, 1, length(?2)) = ?2;", {kTable, kSource, kSource}));
  const bool ok = statement && bindText(statement.get(), 1, rel) && bindText(statement.get(), 2, below) &&
                  runToEnd(statement.get());
  if (!ok) Log::write("sync back removeEntryForFile: failed to remove.");
  return ok;
}

// Column 0 is the only selected column; a failed prepare returns an empty set, so an error cannot
// be told from an empty list.
std::set<std::string> SyncBackDatabse::allFileNames() {
  std::set<std::string> names;
  SqliteConnection db = connect(path());
  Statement statement = prepare(db.get(), sqlWithNames("SELECT %@ from %@;", {kSource, kTable}));
  if (!statement) return names;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (auto name = columnText(statement.get(), 0)) names.insert(std::move(*name));
  }
  return names;
}

}  // namespace qx
