#include "common/server/credentials_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/platform/secret_store.h"
#include "common/util/base64.h"
#include "common/util/log.h"
#include "common/util/paths.h"
#include "common/util/preferences.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

// Process-wide state behind every CredentialsManager call; `store` and `lockPath` are set
// together, either on first use or by setSecretStore.
struct State {
  // Recursive because reduceTo holds it while forgetPublicKey calls preferences(), which locks it
  // again.
  std::recursive_mutex mutex;
  std::shared_ptr<SecretStore> store;
  // An empty path means no file lock and no shared generation.
  std::string lockPath;
  Preferences* preferences = nullptr;
  std::atomic<std::uint64_t> changes{0};  // raised after every change made in this process
};

State& state() {
  static State* s = new State;  // used by other singletons until the process ends
  return *s;
}

// The caller must hold s.mutex. The default store is opened only on first use; a store set by
// setSecretStore is returned as it is, and its lock path is left untouched.
std::shared_ptr<SecretStore> storeLocked(State& s) {
  if (!s.store) {
    s.store = SecretStore::openDefault();
    s.lockPath = SecretStore::privateFolder() + "/record.lock";
    Log::write(Log::Level::Info, "Credentials are kept in the %s", s.store->description().c_str());
  }
  return s.store;
}

// Falls back to Preferences::standard() until setPreferences is given a non-null object.
Preferences& preferences() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.preferences != nullptr ? *s.preferences : Preferences::standard();
}

// The shared generation: 8 bytes (host order) at the start of the record lock file.
std::optional<std::uint64_t> readSharedGeneration(int fd) {
  std::uint64_t value = 0;
  const ssize_t n = ::pread(fd, &value, sizeof value, 0);
  // pread at offset 0 leaves the file offset alone. An empty file gives 0, a read of 1 to 7 bytes
  // or an error gives nullopt, and a full read gives the stored value.
  if (n == 0) return 0;  // never raised
  if (n != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

// Serialises record changes between processes (the application and one-shot commands). Every
// holder may have changed the record, so leaving raises the generations that readers compare.
class ProcessLock {
 public:
  // If any step here fails (empty path, folder or file not made), fd_ stays -1: the body then runs
  // without the file lock, and no shared counter is raised.
  explicit ProcessLock(const std::string& path) {
    if (path.empty()) return;
    const auto folder = std::filesystem::path(path).parent_path().string();
    if (!Paths::ensureDirectory(folder, 0700)) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Retries only when a signal interrupts the wait.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ProcessLock() {
    // The local counter rises even without a lock file, so readers in this process still see a new
    // generation.
    state().changes.fetch_add(1);
    if (fd_ < 0) return;
    // The counter is read and rewritten while the flock is still held, and close releases the
    // lock. For example, a file holding 5 gets 6, and an empty or short file restarts at 1.
    const std::uint64_t next = readSharedGeneration(fd_).value_or(0) + 1;
    if (::pwrite(fd_, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) {
      Log::write(Log::Level::Warning, "Cannot raise the credential record generation: %s", std::strerror(errno));
    }
    ::close(fd_);
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  int fd_ = -1;
};

std::string encodeRecord(const CredentialsManager::Record& record) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : record) doc[k] = v;
  return doc.dump();  // keys sorted: the same record always gives the same text
}

// Any non-string value rejects the whole text: {"a":"x","b":1} gives nullopt, which load reports
// as Damaged.
std::optional<CredentialsManager::Record> decodeRecord(const std::string& text) {
  auto doc = JsonText::parseOrDiscarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CredentialsManager::Record record;
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) return std::nullopt;
    record[k] = v.get<std::string>();
  }
  return record;
}

enum class Loaded { Present, Absent, Damaged, Failed };

// Clears `*record` first, so every outcome but Present leaves it empty; only Failed fills `error`.
Loaded load(SecretStore& store, CredentialsManager::Record* record, Error* error) {
  record->clear();
  SecretLookup lookup = store.find(CredentialsManager::kService, CredentialsManager::kAccount);
  switch (lookup.status) {
    case SecretLookup::Status::NotFound:
      return Loaded::Absent;
    case SecretLookup::Status::Failed:
      Log::write(Log::Level::Error, "Cannot read the credential record: %s", lookup.error.description().c_str());
      if (error) *error = lookup.error;
      return Loaded::Failed;
    case SecretLookup::Status::Found:
      break;
  }
  auto decoded = decodeRecord(lookup.secret);
  if (!decoded) {
    // Only the size is logged, never the text, because the text holds secrets.
    Log::write(Log::Level::Error, "The credential record is damaged (%zu bytes)", lookup.secret.size());
    return Loaded::Damaged;
  }
  *record = std::move(*decoded);
  return Loaded::Present;
}

// Writes, then reads the item back. A missing read-back, or one that differs from the written
// text, counts as a failure with a generic error that carries no secret.
bool writeVerified(SecretStore& store, const CredentialsManager::Record& record, Error* error) {
  const std::string text = encodeRecord(record);
  Error storeError;
  if (!store.store(CredentialsManager::kService, CredentialsManager::kAccount, text, &storeError)) {
    Log::write(Log::Level::Error, "Cannot write the credential record: %s", storeError.description().c_str());
    if (error) *error = storeError;
    return false;
  }
  SecretLookup back = store.find(CredentialsManager::kService, CredentialsManager::kAccount);
  if (back.status != SecretLookup::Status::Found || back.secret != text) {
    Log::write(Log::Level::Error, "The credential record read back differs from what was written");
    if (error) *error = Error::make(kQuelvixErrorDomain, -1, "The credential record could not be verified.");
    return false;
  }
  return true;
}

// A failed store, a damaged record and a missing key all give nullopt here.
std::optional<std::string> valueFor(const std::string& key) {
  auto record = CredentialsManager::readRecord();
  if (!record) return std::nullopt;
  auto it = record->find(key);
  if (it == record->end()) return std::nullopt;
  return it->second;
}

// One updateRecord call, so both locks are taken and released inside. Every setting also writes
// the version key, so a record changed here always passes migrateKeyChain's version check.
bool setOrErase(const std::string& key, const std::optional<std::string>& value) {
  return CredentialsManager::updateRecord([&](CredentialsManager::Record& r) {
    if (value) {
      r[key] = *value;
    } else {
      r.erase(key);
    }
    r[CredentialsManager::kVersionKey] = CredentialsManager::kVersion;
    return true;
  });
}

// %x follows the locale, so this text is only for display. strftime returns 0 when the text does
// not fit, which gives an empty string.
std::string shortLocalTimestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%x %H:%M", &tm);
  return std::string(buf, n);
}

