/*
 * Keeps all server state in one SQLite file. open creates the data folder and database, sets WAL
 * and foreign keys, creates the schema and moves bindings of older databases to per-user rows;
 * each query method then runs its own Statement while holding the recursive mutex_. Methods that
 * read before they write (createUser, issueToken, bindFingerprint) wrap both in BEGIN IMMEDIATE,
 * so another process on the same file cannot write in between. Lookups give nullopt or an empty
 * container when no row matches or a step fails; most writers report failure as false or an enum.
 */
#include "devserver/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "common/util/log.h"
#include "common/util/paths.h"
#include "devserver/statement.h"

namespace qx::devserver {
namespace {

// Every statement uses IF NOT EXISTS, so running this on each open leaves an existing database and
// its rows untouched.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS teams(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  user_salt TEXT NOT NULL,
  team_id INTEGER REFERENCES teams(id),
  pwd_changed_time INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS user_keys(
  key_id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  public_key TEXT NOT NULL,
  private_key BLOB NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS policies(
  user_id INTEGER NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(user_id, name));
CREATE TABLE IF NOT EXISTS devices(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  blocked INTEGER NOT NULL DEFAULT 0,
  token TEXT UNIQUE,
  token_secret TEXT,
  last_seen INTEGER,
  UNIQUE(user_id, device_id));
CREATE TABLE IF NOT EXISTS nonces(
  consumer TEXT NOT NULL, token TEXT NOT NULL, nonce TEXT NOT NULL, ts INTEGER NOT NULL,
  PRIMARY KEY(consumer, token, nonce));
CREATE INDEX IF NOT EXISTS nonces_ts ON nonces(ts);
CREATE TABLE IF NOT EXISTS audit(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  path TEXT NOT NULL,
  operation TEXT NOT NULL,
  time INTEGER NOT NULL,
  received INTEGER NOT NULL,
  result TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS audit_user ON audit(user_id, id);
CREATE TABLE IF NOT EXISTS legacy_keys(
  fingerprint TEXT PRIMARY KEY, descriptor TEXT NOT NULL, owner_id INTEGER);
CREATE TABLE IF NOT EXISTS key_bindings(
  fingerprint TEXT NOT NULL, key_id TEXT NOT NULL, user_id INTEGER NOT NULL,
  descriptor_hash BLOB NOT NULL,
  PRIMARY KEY(fingerprint, key_id, user_id));
CREATE TABLE IF NOT EXISTS alerts(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  body TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shares(
  id INTEGER PRIMARY KEY,
  link_id TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  service_name TEXT NOT NULL,
  cloud_username TEXT NOT NULL,
  path TEXT NOT NULL,
  to_user TEXT NOT NULL,
  expiry TEXT NOT NULL,
  created INTEGER NOT NULL);
)SQL";

// Bindings of older databases were global per fingerprint; each becomes the binding of the
// key's owner, which is the only one that can still block that owner.
constexpr const char* kMigrateBindings = R"SQL(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS file_bindings(
  fingerprint TEXT PRIMARY KEY, key_id TEXT NOT NULL, descriptor_hash BLOB NOT NULL);
INSERT OR IGNORE INTO key_bindings(fingerprint, key_id, user_id, descriptor_hash)
  SELECT b.fingerprint, b.key_id, k.user_id, b.descriptor_hash
  FROM file_bindings b JOIN user_keys k ON k.key_id = b.key_id;
DROP TABLE file_bindings;
COMMIT;
)SQL";

// The trailing space lets a WHERE clause be appended directly; the LEFT JOIN keeps users without a
// team, whose team name then reads as an empty string.
constexpr const char* kUserColumns =
    "SELECT u.id, u.email, u.first_name, u.last_name, u.password_hash, u.user_salt, u.team_id, "
    "COALESCE(t.name, ''), u.pwd_changed_time FROM users u LEFT JOIN teams t ON t.id = u.team_id ";

// Column order here is the index order readDevice reads.
constexpr const char* kDeviceColumns =
    "SELECT id, user_id, device_id, name, blocked, token, token_secret, last_seen FROM devices ";

// The token, secret and last-seen columns are NULL for a device that was only blocked and never
// signed in, so they stay nullopt.
DeviceRecord readDevice(const Statement& s) {
  DeviceRecord d;
  d.id = s.int64(0);
  d.userId = s.int64(1);
  d.deviceId = s.text(2);
  d.name = s.text(3);
  d.blocked = s.int64(4) != 0;
  if (!s.isNull(5)) d.token = s.text(5);
  if (!s.isNull(6)) d.tokenSecret = s.text(6);
  if (!s.isNull(7)) d.lastSeen = s.int64(7);
  return d;
}

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& dataDir, std::string* error) {
  // The folder is created owner-only (0700) before the database file goes into it.
  if (!Paths::ensureDirectory(dataDir, 0700)) {
    if (error) *error = "cannot create data folder " + dataDir;
    return nullptr;
  }
  const std::string path = dataDir + "/" + kFileName;
  sqlite3* db = nullptr;
  // FULLMUTEX lets SQLite serialize use of this one connection across threads.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "?");
    // sqlite3_open_v2 can hand back a handle even on failure, so it is closed here.
    sqlite3_close(db);
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);  // holds private keys and token secrets
  // Waits up to 10 s for a lock held by the other process on the same file instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  std::unique_ptr<Store> store(new Store(db));
  // The schema must exist before the migration, whose join reads user_keys. The migration creates
  // file_bindings only to copy and drop it, so on a database without that table it copies nothing;
  // INSERT OR IGNORE keeps bindings already present.
  if (!store->exec("PRAGMA journal_mode=WAL;") || !store->exec("PRAGMA foreign_keys=ON;") ||
      !store->exec("PRAGMA synchronous=NORMAL;") || !store->exec(kSchema) ||
      !store->exec(kMigrateBindings)) {
    // The message is read while the handle is still open; returning nullptr destroys store, whose
    // destructor closes db.
    if (error) *error = "cannot prepare database " + path + ": " + sqlite3_errmsg(db);
    return nullptr;
  }
  return store;
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() { sqlite3_close(db_); }

// sqlite3_exec runs every statement in sql in turn, which the multi-statement schema and migration
// need; freeing a null message is harmless.
bool Store::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Log::write(Log::Level::Error, "devserver: %s", message ? message : "sqlite error");
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

// A missing setting and a failed query both give nullopt.
std::optional<std::string> Store::setting(const std::string& name) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT value FROM settings WHERE name = ?");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

bool Store::setSetting(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  // Upsert: a new name is inserted, an existing one gets its value replaced.
  Statement s(db_, "INSERT INTO settings(name, value) VALUES(?, ?) "
                   "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  return s.bind(1, name).bind(2, value).run();
}

// Takes no lock of its own; createUser and setTeam call it while holding mutex_. INSERT OR IGNORE
// then SELECT returns the id whether the team is new or already existed, since team names are
// unique.
std::optional<std::int64_t> Store::teamIdFor(const std::string& name) {
  Statement insert(db_, "INSERT OR IGNORE INTO teams(name) VALUES(?)");
  if (!insert.bind(1, name).run()) return std::nullopt;
  Statement s(db_, "SELECT id FROM teams WHERE name = ?");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return s.int64(0);
}

Store::CreateResult Store::createUser(const UserRecord& user, const KeyRecord& key,
                                      const std::optional<std::string>& teamName,
                                      std::int64_t now) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at once, so the team, user and key rows commit together or not
  // at all.
  if (!exec("BEGIN IMMEDIATE")) return CreateResult::Failed;
  // Every early exit after BEGIN goes through this lambda so the transaction never stays open.
  auto rollback = [this](CreateResult r) {
    exec("ROLLBACK");
    return r;
  };
  std::optional<std::int64_t> teamId;
  if (teamName && !teamName->empty()) {
    teamId = teamIdFor(*teamName);
    if (!teamId) return rollback(CreateResult::Failed);
  }
  Statement s(db_,
              "INSERT INTO users(email, first_name, last_name, password_hash, user_salt, team_id, "
              "pwd_changed_time, created) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, user.email).bind(2, user.firstName).bind(3, user.lastName);
  s.bind(4, user.passwordHash).bind(5, user.salt).bind(6, teamId).bind(7, now).bind(8, now);
  // Any constraint failure, such as an email that already exists in any letter case, yields
  // Exists; other errors yield Failed.
  if (!s.run()) return rollback(s.constraintFailed() ? CreateResult::Exists : CreateResult::Failed);
  // Read right after the insert, under the lock, so it is the id of the user row just added.
  const std::int64_t userId = sqlite3_last_insert_rowid(db_);
  Statement k(db_, "INSERT INTO user_keys(key_id, user_id, public_key, private_key, created) "
                   "VALUES(?, ?, ?, ?, ?)");
  k.bind(1, key.keyId).bind(2, userId).bind(3, key.publicKey).bind(4, ByteView(key.privateKeyDer));
  k.bind(5, now);
  if (!k.run()) return rollback(CreateResult::Failed);
  if (!exec("COMMIT")) return rollback(CreateResult::Failed);
  return CreateResult::Created;
}

// Binds text when given, else id, into the single parameter of the where fragment, which is
// appended to kUserColumns.
std::optional<UserRecord> Store::userWhere(const char* where, const std::string* text,
                                           std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(kUserColumns) + where);
  if (text) {
    s.bind(1, *text);
  } else {
    s.bind(1, id);
  }
  if (!s.step()) return std::nullopt;
  UserRecord u;
  u.id = s.int64(0);
  u.email = s.text(1);
  u.firstName = s.text(2);
  u.lastName = s.text(3);
  u.passwordHash = s.text(4);
  u.salt = s.text(5);
  // A NULL team_id leaves teamId empty; column 7 is already an empty string through COALESCE.
  if (!s.isNull(6)) u.teamId = s.int64(6);
  u.teamName = s.text(7);
  u.pwdChangedTime = s.int64(8);
  return u;
}

std::optional<UserRecord> Store::userByEmail(const std::string& email) {
  return userWhere("WHERE u.email = ?", &email, 0);
}

std::optional<UserRecord> Store::userById(std::int64_t id) {
  return userWhere("WHERE u.id = ?", nullptr, id);
}

bool Store::setPassword(std::int64_t userId, const std::string& passwordHash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The change time only ever grows, so clients notice every change.
  Statement s(db_, "UPDATE users SET password_hash = ?, "
                   "pwd_changed_time = MAX(?, pwd_changed_time + 1) WHERE id = ?");
  // A change count of 1 means the user id existed.
  return s.bind(1, passwordHash).bind(2, now).bind(3, userId).run() && sqlite3_changes(db_) == 1;
}

bool Store::setTeam(std::int64_t userId, const std::string& teamName) {
  std::lock_guard lock(mutex_);
  std::optional<std::int64_t> teamId;
  // An empty name leaves teamId nullopt, which binds NULL and clears the team.
  if (!teamName.empty()) {
    teamId = teamIdFor(teamName);
    if (!teamId) return false;
  }
  Statement s(db_, "UPDATE users SET team_id = ? WHERE id = ?");
  return s.bind(1, teamId).bind(2, userId).run() && sqlite3_changes(db_) == 1;
}

std::map<std::string, std::string> Store::policies(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  Statement s(db_, "SELECT name, value FROM policies WHERE user_id = ?");
  s.bind(1, userId);
  while (s.step()) out[s.text(0)] = s.text(1);
  return out;
}

bool Store::setPolicy(std::int64_t userId, const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO policies(user_id, name, value) VALUES(?, ?, ?) "
                   "ON CONFLICT(user_id, name) DO UPDATE SET value = excluded.value");
  return s.bind(1, userId).bind(2, name).bind(3, value).run();
}

