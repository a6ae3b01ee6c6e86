/*
 * Keeps an SQLite queue of encrypted offline key-use entries and replays them to the server. An
 * event is serialised by prettyText, encrypted by aes and inserted on the shared connection db_
 * under dbMutex_. reportNow takes a cross-process flock, reads a snapshot of rows through its own
 * read-only connection, and starts one replay request per row, recording each row id with the
 * queue generation under stateMutex_. requestComplete then deletes the row on success, or has
 * recordFailure count a rejection and set the row aside at kMaxAttempts. deleteLog bumps
 * generation_, so late completions from a deleted queue touch nothing; timerMutex_ separately
 * guards the reporting thread and timer.
 */
#include "common/server/qx_offline_audit_trail_reporter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/keys/sqlite_statement.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_offline_audit_trail_reporter_request.h"
#include "common/util/json_text.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {

namespace {

// Build configuration: any fixed value works, but a queue is only readable with the key that
// wrote it. It hides the queue from casual reading; the tokens that could replay it are elsewhere.
constexpr unsigned char LOG_ENCRYPTION_KEY_ARRAY[32] = {
    0x51, 0x58, 0x2d, 0x61, 0x6c, 0x6f, 0x67, 0x9e, 0x3b, 0xc4, 0x17, 0x82, 0x5a, 0xd0, 0x6e, 0x21,
    0xf3, 0x48, 0x0b, 0x97, 0xac, 0x35, 0xe6, 0x12, 0x7d, 0xb9, 0x40, 0x2f, 0x88, 0xc1, 0x5e, 0x63};

constexpr const char* kCreateAuditTable = "CREATE TABLE audit_table (entry BLOB NOT NULL);";
constexpr const char* kCreateMetadata =
    "CREATE TABLE metadata (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);";
constexpr const char* kInsertMetadata = "INSERT INTO metadata (key, value) VALUES (?, ?);";
constexpr const char* kInsertEntry = "INSERT INTO audit_table (entry) VALUES (?);";
// Matches on the whole encrypted blob, so every row whose event serialised to the same bytes is
// deleted, not just one.
constexpr const char* kDeleteEntry = "DELETE from audit_table where entry = ?;";
constexpr const char* kSelectEntries = "SELECT rowid, entry FROM audit_table;";
// LIMIT 0 never yields a row; only whether it prepares matters, and preparing fails when the
// column does not exist.
constexpr const char* kHasAttempts = "SELECT attempts FROM audit_table LIMIT 0;";
// Older queues lack the column; rows written by them start at 0.
constexpr const char* kAddAttempts =
    "ALTER TABLE audit_table ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;";
// RETURNING makes the step yield SQLITE_ROW with the new count; a row id that is no longer present
// yields no row.
constexpr const char* kCountAttempt =
    "UPDATE audit_table SET attempts = attempts + 1 WHERE rowid = ?1 RETURNING attempts;";
constexpr const char* kCreateSetAside =
    "CREATE TABLE IF NOT EXISTS audit_set_aside (entry BLOB NOT NULL, reason TEXT NOT NULL);";
// Copies the blob with the reason bound to ?2; the caller deletes the original in the same
// transaction.
constexpr const char* kSetAside =
    "INSERT INTO audit_set_aside (entry, reason) SELECT entry, ?2 FROM audit_table WHERE rowid = ?1;";
constexpr const char* kDeleteRow = "DELETE FROM audit_table WHERE rowid = ?1;";
constexpr int kBusyTimeoutMs = 5000;

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Returns null when SQL cannot be prepared, for example a CREATE TABLE on a table that already
// exists; the statement is finalised when the Statement goes out of scope.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return Statement(statement);
}

// True only when the statement runs to completion; a failed prepare, an error or a statement that
// returns a row all give false.
bool runStatement(sqlite3* db, const char* sql) {
  Statement statement = prepare(db, sql);
  return statement && sqlite3_step(statement.get()) == SQLITE_DONE;
}

enum class Health { Readable, Busy, Damaged };