// Both removals go out in one flush, whose result is the return value.
bool forgetPublicKey() {
  Preferences& prefs = preferences();
  prefs.remove(CredentialsManager::kPublicKeyPreference);
  prefs.remove(CredentialsManager::kPublicKeyIdPreference);
  return prefs.flush();
}

// Keeps only `keep` of the record; unlike other changes this goes ahead when the record cannot
// be read, because signing out must drop the token whatever state the store is in.
bool reduceTo(std::initializer_list<const char*> keep) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto store = storeLocked(s);
  ProcessLock processLock(s.lockPath);
  CredentialsManager::Record current;
  // The load result is ignored: on Absent, Damaged or Failed, `current` is empty and only the
  // version is written. Example: {email, token, secret, version} with keep = {email} becomes
  // {email, version}.
  load(*store, &current, nullptr);
  CredentialsManager::Record next;
  for (const char* key : keep) {
    if (auto it = current.find(key); it != current.end()) next[key] = it->second;
  }
  next[CredentialsManager::kVersionKey] = CredentialsManager::kVersion;
  const bool written = writeVerified(*store, next, nullptr);
  const bool forgotten = forgetPublicKey();
  // Both steps run even when the write failed, and either failure makes the call return false.
  return written && forgotten;
}

}  // namespace

// The default lock path is derived only when a store is given, and an explicit lockPath wins.
// Raising the local counter makes values cached under the old store or preferences stale.
void CredentialsManager::setSecretStore(std::shared_ptr<SecretStore> store, std::string lockPath) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.store = std::move(store);
  s.lockPath = lockPath.empty() && s.store ? SecretStore::privateFolder() + "/record.lock" : std::move(lockPath);
  s.changes.fetch_add(1);
}

std::shared_ptr<SecretStore> CredentialsManager::secretStore() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return storeLocked(s);
}

void CredentialsManager::setPreferences(Preferences* prefs) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.preferences = prefs;
  s.changes.fetch_add(1);
}

