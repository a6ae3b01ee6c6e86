/*
 * Keeps key descriptors in a local SQLite file, each encrypted with AES-256-CBC under a 32-byte
 * key that the delegate supplies, and manages a process-wide default instance behind a mutex.
 * Sign-in derives that key from the password with PBKDF2, hands it to the delegate, deletes any
 * old file and creates the tables. Start-up instead opens the existing file and rebuilds it empty
 * when checkTables rejects it. Writes go through a SqliteWriteQueue held under queueMutex_, while
 * lookups borrow read-only connections from a pool, so closeCache drops both before the file is
 * removed or replaced. Lookups, stores and password checks cleanse their copy of the key once
 * used.
 */
#include "common/keys/qx_file_key_database.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/keys/sqlite_statement.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/log.h"
#include "common/util/utf8.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Placed in the application cache folder; the -wal, -shm and -journal side files share this name
// as their prefix.
constexpr const char* kFileName = "FileKeys.sqlite";
constexpr const char* kKeyTable = "key_table";
constexpr const char* kFingerprint = "fingerprint";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kEncryptionKey = "encryption_key";
constexpr const char* kMetadata = "metadata";
constexpr const char* kMetaKey = "key";
constexpr const char* kMetaValue = "value";

// Each statement text is built once, on first use, with the table and column names filled into the
// %@ slots in order.
const std::string& createKeyTableSql() {
  static const std::string sql = sqlWithNames(
      "CREATE TABLE %@ (%@ TEXT NOT NULL PRIMARY KEY, %@ TEXT NOT NULL, %@ TEXT NOT NULL);",
      {kKeyTable, kFingerprint, kTimestamp, kEncryptionKey});
  return sql;
}
const std::string& createMetadataSql() {
  static const std::string sql =
      sqlWithNames("CREATE TABLE %@ (%@ TEXT NOT NULL PRIMARY KEY, %@ TEXT NOT NULL);", {kMetadata, kMetaKey, kMetaValue});
  return sql;
}
const std::string& insertMetadataSql() {
  static const std::string sql =
      sqlWithNames("INSERT INTO %@ (%@, %@) VALUES (?, ?);", {kMetadata, kMetaKey, kMetaValue});
  return sql;
}
const std::string& insertKeySql() {
  // OR REPLACE: storing a fingerprint again replaces its row and timestamp instead of failing on
  // the primary key.
  static const std::string sql = sqlWithNames("INSERT OR REPLACE INTO %@ (%@, %@, %@) VALUES (?, ?, ?);",
                                              {kKeyTable, kFingerprint, kTimestamp, kEncryptionKey});
  return sql;
}
const std::string& selectKeySql() {
  // SELECT * means readers find the encryption_key column by name, not by position.
  static const std::string sql = sqlWithNames("SELECT * from %@ where %@ = ?;", {kKeyTable, kFingerprint});
  return sql;
}
const std::string& deleteKeySql() {
  static const std::string sql = sqlWithNames("DELETE from %@ where %@ = ?;", {kKeyTable, kFingerprint});
  return sql;
}
const std::string& clearKeysSql() {
  static const std::string sql = sqlWithNames("DELETE from %@;", {kKeyTable});
  return sql;
}
const std::string& selectFingerprintsSql() {
  static const std::string sql = sqlWithNames("SELECT %@ from %@;", {kFingerprint, kKeyTable});
  return sql;
}
// Read connections live on one thread for one call, so they need no locking of their own.
constexpr int kReadFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

std::string tableExistsSql(const char* table) {
  // The table name is placed inside a quoted literal rather than bound; only the fixed names above
  // are passed in.
  return sqlWithNames("SELECT sql from SQLITE_MASTER where name = '%@';", {table});
}