// Whether the queue table can be read. Busy (another process holds the file's lock past the
// busy time-out) is not damage: the file is left alone and tried again on the next use.
Health health(sqlite3* db) {
  Statement count = prepare(db, "SELECT count(*) FROM audit_table;");
  // When preparing fails, for example because the file is not a database or lacks the table, the
  // connection's last error code is used instead.
  const int result = count ? sqlite3_step(count.get()) : sqlite3_errcode(db);
  if (result == SQLITE_ROW) return Health::Readable;
  // Masking keeps the primary code of an extended one, so SQLITE_BUSY_RECOVERY counts as
  // SQLITE_BUSY.
  const int primary = result & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Health::Busy : Health::Damaged;
}

// Binds the row id to ?1, and `text` to ?2 only when the statement has a second parameter, so
// kDeleteRow and kSetAside share this helper.
bool runWithRow(sqlite3* db, const char* sql, long long rowid, const std::string& text = {}) {
  Statement statement = prepare(db, sql);
  if (!statement || sqlite3_bind_int64(statement.get(), 1, rowid) != SQLITE_OK) return false;
  if (sqlite3_bind_parameter_count(statement.get()) >= 2 &&
      sqlite3_bind_text(statement.get(), 2, text.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    return false;
  }
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// A failure the entry itself causes (the server refused it, or it cannot be sent as it
// stands), as opposed to being offline, signed out or interrupted.
bool isRejection(const Error& error) {
  if (error.domain == QuelvixRequest::kTransportErrorDomain) return false;
  if (error.domain == kQuelvixErrorDomain && error.code == QXOfflineAuditTrailReporterRequest::kUnreadableEntryCode) {
    return true;
  }
  // Any other domain counts by HTTP-style code: 404 is a rejection and is counted, while 503 is
  // not, so such an entry stays queued without limit.
  return error.code >= 400 && error.code < 500;
}

bool runWithBlob(sqlite3* db, const char* sql, const Bytes& blob) {
  Statement statement = prepare(db, sql);
  if (!statement) return false;
  if (sqlite3_bind_blob(statement.get(), 1, blob.data(), static_cast<int>(blob.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return false;
  }
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

struct CipherCloser {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Zero IV and fixed key make encryption deterministic, which kDeleteEntry relies on. PKCS padding
// adds one to sixteen bytes: 40 bytes of text give 48, and 48 give 64. Decryption with a bad
// length or padding fails in the final step and gives nullopt.
std::optional<Bytes> aes(ByteView input, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCloser> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, LOG_ENCRYPTION_KEY_ARRAY, iv,
                                encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  Bytes output(input.size() + 16);
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), output.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), output.data() + written, &last) != 1) {
    return std::nullopt;
  }
  output.resize(static_cast<std::size_t>(written + last));
  return output;
}

// The pretty text of an event map: sorted keys and fixed indentation, so the same map always
// gives the same bytes.
std::optional<std::string> prettyText(const nlohmann::json& event, std::string& error) {
  try {
    // Indent 2; the strict handler throws on a string that is not valid UTF-8, which is caught and
    // reported instead of storing malformed text.
    return event.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

QXOfflineAuditTrailReporter* QXOfflineAuditTrailReporter::defaultReporter() {
  // A function-local static is initialised once even if several threads call this together.
  static QXOfflineAuditTrailReporter* reporter = new QXOfflineAuditTrailReporter(getDefaultPath());
  return reporter;
}

std::string QXOfflineAuditTrailReporter::getDefaultPath() {
  return Paths::applicationCacheFolder() + "/.alog";
}

QXOfflineAuditTrailReporter::QXOfflineAuditTrailReporter(std::string logPath)
    : logPath_(std::move(logPath)) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  // A failed open is not fatal: every later use calls openLocked again.
  openLocked();
}

QXOfflineAuditTrailReporter::~QXOfflineAuditTrailReporter() {
  stopPeriodicReporting();
  // The thread is moved out under timerMutex_ and joined after that lock is released.
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    thread = std::move(reportingThread_);
  }
  if (thread) thread->join();
  // Replays call back into this object; none may outlive it.
  std::unique_lock<std::mutex> lock(stateMutex_);
  // Relies on requestComplete being called once for each registered replay; it notifies idle_ on
  // each call.
  idle_.wait(lock, [&] { return reportRequests_.empty() && reportsReading_ == 0; });
  // Gives the flock back now that nothing here reads or replays.
  releaseReportLockIfIdleLocked();
  lock.unlock();
  closeLog();
}

// Already open: done. Busy: closed and left for the next use. Unreadable: moved aside and replaced
// by a new queue.
bool QXOfflineAuditTrailReporter::openLocked() {
  if (db_) return true;
  if (!openFileLocked()) return false;
  const Health state = health(db_);
  if (state == Health::Busy) {
    Log::write(Log::Level::Warning, "audit db: busy in another process; tried again later");
    closeLocked();
    return false;
  }
  if (state == Health::Readable) return true;
  // Unreadable: kept aside for inspection (its entries may still be recoverable) and a new queue
  // started, so that later uses are recorded instead of each failing in turn.
  closeLocked();
  const std::string aside = logPath_ + ".damaged";
  Log::write(Log::Level::Error, "audit db: unreadable, moved aside to %s", aside.c_str());
  std::error_code ec;
  std::filesystem::rename(logPath_, aside, ec);
  // A leftover journal belongs to the moved file and must not meet the new one.
  std::filesystem::remove(logPath_ + "-journal", ec);
  // rename reports failure only through `ec`, so the aside file's presence decides.
  if (!std::filesystem::exists(aside, ec)) return false;  // could not move it: keep failing visibly
  if (!openFileLocked()) return false;
  if (health(db_) == Health::Readable) return true;
  closeLocked();
  return false;
}

bool QXOfflineAuditTrailReporter::openFileLocked() {
  const std::string folder = std::filesystem::path(logPath_).parent_path().string();
  if (!folder.empty() && !Paths::ensureDirectory(folder)) {
    Log::write(Log::Level::Error, "audit db: cannot create its folder");
    return false;
  }
  // Created private before SQLite opens it: the entries name the files that were read.
  const int fd = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  configureSqliteOnce();
  sqlite3* db = nullptr;
  // A handle can come back even when opening fails, hence the error text and the close.
  if (sqlite3_open_v2(logPath_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Log::write(Log::Level::Error, "audit db: cannot open: %s", db ? sqlite3_errmsg(db) : "?");
    sqlite3_close_v2(db);
    return false;
  }
  // Statements now wait up to five seconds for another process's lock before returning busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (health(db) == Health::Busy) {
    // Waited once; each statement below would wait again.
    Log::write(Log::Level::Warning, "audit db: busy in another process; tried again later");
    sqlite3_close_v2(db);
    return false;
  }
  // Only a new database lacks both tables; an existing one is used as it is.
  const bool createdEntries = runStatement(db, kCreateAuditTable);
  const bool createdMetadata = runStatement(db, kCreateMetadata);
  if (createdEntries && createdMetadata) {
    Statement insert = prepare(db, kInsertMetadata);
    if (!insert ||
        sqlite3_bind_text(insert.get(), 1, "db_version", -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(insert.get(), 2, "1", -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(insert.get()) != SQLITE_DONE) {
      Log::write(Log::Level::Error, "audit db: cannot record its version");
    }
  }
  // The probe statement is finalised at once; only a missing column leads to ALTER TABLE.
  if (!prepare(db, kHasAttempts) && !runStatement(db, kAddAttempts)) {
    Log::write(Log::Level::Warning, "audit db: cannot add the attempts column: %s", sqlite3_errmsg(db));
  }
  // The connection is published only after its schema is in place.
  db_ = db;
  return true;
}

void QXOfflineAuditTrailReporter::closeLocked() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Takes the same path as logOfflineEvent, so remove() finds the blobs that method stored.
std::optional<Bytes> QXOfflineAuditTrailReporter::encryptEntry(const nlohmann::json& event) {
  std::string error;
  auto text = prettyText(event, error);
  if (!text) return std::nullopt;
  return aes(asBytes(*text), true);
}

std::optional<nlohmann::json> QXOfflineAuditTrailReporter::decryptEntry(ByteView blob) {
  auto plain = aes(blob, false);
  if (!plain) return std::nullopt;
  nlohmann::json event = JsonText::parseOrDiscarded(ByteView(*plain));
  if (event.is_discarded()) return std::nullopt;
  return event;
}

bool QXOfflineAuditTrailReporter::logOfflineEvent(const std::string& serializedEvent, long type) {
  // Nlohmann objects sort keys, so type is stored before serializedEvent whatever the order
  // written here.
  const nlohmann::json event = {{"type", type}, {"serializedEvent", serializedEvent}};
  std::string error;
  auto text = prettyText(event, error);
  if (!text) {
    Log::write(Log::Level::Error, "error updating audit db: %s", error.c_str());
    return false;
  }
  auto blob = aes(asBytes(*text), true);
  if (!blob) {
    Log::write(Log::Level::Error, "Error encrypting audit trail entry: %s", "AES-256-CBC failed");
    return false;
  }
  // Serialisation and encryption happen before locking; the lock covers only the insert.
  std::lock_guard<std::mutex> lock(dbMutex_);
  return storeLocked(*blob);
}

bool QXOfflineAuditTrailReporter::storeLocked(const Bytes& blob) {
  // After deleteLog a new user's uses go into a fresh queue.
  if (!openLocked() || !runWithBlob(db_, kInsertEntry, blob)) {
    Log::write(Log::Level::Error, "add: Failed to store new entry to audit db.");
    return false;
  }
  return true;
}

bool QXOfflineAuditTrailReporter::remove(const nlohmann::json& event) {
  // An event differing in any value type, for example "type" as the string "0" instead of 0, gives
  // different bytes and removes nothing.
  auto blob = encryptEntry(event);
  std::lock_guard<std::mutex> lock(dbMutex_);
  if (!blob || !openLocked() || !runWithBlob(db_, kDeleteEntry, *blob)) {
    Log::write(Log::Level::Error, "remove: Failed to remove existing entry from audit db.");
    return false;
  }
  return true;
}

bool QXOfflineAuditTrailReporter::reportNow() {
  if (!CredentialsManager::isLoggedIn()) {
    Log::write(Log::Level::Info, "NOT Reporting offline audit trail now: not logged in...");
    return false;
  }
  Log::write(Log::Level::Info, "Reporting offline audit trail NOW...");
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Once held, the lock stays with this process across reports until
    // releaseReportLockIfIdleLocked finds it idle.
    if (reportLockFd_ < 0) {
      const std::string lockPath = logPath_ + ".lock";
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        Log::write(Log::Level::Info, "Offline audit trail is being reported by another process");
        // True even though nothing was sent: the other process's report covers these rows.
        return true;
      }
      reportLockFd_ = fd;
    }
    // Keeps the flock held and waitUntilIdle waiting while rows are read, before any replay is
    // registered.
    ++reportsReading_;
  }
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    // Completions carry this generation; after a deleteLog during this report they are ignored.
    generation = generation_;
  }
  std::vector<std::pair<long long, Bytes>> rows;
  configureSqliteOnce();
  sqlite3* reader = nullptr;
  // A separate read-only connection lets logOfflineEvent keep inserting on db_; rows added after
  // the select wait for the next report.
  if (sqlite3_open_v2(logPath_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(reader, kBusyTimeoutMs);
    if (Statement select = prepare(reader, kSelectEntries)) {
      while (sqlite3_step(select.get()) == SQLITE_ROW) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(select.get(), 1));
        const int size = sqlite3_column_bytes(select.get(), 1);
        // The blob pointer is valid only until the next step, so the bytes are copied.
        rows.emplace_back(sqlite3_column_int64(select.get(), 0), Bytes(data, data + size));
      }
    }
  }
  // Also reached when opening failed; closing a null handle does nothing.
  sqlite3_close_v2(reader);

  for (const auto& [rowid, blob] : rows) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // A replay from an earlier report is still running: one is enough.
      if (inFlight_.count(rowid)) continue;
    }
    auto plain = aes(blob, false);
    if (!plain) {
      Log::write(Log::Level::Warning, "Error decrypting audit trail entry: %s",
                 "AES-256-CBC failed");
      recordFailure(rowid, generation, "not decryptable");
      continue;
    }
    nlohmann::json entry = JsonText::parseOrDiscarded(ByteView(*plain));
    if (!entry.is_object()) {
      Log::write(Log::Level::Warning, "error loading audit trail entry: %s", "not a JSON object");
      recordFailure(rowid, generation, "not a JSON object");
      continue;
    }
    // Registered before the request starts, so a completion arriving at once on another thread
    // finds its row.
    auto replay = std::make_shared<QXOfflineAuditTrailReporterRequest>();
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      reportRequests_[replay.get()] = replay;
      replayedRows_[replay.get()] = {rowid, generation};
      inFlight_.insert(rowid);
    }
    auto serialized = entry.find("serializedEvent");
    const std::string text =
        serialized != entry.end() && serialized->is_string() ? serialized->get<std::string>() : "";
    // A replay that cannot start is unregistered and counted like a rejection.
    if (!replay->executeWithEntry(std::move(entry), this)) {
      Log::write(Log::Level::Warning, "Failed to initiate audit trail request for: %s",
                 text.c_str());
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        reportRequests_.erase(replay.get());
        replayedRows_.erase(replay.get());
        inFlight_.erase(rowid);
      }
      recordFailure(rowid, generation, "not an offline key use");
    }
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Ends the reading begun above; the flock is released only if no replay remains.
  --reportsReading_;
  releaseReportLockIfIdleLocked();
  idle_.notify_all();
  return true;
}