std::optional<CredentialsManager::Generation> CredentialsManager::recordGeneration() {
  State& s = state();
  std::string lockPath;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Makes sure lockPath has its default before it is copied out of the lock.
    storeLocked(s);
    lockPath = s.lockPath;
  }
  Generation generation;
  // The local counter is atomic, so it is read after the mutex is released.
  generation.local = s.changes.load();
  if (lockPath.empty()) return generation;
  // Opened read-only and without flock, since only the counter is needed, not the record.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No lock file: nobody has changed the record since its folder was made.
    if (errno == ENOENT) return generation;
    return std::nullopt;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  const auto shared = readSharedGeneration(fd);
  ::close(fd);
  // Device and inode come from the same open file as the counter. So a lock file removed and made
  // again compares unequal, even when its counter is back at a value seen before.
  if (!shared || !known) return std::nullopt;
  generation.shared = *shared;
  generation.lockDevice = static_cast<std::uint64_t>(st.st_dev);
  generation.lockInode = static_cast<std::uint64_t>(st.st_ino);
  return generation;
}

std::optional<CredentialsManager::Record> CredentialsManager::readRecord(Error* error) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto store = storeLocked(s);
  Record record;
  // Absent and Damaged both yield an empty record; only a failing store gives nullopt.
  if (load(*store, &record, error) == Loaded::Failed) return std::nullopt;
  return record;
}

bool CredentialsManager::updateRecord(const std::function<bool(Record&)>& change, Error* error) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto store = storeLocked(s);
  ProcessLock processLock(s.lockPath);
  Record record;
  // A damaged record holds nothing usable and is started afresh; a failing store is left alone.
  if (load(*store, &record, error) == Loaded::Failed) return false;
  // When `change` declines, nothing is written, but leaving ProcessLock still raises both
  // generations.
  if (!change(record)) return true;
  return writeVerified(*store, record, error);
}

bool CredentialsManager::setCredentialsWithEmail(const std::string& email, const std::string& token,
                                                 const std::string& secret) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto store = storeLocked(s);
  ProcessLock processLock(s.lockPath);
  // Built without loading the old record, so every other key is dropped; the timestamp is local
  // display text.
  const Record record = {
      {kEmailKey, email},
      {kTokenKey, token},
      {kSecretKey, secret},
      {kTimestampKey, shortLocalTimestamp(std::time(nullptr))},
      {kVersionKey, kVersion},
  };
  return writeVerified(*store, record, nullptr);
}

bool CredentialsManager::setUserDataWithSalt(const std::string& salt, const std::string& publicKey,
                                             const std::string& publicKeyId) {
  // The salt write takes and releases both locks itself; when it fails, the preferences are left
  // untouched.
  if (!setOrErase(kSaltKey, salt)) return false;
  Preferences& prefs = preferences();
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Held while the public key changes, so that leaving it raises the generation again.
  ProcessLock processLock(s.lockPath);
  // The preferences change under the record lock too, so the generation raised on leaving covers
  // the public key.
  prefs.setString(kPublicKeyPreference, publicKey);
  prefs.setString(kPublicKeyIdPreference, publicKeyId);
  if (!prefs.flush()) {
    Log::write(Log::Level::Error, "Cannot save the public key to the preferences");
    return false;
  }
  return true;
}

std::optional<std::string> CredentialsManager::getEmail() { return valueFor(kEmailKey); }
std::optional<std::string> CredentialsManager::getToken() { return valueFor(kTokenKey); }
std::optional<std::string> CredentialsManager::getSecret() { return valueFor(kSecretKey); }
std::optional<std::string> CredentialsManager::getLoginTimestamp() { return valueFor(kTimestampKey); }
std::optional<std::string> CredentialsManager::getEncryptionKeySalt() { return valueFor(kSaltKey); }
std::optional<std::string> CredentialsManager::getPublicKey() {
  return preferences().getString(kPublicKeyPreference);
}
std::optional<std::string> CredentialsManager::getPublicKeyId() {
  return preferences().getString(kPublicKeyIdPreference);
}

std::optional<Bytes> CredentialsManager::getKeyCacheEncryptionKey() {
  auto text = valueFor(kKeyCacheKey);
  if (!text) return std::nullopt;
  // A decode failure is logged without the stored text, and decodeUrl's nullopt is returned.
  auto bytes = Base64::decodeUrl(*text);
  if (!bytes) Log::write(Log::Level::Error, "The stored key-cache key is not base64url text");
  return bytes;
}