std::optional<KeyRecord> Store::keyForUser(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  // The newest key wins; rowid breaks ties between keys created in the same second.
  Statement s(db_, "SELECT key_id, user_id, public_key, private_key FROM user_keys "
                   "WHERE user_id = ? ORDER BY created DESC, rowid DESC LIMIT 1");
  s.bind(1, userId);
  if (!s.step()) return std::nullopt;
  return KeyRecord{s.text(0), s.int64(1), s.text(2), s.blob(3)};
}

std::optional<KeyRecord> Store::keyById(const std::string& keyId) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT key_id, user_id, public_key, private_key FROM user_keys "
                   "WHERE key_id = ?");
  s.bind(1, keyId);
  if (!s.step()) return std::nullopt;
  return KeyRecord{s.text(0), s.int64(1), s.text(2), s.blob(3)};
}

std::optional<DeviceRecord> Store::device(std::int64_t userId, const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(kDeviceColumns) + "WHERE user_id = ? AND device_id = ?");
  s.bind(1, userId).bind(2, deviceId);
  if (!s.step()) return std::nullopt;
  return readDevice(s);
}

std::optional<DeviceRecord> Store::deviceByToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string(kDeviceColumns) + "WHERE token = ?");
  s.bind(1, token);
  if (!s.step()) return std::nullopt;
  return readDevice(s);
}

