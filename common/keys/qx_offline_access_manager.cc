/*
 * Keeps the offline-access state as text variables in the shared credential record: a mode flag,
 * an expiry date, a remaining access count and the time offline mode began. status() asks the
 * network, moves the record online or offline, and then rules on expiry and key validity. Every
 * transition rewrites the record through updateRecord under its lock and re-checks the flag there,
 * because other processes share the record. Each reader sees either the whole transition or none
 * of it.
 */
#include "common/keys/qx_offline_access_manager.h"

#include <string>

#include "common/runtime/clock.h"
#include "common/server/credentials_manager.h"
#include "common/server/qx_network_access_manager.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/log.h"

namespace qx {
namespace {

using Record = CredentialsManager::Record;

// Every setting lives under the credential manager's variable prefix.
std::string variable(const char* name) { return std::string(CredentialsManager::kVariablePrefix) + name; }

// The whole text must be a number: "12x" gives nullopt, and so does an out-of-range text, which
// makes stoll throw.
std::optional<long long> number(const Record& record, const char* name) {
  auto it = record.find(variable(name));
  if (it == record.end()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(it->second, &used);
    if (used != it->second.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Clock::WallTime> date(const Record& record, const char* name) {
  auto it = record.find(variable(name));
  if (it == record.end()) return std::nullopt;
  return CredentialsManager::parseDate(it->second);
}

void setNumber(Record& record, const char* name, long long value) { record[variable(name)] = std::to_string(value); }

void setDate(Record& record, const char* name, Clock::WallTime value) {
  record[variable(name)] = CredentialsManager::formatDate(value);
}

// The flag: absent, false or true.
std::optional<bool> flag(const Record& record) {
  auto value = number(record, QXOfflineAccessManager::kOfflineModeFlag);
  if (!value) return std::nullopt;
  return *value != 0;
}

// A missing record reads as empty, which makes keyIsValidForReading false and so counts as locked.
Record readRecord() { return CredentialsManager::readRecord().value_or(Record{}); }

// One change of several settings at once, under the record's lock, so no reader sees half a
// transition; `change` returns false to leave the record as it is.
void updateIf(const std::function<bool(Record&)>& change) {
  if (!CredentialsManager::updateRecord(change)) {
    Log::write(Log::Level::Error, "Offline access: the credential record could not be updated");
  }
}

void update(const std::function<void(Record&)>& change) {
  updateIf([&](Record& record) {
    change(record);
    return true;
  });
}

// Setting the expiry to the clock's epoch and the count to 0 makes keyIsValidForReading false at
// once; the timestamp starts the timeout clock.
void lockOffline(Record& record, Clock::WallTime now) {
  setNumber(record, QXOfflineAccessManager::kOfflineModeFlag, 1);
  setDate(record, QXOfflineAccessManager::kCacheKeyExpiry, Clock::WallTime{});
  setNumber(record, QXOfflineAccessManager::kCacheKeyCount, 0);
  setDate(record, QXOfflineAccessManager::kOfflineModeTimestamp, now);
}

}  // namespace

// Created on first use under a static mutex; every later caller shares the same instance.
std::shared_ptr<QXOfflineAccessManager> QXOfflineAccessManager::defaultManager() {
  static std::mutex mutex;
  static std::shared_ptr<QXOfflineAccessManager> manager;
  std::lock_guard<std::mutex> lock(mutex);
  if (!manager) manager = std::make_shared<QXOfflineAccessManager>();
  return manager;
}

QXOfflineAccessManager::QXOfflineAccessManager(Options options)
    : isOnlineSource_(std::move(options.isOnline)), reportAuditTrail_(std::move(options.reportAuditTrail)) {
  // Defaults apply when the caller supplies no hook, so the options can override either one
  // independently.
  if (!isOnlineSource_) isOnlineSource_ = [] { return QXNetworkAccessManager::isOnline(); };
  if (!reportAuditTrail_) reportAuditTrail_ = [] { QXOfflineAuditTrailReporter::defaultReporter()->reportNow(); };
}

void QXOfflineAccessManager::setReportAuditTrail(std::function<void()> report) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  reportAuditTrail_ = std::move(report);
}

// online_ holds 1 or 0 once asked; a negative value means the network has never been asked.
void QXOfflineAccessManager::updateCache() { online_.store(isOnlineSource_() ? 1 : 0); }

// Timeout is checked before key validity, so an expired offline period reports kOfflineExpired
// even while accesses remain.
int QXOfflineAccessManager::status() {
  // Deciding "offline" before the network was ever asked would lock the cache for nothing.
  if (online_.load() < 0) updateCache();
  if (isOnline()) {
    switchToOnlineState();
    return kOnline;
  }
  switchToOfflineState();
  if (isOfflineAccessTimeout()) return kOfflineExpired;
  return keyIsValidForReading() ? kOfflineUnlocked : kOfflineLocked;
}

void QXOfflineAccessManager::registerAccess() {
  CredentialsManager::updateRecord([](Record& record) {
    // Accesses are counted only in offline mode. An absent count becomes -1, which
    // keyIsValidForReading treats as exhausted.
    if (flag(record) != true) return false;
    setNumber(record, kCacheKeyCount, number(record, kCacheKeyCount).value_or(0) - 1);
    return true;
  });
}

void QXOfflineAccessManager::resetAccess() { setOfflineAccessUnlocked(); }

void QXOfflineAccessManager::setOfflineCacheLifetimeInSecs(long long seconds) {
  CredentialsManager::setNumberValue(seconds, kCacheLifetime);
}

long long QXOfflineAccessManager::getOfflineCacheLifetimeInSecs() {
  // With no stored lifetime, kDefaultCacheLifetime is used.
  return CredentialsManager::getNumberForKey(kCacheLifetime).value_or(kDefaultCacheLifetime);
}

void QXOfflineAccessManager::setEncryptionKey(const std::optional<Bytes>& key, const std::string&,
                                              QXFileKeyDatabase&) {
  // Storing a key also resets the limits to the unlimited window and count; an empty or absent key
  // clears the stored key instead.
  const auto now = Clock::now();
  update([&](Record& record) {
    setDate(record, kCacheKeyExpiry, now + kUnlimitedWindow);
    setNumber(record, kCacheKeyCount, kUnlimitedAccessCount);
  });
  if (key && !key->empty()) {
    CredentialsManager::setKeyCacheEncryptionKey(*key);
  } else {
    CredentialsManager::clearKeyCacheEncryptionKey();
  }
}

std::optional<Bytes> QXOfflineAccessManager::getReadingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) {
  // Reading is gated by the limits, while writing below always gets the stored key.
  if (!keyIsValidForReading()) return std::nullopt;
  return CredentialsManager::getKeyCacheEncryptionKey();
}

std::optional<Bytes> QXOfflineAccessManager::getWritingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) {
  return CredentialsManager::getKeyCacheEncryptionKey();
}

bool QXOfflineAccessManager::shouldCache() {
  auto lifetime = CredentialsManager::getNumberForKey(kCacheLifetime);
  // No stored lifetime allows caching; a stored 0 or a negative value forbids it.
  return !lifetime || *lifetime > 0;
}

bool QXOfflineAccessManager::keyIsValidForReading() {
  const Record record = readRecord();
  if (record.find(CredentialsManager::kKeyCacheKey) == record.end()) return false;
  const auto expiry = date(record, kCacheKeyExpiry);
  const auto count = number(record, kCacheKeyCount);
  // Stored dates hold whole seconds, so the comparison is made in whole seconds too.
  return expiry && std::chrono::floor<std::chrono::seconds>(Clock::now()) <= *expiry && count && *count > 0;
}

bool QXOfflineAccessManager::isOfflineAccessTimeout() {
  const auto since = date(readRecord(), kOfflineModeTimestamp);
  if (!since) return false;
  // Strictly greater: with a lifetime of 3600, 3600 elapsed seconds is not yet a timeout, but 3601
  // is. Without a timestamp there is never a timeout.
  const auto elapsed = (std::chrono::floor<std::chrono::seconds>(Clock::now()) - *since) / std::chrono::seconds(1);
  return elapsed > getOfflineCacheLifetimeInSecs();
}

void QXOfflineAccessManager::switchToOfflineState() {
  // The flag is tested under the record's lock: another process may have gone offline and been
  // unlocked since any earlier read, and its unlock must not be overwritten.
  const auto now = Clock::now();
  updateIf([&](Record& record) {
    // Already offline: the earlier lock time, and any unlock made since, are kept.
    if (flag(record) == true) return false;
    lockOffline(record, now);
    return true;
  });
}

void QXOfflineAccessManager::switchToOnlineState() {
  // An absent flag means no offline state was ever set up (a front end that stored the cache key
  // without the limits): online access then starts here, as it would at sign-in.
  if (flag(readRecord()) != false) setOnlineAccess();
}

void QXOfflineAccessManager::setOfflineAccessLocked() {
  const auto now = Clock::now();
  update([&](Record& record) { lockOffline(record, now); });
}

void QXOfflineAccessManager::setOfflineAccessUnlocked() {
  const auto now = Clock::now();
  update([&](Record& record) {
    // The unlock window and count replace the current limits, and the timestamp restarts, so the
    // timeout is measured from this unlock.
    setDate(record, kCacheKeyExpiry, now + kUnlockWindow);
    setNumber(record, kCacheKeyCount, kUnlockAccessCount);
    setDate(record, kOfflineModeTimestamp, now);
  });
}

void QXOfflineAccessManager::setOnlineAccess() {
  // The hook is copied under the mutex and called outside it, so a slow report does not block
  // setReportAuditTrail. The report runs even when the record turns out to be online already.
  std::function<void()> report;
  {
    std::lock_guard<std::mutex> lock(reportMutex_);
    report = reportAuditTrail_;
  }
  if (report) report();
  const auto now = Clock::now();
  updateIf([&](Record& record) {
    // Another process may have switched to online access meanwhile; its limits stand.
    if (flag(record) == false) return false;
    setNumber(record, kOfflineModeFlag, 0);
    setDate(record, kCacheKeyExpiry, now + kUnlimitedWindow);
    setNumber(record, kCacheKeyCount, kUnlimitedAccessCount);
    // Removing the timestamp makes isOfflineAccessTimeout false until the next offline switch.
    record.erase(variable(kOfflineModeTimestamp));
    return true;
  });
}

}  // namespace qx