// UTC, e.g. "2014-05-01 12:34:56 +0000". Written for people reading the file, never parsed.
std::string timestampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return text;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-CBC pass with a zero IV; empty when OpenSSL refuses (wrong padding on decryption).
std::optional<Bytes> aes256Cbc(ByteView input, ByteView key, bool encrypting) {
  // AES-256 needs exactly 32 key bytes; any other length gives nullopt before OpenSSL is called.
  if (key.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  static constexpr unsigned char kZeroIv[16] = {};
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), kZeroIv, encrypting ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // PKCS#7 padding adds at most one 16-byte block, so input plus 16 always fits: 20 bytes encrypt
  // to 32, and 32 bytes to 48.
  Bytes out(input.size() + 16);
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    // The partly written buffer may hold plaintext, so it is wiped before being dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

std::mutex& defaultMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<QXFileKeyDatabase>& defaultInstance() {
  static auto* instance = new std::shared_ptr<QXFileKeyDatabase>;  // outlives static destruction
  return *instance;
}

// Detaches the current default so the caller can close it before a new one opens the same file.
std::shared_ptr<QXFileKeyDatabase> takeDefault() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  // Leaves null under the lock, so between closing the old cache and installing the new one
  // defaultCache returns null rather than a closed instance.
  return std::exchange(defaultInstance(), nullptr);
}

}  // namespace

// ---- class operations ----

bool QXFileKeyDatabase::initDefaultCacheForUser(const std::string& user, const std::string& password,
                                                QXFileKeyDatabaseDelegate* delegate) {
  // The old instance is closed outside the lock; a caller still holding it keeps a valid object
  // with no queue.
  if (auto previous = takeDefault()) previous->closeCache();
  auto cache = std::make_shared<QXFileKeyDatabase>();
  // The new instance becomes the default even when init fails, so defaultCache stops returning
  // null either way.
  const bool ok = cache->initCacheForUser(user, password, delegate);
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultInstance() = std::move(cache);
  return ok;
}

bool QXFileKeyDatabase::loadDefaultCacheForUser(const std::string& user, QXFileKeyDatabaseDelegate* delegate) {
  if (auto previous = takeDefault()) previous->closeCache();
  auto cache = std::make_shared<QXFileKeyDatabase>();
  // The result is not checked here; loadCacheForUser returns true on every path.
  cache->loadCacheForUser(user, delegate);
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultInstance() = std::move(cache);
  return true;
}

std::shared_ptr<QXFileKeyDatabase> QXFileKeyDatabase::defaultCache() {
  std::shared_ptr<QXFileKeyDatabase> cache;
  {
    std::lock_guard<std::mutex> lock(defaultMutex());
    cache = defaultInstance();
  }
  // Callers must check for null; the log line is the only other signal.
  if (!cache) Log::write("Trying to use default key cache before it was init.");
  return cache;
}

void QXFileKeyDatabase::resetDefaultCache() {
  if (auto previous = takeDefault()) previous->closeCache();
}

std::string QXFileKeyDatabase::cacheLocationForUser(const std::string& /*user*/) {
  // One database per machine account; every sign-in rebuilds it, so the user is not in the path.
  return Paths::applicationCacheFolder() + "/" + kFileName;
}

std::optional<Bytes> QXFileKeyDatabase::generateEncryptionKeyFromPassword(std::string_view password) {
  // The derivation is deterministic for a given password, which testPassword relies on when it
  // compares a fresh derivation with the key the delegate holds.
  static constexpr std::uint8_t kSalt[1] = {0};
  auto key = Digest::pbkdf2Sha1(asBytes(password), kSalt, 1000, 32);
  if (!key) Log::write("PROBLEM: failed to generate key for cache when calling CCKeyDerivationPBKDF");
  return key;
}

std::optional<std::string> QXFileKeyDatabase::encrypt(std::string_view text, ByteView key) {
  auto cipher = aes256Cbc(asBytes(text), key, true);
  if (!cipher) return std::nullopt;
  return Base64::encodeUrl(*cipher);
}