std::vector<DeviceRecord> Store::devices(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  std::vector<DeviceRecord> out;
  Statement s(db_, std::string(kDeviceColumns) + "WHERE user_id = ? ORDER BY id");
  s.bind(1, userId);
  while (s.step()) out.push_back(readDevice(s));
  return out;
}

bool Store::issueToken(std::int64_t userId, const std::string& deviceId, const std::string& name,
                       const std::string& token, const std::string& tokenSecret,
                       std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The blocked check and the upsert run in one write transaction, so a block set by another
  // process between them cannot be missed.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool blocked = false;
  {
    Statement check(db_, "SELECT blocked FROM devices WHERE user_id = ? AND device_id = ?");
    check.bind(1, userId).bind(2, deviceId);
    // A device with no row yet counts as not blocked.
    blocked = check.step() && check.int64(0) != 0;
  }
  if (blocked) {
    exec("ROLLBACK");
    return false;
  }
  // The upsert keeps the row id and the blocked flag of an existing device and replaces only its
  // name, token, secret and last-seen time.
  Statement s(db_,
              "INSERT INTO devices(user_id, device_id, name, token, token_secret, last_seen) "
              "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, device_id) DO UPDATE SET "
              "name = excluded.name, token = excluded.token, token_secret = excluded.token_secret, "
              "last_seen = excluded.last_seen");
  s.bind(1, userId).bind(2, deviceId).bind(3, name).bind(4, token).bind(5, tokenSecret);
  s.bind(6, now);
  // A failed COMMIT also ends in ROLLBACK so the connection leaves the transaction.
  if (!s.run() || !exec("COMMIT")) {
    exec("ROLLBACK");
    return false;
  }
  return true;
}

