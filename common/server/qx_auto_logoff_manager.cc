/*
 * Keeps the idle-time lock in the credential record: registerAccess and resetAccess write the
 * last-access stamp, and status() compares whole-second now with the later of that stamp and the
 * idle source's last activity. Once status() finds the timeout passed, it sets the expired flag,
 * and later accesses leave that flag alone, so only resetAccess clears it. Writes of the stamp are
 * limited to one per second per secret store; a mutex guards only the in-memory idle source and
 * that cache, never the record reads or writes.
 */
#include "common/server/qx_auto_logoff_manager.h"

#include <chrono>

#include "common/server/credentials_manager.h"

namespace qx {
namespace {

long long toSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds on both sides: the record keeps whole seconds, so comparing the exact current
// time with a truncated stamp would lock up to a second early.
long long nowSeconds() { return toSeconds(Clock::now()); }

}  // namespace

QXAutoLogoffManager& QXAutoLogoffManager::defaultManager() {
  // Created once and never deleted, so the singleton stays usable by calls that come during
  // process exit.
  static QXAutoLogoffManager* manager = new QXAutoLogoffManager();
  return *manager;
}

// Example with timeout 300 and stamp at second 1000: at 1300 the difference is 300 and status is
// 0, at 1301 it is 301 and the lock sets in; a timeout below 1 or no stamp at all gives 0.
int QXAutoLogoffManager::status() {
  const long long timeout = getTimeoutInSecs();
  if (timeout < 1) return 0;
  auto stamp = CredentialsManager::getDateForKey(kTimestampSetting);
  if (!stamp) return 0;
  long long last = toSeconds(*stamp);
  std::shared_ptr<QXIdleTimeSource> source;
  {
    // The source is copied under the mutex and called outside it, so a concurrent
    // setIdleTimeSource cannot destroy it mid-call and lastUserActivity never runs with mutex_
    // held.
    std::lock_guard<std::mutex> lock(mutex_);
    source = idleSource_;
  }
  if (source) {
    if (auto activity = source->lastUserActivity()) last = std::max(last, toSeconds(*activity));
  }
  // The expired flag keeps the result at 1 even after a fresh access has moved the stamp back
  // within the timeout.
  if (nowSeconds() - last > timeout || getExpired()) {
    // Writes the flag only on the first detection, so repeated evaluations do not rewrite the
    // record.
    if (!getExpired()) setExpired(true);
    return 1;
  }
  return 0;
}

void QXAutoLogoffManager::resetAccess() {
  // Clearing the flag and forcing a stamp together restart the idle time, even within the same
  // second as an earlier stamp.
  setExpired(false);
  stamp(true);
}

void QXAutoLogoffManager::setExpired(bool expired) {
  CredentialsManager::setStringValue(expired ? "true" : "false", kExpiredSetting);
}

bool QXAutoLogoffManager::getExpired() {
  return CredentialsManager::getStringForKey(kExpiredSetting) == "true";
}

void QXAutoLogoffManager::registerAccess() { stamp(false); }

// The cache check runs under the mutex, the record write outside it, and the cache is only updated
// after a successful write, so a failed write is retried by the next access.
void QXAutoLogoffManager::stamp(bool force) {
  const Clock::WallTime now = Clock::now();
  const long long second = toSeconds(now);
  const SecretStore* store = CredentialsManager::secretStore().get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed on the store pointer too, so a newly installed secret store always gets its own first
    // stamp.
    if (!force && stampedStore_ == store && stampedSecond_ == second) return;
  }
  if (!CredentialsManager::setDateValue(now, kTimestampSetting)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stampedStore_ = store;
  stampedSecond_ = second;
}

void QXAutoLogoffManager::setTimeout(long long seconds) {
  CredentialsManager::setNumberValue(seconds, kTimeoutSetting);
}

long long QXAutoLogoffManager::getTimeoutInSecs() {
  // An absent setting reads as 0, which status() treats as no idle lock.
  return CredentialsManager::getNumberForKey(kTimeoutSetting).value_or(0);
}

// Plural branches truncate: 90 gives 90/60 = 1, so "1 minutes"; 5400 gives "1 hours". Zero and
// negatives fall into the seconds branch, e.g. 0 gives "0 seconds".
std::string QXAutoLogoffManager::timeIntervalInReadableFormat(long long seconds) {
  if (seconds == 1) return "1 second";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  if (seconds == 60) return "1 minute";
  if (seconds < 3600) return std::to_string(seconds / 60) + " minutes";
  if (seconds == 3600) return "1 hour";
  return std::to_string(seconds / 3600) + " hours";
}

// A null source leaves file accesses and key lookups as the only activity status() counts.
void QXAutoLogoffManager::setIdleTimeSource(std::shared_ptr<QXIdleTimeSource> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  idleSource_ = std::move(source);
}

}  // namespace qx