std::optional<std::string> QXFileKeyDatabase::decrypt(std::string_view text, ByteView key) {
  auto cipher = Base64::decodeUrl(text);
  // CBC ciphertext is at least one whole 16-byte block; any other length is rejected before
  // decryption.
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;
  auto plain = aes256Cbc(*cipher, key, false);
  if (!plain) return std::nullopt;
  std::string out = toString(*plain);
  // The decrypted bytes are wiped once copied into the string.
  OPENSSL_cleanse(plain->data(), plain->size());
  // A wrong key mostly fails the padding check in aes256Cbc; this catches output that happened to
  // end in valid padding.
  if (!Utf8::isValid(out)) return std::nullopt;
  return out;
}

// ---- instance ----

QXFileKeyDatabase::QXFileKeyDatabase() : QXFileKeyDatabase(Options{}) {}

// Enough idle readers for the key manager's ten workers and the filesystem's threads.
constexpr std::size_t kMaxIdleReaders = 16;

// The pool gets the read flags, the lookup statement and the idle limit; the path is given on each
// take, so it follows cachePath_.
QXFileKeyDatabase::QXFileKeyDatabase(Options options)
    : options_(std::move(options)), lookupReaders_(kReadFlags, selectKeySql(), kMaxIdleReaders) {}

QXFileKeyDatabase::~QXFileKeyDatabase() { closeCache(); }

std::shared_ptr<SqliteWriteQueue> QXFileKeyDatabase::queue() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return dbQueue_;
}

bool QXFileKeyDatabase::openQueue() {
  // Any earlier queue and pooled readers are closed first, so only one queue writes the file.
  closeCache();
  auto fresh = std::make_shared<SqliteWriteQueue>(cachePath_, options_.synchronous);
  const bool opened = fresh->open();
  std::lock_guard<std::mutex> lock(queueMutex_);
  // The queue is kept even when open fails; the return value is the only report of that.
  dbQueue_ = std::move(fresh);
  return opened;
}

bool QXFileKeyDatabase::initCacheForUser(const std::string& user, const std::string& password,
                                         QXFileKeyDatabaseDelegate* delegate) {
  // A path in Options overrides the standard location.
  cachePath_ = options_.cachePath.empty() ? cacheLocationForUser(user) : options_.cachePath;
  delegate_ = delegate;
  username_ = user;
  auto key = generateEncryptionKeyFromPassword(password);
  if (!key) return false;
  // The delegate receives the key before the file is touched, so it holds the key even if creating
  // the file fails below.
  if (delegate_ != nullptr) delegate_->setEncryptionKey(key, username_, *this);
  OPENSSL_cleanse(key->data(), key->size());

  // Every sign-in starts empty, even for the same user.
  closeCache();
  // Files are removed only after closeCache, so no queue or pooled reader still has them open.
  removeDatabaseFiles();
  if (!Paths::ensurePrivateDirectory(std::filesystem::path(cachePath_).parent_path().string())) return false;
  if (!openQueue()) return false;
  return setupTables();
}

bool QXFileKeyDatabase::loadCacheForUser(const std::string& user, QXFileKeyDatabaseDelegate* delegate) {
  cachePath_ = options_.cachePath.empty() ? cacheLocationForUser(user) : options_.cachePath;
  delegate_ = delegate;
  username_ = user;
  if (!Paths::ensurePrivateDirectory(std::filesystem::path(cachePath_).parent_path().string())) {
    // Keys are then fetched from the server each time; nothing is written where others can read.
    Log::write(Log::Level::Error, "Key cache folder is not private; the cache stays closed");
    closeCache();
    // The call still succeeds with no queue; later stores find none, log and report true.
    return true;
  }
  const bool opened = openQueue();
  if (opened && checkTables()) return true;

  Log::write(Log::Level::Warning, "Key cache is missing, damaged or not ours; rebuilding it empty");
  closeCache();
  removeDatabaseFiles();
  // A failed rebuild is only logged; the call still returns true.
  if (!openQueue() || !setupTables()) Log::write(Log::Level::Error, "Key cache could not be rebuilt");
  return true;
}