bool CredentialsManager::setKeyCacheEncryptionKey(ByteView key) {
  return setOrErase(kKeyCacheKey, Base64::encodeUrl(key));
}

bool CredentialsManager::clearKeyCacheEncryptionKey() { return setOrErase(kKeyCacheKey, std::nullopt); }

std::optional<std::string> CredentialsManager::getStringForKey(const std::string& name) {
  return valueFor(kVariablePrefix + name);
}

bool CredentialsManager::setStringValue(const std::optional<std::string>& value, const std::string& name) {
  return setOrErase(kVariablePrefix + name, value);
}

std::optional<long long> CredentialsManager::getNumberForKey(const std::string& name) {
  auto text = getStringForKey(name);
  if (!text) return std::nullopt;
  long long value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars takes no leading '+', so one is skipped here. Examples: "+42" gives 42 and "-7"
  // gives -7, while "+", "12x" and a value beyond the range of long long give nullopt.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return value;
}

bool CredentialsManager::setNumberValue(std::optional<long long> value, const std::string& name) {
  return setStringValue(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt, name);
}

std::optional<CredentialsManager::Date> CredentialsManager::getDateForKey(const std::string& name) {
  auto text = getStringForKey(name);
  if (!text) return std::nullopt;
  return parseDate(*text);
}

bool CredentialsManager::setDateValue(std::optional<Date> value, const std::string& name) {
  return setStringValue(value ? std::optional<std::string>(formatDate(*value)) : std::nullopt, name);
}

std::string CredentialsManager::formatDate(Date date) {
  // The cast to seconds cuts off sub-second parts, so 1.5 s past a whole second formats as that
  // whole second.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(date));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<CredentialsManager::Date> CredentialsManager::parseDate(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n records how many characters were read, so any text after the Z rejects the input, as does a
  // field that fails to match.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // Only coarse range checks are made; tm_sec up to 60 lets a leap second through to timegm.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, while the text gives the full year and
  // months from 1.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

bool CredentialsManager::clearAccessCredentials() { return reduceTo({kEmailKey}); }

bool CredentialsManager::clearAll() { return reduceTo({}); }

bool CredentialsManager::isLoggedIn() {
  auto record = readRecord();
  if (!record) return false;
  for (const char* key : {kEmailKey, kTokenKey, kSecretKey}) {
    auto it = record->find(key);
    // An empty value counts as missing, and a failed store read gives false.
    if (it == record->end() || it->second.empty()) return false;
  }
  return true;
}

bool CredentialsManager::migrateKeyChain() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto store = storeLocked(s);
  ProcessLock processLock(s.lockPath);

  Record record;
  const Loaded loaded = load(*store, &record, nullptr);
  if (loaded == Loaded::Failed) return false;
  if (loaded == Loaded::Absent) {
    // The legacy items used the record key names as their account names under the same service.
    static const char* const kLegacy[] = {kEmailKey, kTokenKey, kSecretKey, kTimestampKey, kKeyCacheKey};
    std::vector<std::string> found;
    for (const char* account : kLegacy) {
      SecretLookup item = store->find(kService, account);
      if (item.status == SecretLookup::Status::Found) {
        record[account] = item.secret;
        found.emplace_back(account);
      }
    }
    // With no record and no legacy items, there is nothing to migrate.
    if (found.empty()) return true;
    Log::write(Log::Level::Info, "Moving %zu separate credential items into one record", found.size());
    // The record is written before the old items go, so a failed write loses nothing.
    if (!writeVerified(*store, record, nullptr)) return false;
    // Removal errors are ignored, since the record already holds the values.
    for (const auto& account : found) store->remove(kService, account, nullptr);
  }
  // Legacy items never include the version, so a record just built from them is reduced here too.
  // Example: legacy e-mail and token become {email, token}, are written, and are then rewritten as
  // {email, version}. A damaged record loads empty and is written as {version} alone.
  if (record.count(kVersionKey) == 0) {
    Log::write(Log::Level::Info, "Credential record without a version; keeping only the e-mail");
    Record reduced;
    if (auto it = record.find(kEmailKey); it != record.end()) reduced[kEmailKey] = it->second;
    reduced[kVersionKey] = kVersion;
    return writeVerified(*store, reduced, nullptr);
  }
  return true;
}

}  // namespace qx