bool Store::setBlocked(std::int64_t userId, const std::string& deviceId, bool blocked) {
  std::lock_guard lock(mutex_);
  // A device may be blocked before it ever signed in.
  Statement s(db_, "INSERT INTO devices(user_id, device_id, blocked) VALUES(?, ?, ?) "
                   "ON CONFLICT(user_id, device_id) DO UPDATE SET blocked = excluded.blocked");
  return s.bind(1, userId).bind(2, deviceId).bind(3, std::int64_t{blocked ? 1 : 0}).run();
}

void Store::touchDevice(std::int64_t deviceRowId, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "UPDATE devices SET last_seen = ? WHERE id = ?");
  // The result is ignored, and an unknown row id changes nothing.
  s.bind(1, now).bind(2, deviceRowId).run();
}

bool Store::useNonce(const std::string& consumer, const std::string& token,
                     const std::string& nonce, std::int64_t timestamp, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Example: with now = 1000, nonces whose timestamp is below 400 are deleted; the purge result is
  // not checked.
  Statement purge(db_, "DELETE FROM nonces WHERE ts < ?");
  purge.bind(1, now - kNonceLifetime).run();
  // The primary key (consumer, token, nonce) makes a repeat fail with a constraint error, which
  // run turns into false. The client's timestamp, not now, is stored, so the purge above ages
  // nonces by it.
  Statement s(db_, "INSERT INTO nonces(consumer, token, nonce, ts) VALUES(?, ?, ?, ?)");
  s.bind(1, consumer).bind(2, token).bind(3, nonce).bind(4, timestamp);
  return s.run();
}