bool QXFileKeyDatabase::checkTables() const {
  // A separate read-only connection checks what is on disk, independent of the write queue.
  SqliteConnection db = openSqliteConnection(cachePath_, kReadFlags);
  if (!db) return false;
  for (const char* table : {kKeyTable, kMetadata}) {
    SqliteStatement exists(db.get(), tableExistsSql(table));
    // SQLITE_MASTER has one row per table, so no row means the table is missing.
    if (exists.step() != SQLITE_ROW) return false;
  }
  // Beyond the two names: the columns must be ours and every page readable, or each later
  // lookup and store would fail one by one instead of the file being rebuilt now.
  SqliteStatement lookup(db.get(), selectKeySql());
  // columnIndex is negative for an absent column; preparing both inserts fails when their columns
  // do not exist.
  if (lookup.columnIndex(kFingerprint) < 0 || lookup.columnIndex(kEncryptionKey) < 0 ||
      !SqliteStatement(db.get(), insertKeySql()).ok() || !SqliteStatement(db.get(), insertMetadataSql()).ok()) {
    return false;
  }
  // quick_check returns the single text "ok" only when it finds no problem; anything else rejects
  // the file.
  const auto integrity = SqliteStatement::queryText(db.get(), "PRAGMA quick_check;");
  return integrity && *integrity == "ok";
}

bool QXFileKeyDatabase::setupTables() {
  auto q = queue();
  if (!q) return false;
  // Both tables and the db_version row are created in one queued write; the lambda's false reports
  // any failed step.
  return q->write([](sqlite3* db) {
    if (!SqliteStatement::execute(db, createKeyTableSql()) || !SqliteStatement::execute(db, createMetadataSql())) {
      return false;
    }
    SqliteStatement insert(db, insertMetadataSql());
    // db_version is stored as the text "1"; checkTables does not read it.
    return insert.bindText(1, "db_version") && insert.bindText(2, "1") && insert.step() == SQLITE_DONE;
  });
}

void QXFileKeyDatabase::removeDatabaseFiles() const {
  // The -wal of an old file would otherwise be replayed into the new one.
  std::error_code ec;
  // The error_code overload ignores files that do not exist instead of throwing.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(cachePath_ + suffix, ec);
}

std::optional<Bytes> QXFileKeyDatabase::getEncryptionKey(bool forReading) const {
  if (delegate_ == nullptr) return std::nullopt;
  // The delegate's methods take a non-const reference, hence the cast.
  auto& self = const_cast<QXFileKeyDatabase&>(*this);
  auto key = forReading ? delegate_->getReadingEncryptionKeyForId(username_, self)
                        : delegate_->getWritingEncryptionKeyForId(username_, self);
  // Only 32-byte keys are passed on, so aes256Cbc never sees another length.
  if (key && key->size() != 32) return std::nullopt;
  return key;
}

std::optional<std::string> QXFileKeyDatabase::getFileKeyForFingerprint(const std::string& fingerprint) const {
  auto key = getEncryptionKey(true);
  if (!key) return std::nullopt;
  std::optional<std::string> cipher;
  {
    // No reader, a failed bind or no row all leave cipher empty, and the lookup returns nullopt.
    auto reader = lookupReaders_.take(cachePath_);
    if (reader) {
      SqliteStatement& select = *reader->statement;
      if (select.bindText(1, fingerprint) && select.step() == SQLITE_ROW) {
        cipher = select.columnText(select.columnIndex(kEncryptionKey));
      }
      // The reader goes back to the pool before decryption, so other threads can borrow it sooner.
      lookupReaders_.give(std::move(reader));
    }
  }
  std::optional<std::string> text;
  if (cipher) text = decrypt(*cipher, *key);
  // The key copy is wiped whether or not a row was found.
  OPENSSL_cleanse(key->data(), key->size());
  return text;
}