void QXOfflineAuditTrailReporter::releaseReportLockIfIdleLocked() {
  // Closing the descriptor drops the flock, letting another process report.
  if (reportLockFd_ < 0 || reportsReading_ != 0 || !reportRequests_.empty()) return;
  ::close(reportLockFd_);  // drops the flock
  reportLockFd_ = -1;
}

void QXOfflineAuditTrailReporter::deleteRow(long long rowid, std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  // A different generation means the queue was deleted and this row id may now name a new entry.
  if (generation != generation_) return;
  if (!openLocked() || !runWithRow(db_, kDeleteRow, rowid)) {
    Log::write(Log::Level::Error, "remove: Failed to remove existing entry from audit db.");
  }
}

void QXOfflineAuditTrailReporter::recordFailure(long long rowid, std::uint64_t generation,
                                                const std::string& reason) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  if (generation != generation_ || !openLocked()) return;
  // Attempts count 1, 2, 3, 4, 5: at the fifth failure the row is set aside.
  long long attempts = 0;
  {
    Statement count = prepare(db_, kCountAttempt);
    if (!count || sqlite3_bind_int64(count.get(), 1, rowid) != SQLITE_OK ||
        sqlite3_step(count.get()) != SQLITE_ROW) {
      Log::write(Log::Level::Error, "audit db: cannot count a failed replay: %s", sqlite3_errmsg(db_));
      // Also reached when the row is already gone: RETURNING gave no row.
      return;
    }
    attempts = sqlite3_column_int64(count.get(), 0);
  }
  if (attempts < kMaxAttempts) return;
  // IMMEDIATE takes the write lock first, so copying to audit_set_aside and deleting from the
  // queue happen together or not at all.
  const bool moved = runStatement(db_, "BEGIN IMMEDIATE;") && runStatement(db_, kCreateSetAside) &&
                     runWithRow(db_, kSetAside, rowid, reason) && runWithRow(db_, kDeleteRow, rowid) &&
                     runStatement(db_, "COMMIT;");
  if (!moved) {
    runStatement(db_, "ROLLBACK;");
    Log::write(Log::Level::Error, "audit db: cannot set an entry aside: %s", sqlite3_errmsg(db_));
    return;
  }
  Log::write(Log::Level::Warning, "audit db: entry set aside after %lld failed replays (%s)", attempts,
             reason.c_str());
}