bool Store::addAudit(std::int64_t userId, const AuditEntry& e) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO audit(user_id, device_id, fingerprint, path, operation, time, "
                   "received, result) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, userId).bind(2, e.deviceId).bind(3, e.fingerprint).bind(4, e.path);
  s.bind(5, e.operation).bind(6, e.time).bind(7, e.received).bind(8, e.result);
  return s.run();
}

std::vector<AuditEntry> Store::audit(std::int64_t userId, std::size_t limit) {
  std::lock_guard lock(mutex_);
  std::vector<AuditEntry> out;
  // The inner query takes the newest limit rows and the outer one returns them oldest first; for
  // ids 1 to 5 and limit 2 the result is 4, 5.
  Statement s(db_, "SELECT device_id, fingerprint, path, operation, time, received, result "
                   "FROM (SELECT * FROM audit WHERE user_id = ? ORDER BY id DESC LIMIT ?) "
                   "ORDER BY id");
  // SQLite reads a negative LIMIT as no limit, so 0 returns every row.
  s.bind(1, userId).bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
  while (s.step()) {
    out.push_back(AuditEntry{s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.int64(5),
                             s.text(6)});
  }
  return out;
}

bool Store::setLegacyKey(const std::string& fingerprint, const std::string& descriptor,
                         std::optional<std::int64_t> ownerId) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO legacy_keys(fingerprint, descriptor, owner_id) VALUES(?, ?, ?) "
                   "ON CONFLICT(fingerprint) DO UPDATE SET descriptor = excluded.descriptor, "
                   "owner_id = excluded.owner_id");
  // An empty ownerId binds NULL, which legacyKey reads back as no owner.
  return s.bind(1, fingerprint).bind(2, descriptor).bind(3, ownerId).run();
}

std::optional<Store::LegacyKey> Store::legacyKey(const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT descriptor, owner_id FROM legacy_keys WHERE fingerprint = ?");
  s.bind(1, fingerprint);
  if (!s.step()) return std::nullopt;
  LegacyKey k{s.text(0), std::nullopt};
  if (!s.isNull(1)) k.ownerId = s.int64(1);
  return k;
}

Store::BindResult Store::bindFingerprint(const std::string& fingerprint, const std::string& keyId,
                                         std::int64_t ownerId, std::int64_t requesterId,
                                         ByteView descriptorHash) {
  std::lock_guard lock(mutex_);
  // A copy of the hash is compared against the blob read from each row.
  const Bytes hash(descriptorHash.begin(), descriptorHash.end());
  // Another process (admin) shares the database: check and insert in one write transaction.
  if (!exec("BEGIN IMMEDIATE")) return BindResult::Failed;
  // Commits only on Bound; a Conflict or a failure is rolled back. If COMMIT or ROLLBACK itself
  // fails, a second ROLLBACK is tried and Failed returned.
  auto finish = [this](BindResult result) {
    if (!exec(result == BindResult::Bound ? "COMMIT" : "ROLLBACK")) {
      exec("ROLLBACK");
      return BindResult::Failed;
    }
    return result;
  };
  bool conflict = false;
  bool readOk = false;
  {
    // Reads the bindings of both the key's owner and the requester; the result is the same when
    // the two ids are equal.
    Statement s(db_, "SELECT descriptor_hash FROM key_bindings "
                     "WHERE fingerprint = ? AND key_id = ? AND user_id IN (?, ?)");
    s.bind(1, fingerprint).bind(2, keyId).bind(3, ownerId).bind(4, requesterId);
    while (s.step()) conflict |= s.blob(0) != hash;
    // Read after the loop, so a step error is told apart from reaching the last row.
    readOk = s.ok();
  }
  if (!readOk) return finish(BindResult::Failed);
  if (conflict) return finish(BindResult::Conflict);
  Statement insert(db_, "INSERT OR IGNORE INTO key_bindings(fingerprint, key_id, user_id, "
                        "descriptor_hash) VALUES(?, ?, ?, ?)");
  // The new row is stored under the requester; OR IGNORE keeps a matching row the requester
  // already has.
  if (!insert.bind(1, fingerprint).bind(2, keyId).bind(3, requesterId).bind(4, descriptorHash).run()) {
    return finish(BindResult::Failed);
  }
  return finish(BindResult::Bound);
}