bool QXFileKeyDatabase::addFileKey(const std::string& descriptorText, const std::string& fingerprintText) {
  // With no delegate, or when the delegate declines caching, nothing is stored and the call still
  // reports true.
  if (delegate_ == nullptr || !delegate_->shouldCache()) return true;
  auto key = getEncryptionKey(false);
  if (!key) {
    Log::write("Error: key could not be cached because cache encryption key was unavailable.");
    return true;
  }
  auto cipher = encrypt(descriptorText, *key);
  OPENSSL_cleanse(key->data(), key->size());
  auto q = queue();
  const std::string timestamp = timestampNow();
  // The lambda captures by reference; write waits for the queued work to run, which keeps cipher
  // and timestamp alive for it.
  const bool stored = cipher && q && q->write([&](sqlite3* db) {
    SqliteStatement insert(db, insertKeySql());
    return insert.bindText(1, fingerprintText) && insert.bindText(2, timestamp) && insert.bindText(3, *cipher) &&
           insert.step() == SQLITE_DONE;
  });
  if (!stored) Log::write("addFileKey: Cache failed to store new key to sqlite db.");
  return true;
}

bool QXFileKeyDatabase::removeFileKeyForFingerPrint(const std::string& fingerprint) {
  if (auto q = queue()) {
    // The write's result is ignored; the method reports true also when no queue is open.
    q->write([&](sqlite3* db) {
      SqliteStatement remove(db, deleteKeySql());
      return remove.bindText(1, fingerprint) && remove.step() == SQLITE_DONE;
    });
  }
  return true;
}

std::set<std::string> QXFileKeyDatabase::getAllCachedFingerprints() const {
  std::set<std::string> fingerprints;
  // Each call opens its own read-only connection and reads every fingerprint in the table.
  SqliteConnection db = openSqliteConnection(cachePath_, kReadFlags);
  SqliteStatement select(db.get(), selectFingerprintsSql());
  while (select.step() == SQLITE_ROW) {
    if (auto fingerprint = select.columnText(0)) fingerprints.insert(std::move(*fingerprint));
  }
  return fingerprints;
}

bool QXFileKeyDatabase::testPassword(std::string_view password) const {
  // The password is checked against the writing key the delegate holds, not the reading one.
  auto stored = getEncryptionKey(false);
  if (!stored) return false;
  auto candidate = generateEncryptionKeyFromPassword(password);
  // Compared in constant time; a failed derivation counts as a mismatch.
  const bool same = candidate && Digest::equalConstantTime(*candidate, *stored);
  if (candidate) OPENSSL_cleanse(candidate->data(), candidate->size());
  OPENSSL_cleanse(stored->data(), stored->size());
  return same;
}

bool QXFileKeyDatabase::cacheExists() const {
  std::error_code ec;
  // Before init or load the path is empty, which counts as no cache.
  return !cachePath_.empty() && std::filesystem::exists(cachePath_, ec);
}

bool QXFileKeyDatabase::clearCache() {
  auto q = queue();
  // Deletes every key row but keeps both tables and the metadata row.
  return q && q->write([](sqlite3* db) { return SqliteStatement::execute(db, clearKeysSql()); });
}

bool QXFileKeyDatabase::closeCache() {
  std::shared_ptr<SqliteWriteQueue> q;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Moved out under the lock and closed outside it, so queue() callers are not blocked while the
    // queue closes.
    q = std::move(dbQueue_);
  }
  lookupReaders_.drop();  // the file may be deleted or replaced next
  if (q) q->close();
  return true;
}

bool QXFileKeyDatabase::deleteCache() {
  closeCache();
  if (!cachePath_.empty()) removeDatabaseFiles();
  // nullopt tells the delegate to forget the key for this user.
  if (delegate_ != nullptr) delegate_->setEncryptionKey(std::nullopt, username_, *this);
  return true;
}

std::uint64_t QXFileKeyDatabase::commitCount() const {
  auto q = queue();
  // Zero when no queue is open, e.g. after closeCache.
  return q ? q->commitCount() : 0;
}

std::uint64_t QXFileKeyDatabase::syncCount() const {
  auto q = queue();
  return q ? q->syncCount() : 0;
}

}  // namespace qx