void QXOfflineAuditTrailReporter::requestComplete(QXOfflineAuditTrailReporterRequest& request,
                                                  const std::optional<Error>& error) {
  std::optional<Replayed> row;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (auto it = replayedRows_.find(&request); it != replayedRows_.end()) row = it->second;
  }
  // Errors other than rejections leave the row uncounted, to be tried again by the next report.
  if (row) {
    if (!error) {
      deleteRow(row->rowid, row->generation);
    } else if (isRejection(*error)) {
      recordFailure(row->rowid, row->generation,
                    "refused: " + std::to_string(error->code));
    }
  }
  // Declared before the lock, so the request is released after the lock is.
  std::shared_ptr<QXOfflineAuditTrailReporterRequest> keep;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (row) inFlight_.erase(row->rowid);
  replayedRows_.erase(&request);
  if (auto it = reportRequests_.find(&request); it != reportRequests_.end()) {
    keep = std::move(it->second);  // released after the lock, by the caller's own reference
    reportRequests_.erase(it);
  }
  releaseReportLockIfIdleLocked();
  idle_.notify_all();
}

void QXOfflineAuditTrailReporter::startPeriodicReporting() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  Log::write(Log::Level::Info, "Periodic report of offline audit trail started...");
  // The thread is created once and kept until destruction; a repeated start replaces the timer
  // instead of adding a second one.
  if (!reportingThread_) reportingThread_ = std::make_unique<Thread>("qx-audit-report");
  reportingTimer_.invalidate();
  reportingTimer_ =
      reportingThread_->loop().addTimer(kReportingInterval, true, [this] { reportNow(); });
}