std::optional<std::int64_t> Store::addAlert(std::int64_t userId, const std::string& body,
                                            std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO alerts(user_id, body, created) VALUES(?, ?, ?)");
  if (!s.bind(1, userId).bind(2, body).bind(3, now).run()) return std::nullopt;
  // The new id is read while the lock is still held, so no other insert on this connection can
  // come first.
  return sqlite3_last_insert_rowid(db_);
}

bool Store::removeAlert(std::int64_t userId, std::int64_t alertId) {
  std::lock_guard lock(mutex_);
  // Requiring active = 1 makes a second removal report false, and the user_id test stops a user
  // from removing another user's alert.
  Statement s(db_, "UPDATE alerts SET active = 0 WHERE user_id = ? AND id = ? AND active = 1");
  return s.bind(1, userId).bind(2, alertId).run() && sqlite3_changes(db_) == 1;
}

std::vector<std::pair<std::int64_t, std::string>> Store::activeAlerts(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, std::string>> out;
  Statement s(db_, "SELECT id, body FROM alerts WHERE user_id = ? AND active = 1 ORDER BY id");
  s.bind(1, userId);
  while (s.step()) out.emplace_back(s.int64(0), s.text(1));
  return out;
}

// link_id is unique, so reusing a link id fails and gives false.
bool Store::addShare(std::int64_t userId, const ShareRecord& r) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO shares(link_id, user_id, device_id, service_name, cloud_username, "
                   "path, to_user, expiry, created) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, r.linkId).bind(2, userId).bind(3, r.deviceId).bind(4, r.serviceName);
  s.bind(5, r.cloudUsername).bind(6, r.path).bind(7, r.toUser).bind(8, r.expiry).bind(9, r.created);
  return s.run();
}

std::vector<ShareRecord> Store::shares(std::int64_t userId, std::size_t limit) {
  std::lock_guard lock(mutex_);
  std::vector<ShareRecord> out;
  // Newest first with no re-sort, unlike audit; a limit of 0 again becomes -1, meaning all rows.
  Statement s(db_, "SELECT link_id, device_id, service_name, cloud_username, path, to_user, "
                   "expiry, created FROM shares WHERE user_id = ? ORDER BY id DESC LIMIT ?");
  s.bind(1, userId).bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
  while (s.step()) {
    out.push_back(ShareRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5),
                              s.text(6), s.int64(7)});
  }
  return out;
}

std::optional<std::pair<ShareRecord, std::string>> Store::shareByLink(const std::string& linkId) {
  std::lock_guard lock(mutex_);
  // The inner join drops a share whose user row is absent, so such a link is not found.
  Statement s(db_, "SELECT s.link_id, s.device_id, s.service_name, s.cloud_username, s.path, "
                   "s.to_user, s.expiry, s.created, u.email FROM shares s "
                   "JOIN users u ON u.id = s.user_id WHERE s.link_id = ?");
  s.bind(1, linkId);
  if (!s.step()) return std::nullopt;
  return std::pair{ShareRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5),
                               s.text(6), s.int64(7)},
                   s.text(8)};
}

}  // namespace qx::devserver