void QXOfflineAuditTrailReporter::stopPeriodicReporting() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (!reportingTimer_.isValid()) return;
  // Only the timer stops; a report already running on the thread finishes.
  reportingTimer_.invalidate();
  Log::write(Log::Level::Info, "Periodic report of offline audit trail ended...");
}

bool QXOfflineAuditTrailReporter::isReportingPeriodically() const {
  std::lock_guard<std::mutex> lock(timerMutex_);
  return reportingTimer_.isValid();
}

void QXOfflineAuditTrailReporter::closeLog() {
  std::lock_guard<std::mutex> lock(dbMutex_);
  closeLocked();
}

void QXOfflineAuditTrailReporter::deleteLog() {
  std::lock_guard<std::mutex> lock(dbMutex_);
  closeLocked();
  // Any completion from the old queue now fails its generation check in deleteRow and
  // recordFailure.
  ++generation_;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = logPath_ + suffix;
    // A missing file, or a journal or WAL file that never existed, is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log::write(Log::Level::Error, "audit db: cannot delete %s", path.c_str());
    }
  }
}

// The timeout applies to waiting for reports and replays; the following wait for dbMutex_ has no
// limit.
bool QXOfflineAuditTrailReporter::waitUntilIdle(std::chrono::steady_clock::duration timeout) {
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (!idle_.wait_for(lock, timeout,
                        [&] { return reportRequests_.empty() && reportsReading_ == 0; })) {
      return false;
    }
  }
  // An add under way has committed once the connection is free.
  std::lock_guard<std::mutex> lock(dbMutex_);
  return true;
}

std::size_t QXOfflineAuditTrailReporter::pendingReplayCount() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return reportRequests_.size();
}

std::optional<std::size_t> QXOfflineAuditTrailReporter::entryCount() {
  std::lock_guard<std::mutex> lock(dbMutex_);
  // May create an empty queue when the file is missing.
  if (!openLocked()) return std::nullopt;
  Statement count = prepare(db_, "SELECT COUNT(*) FROM audit_table;");
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return std::nullopt;
  return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

}  // namespace qx
