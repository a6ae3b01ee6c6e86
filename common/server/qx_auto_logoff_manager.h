#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/runtime/clock.h"
#include "common/server/qx_idle_time_source.h"

namespace qx {

class SecretStore;

// Idle-time lock: locked once the user has been idle for longer than the server-set
// "auto_logoff_timeout", until the password is typed. State lives in the credential record
// ("auto_logoff_timeout", "auto_logoff_timestamp", "auto_logoff_expired"), so it survives
// restarts, is shared with one-shot commands and goes with sign-out.
class QXAutoLogoffManager {
 public:
  static constexpr const char* kTimeoutSetting = "auto_logoff_timeout";
  static constexpr const char* kTimestampSetting = "auto_logoff_timestamp";
  static constexpr const char* kExpiredSetting = "auto_logoff_expired";

  static QXAutoLogoffManager& defaultManager();

  // 1 when the idle time is exceeded now or was before without an unlock since; else 0.
  // Records the expiry.
  int status();
  void updateCache() {}
  // Unlocked by the password: not expired, last access now.
  void resetAccess();
  void setExpired(bool expired);
  bool getExpired();
  // An access by the user: the last-access time becomes now. An expired state stays expired.
  void registerAccess();
  void setTimeout(long long seconds);
  // 0 when absent.
  long long getTimeoutInSecs();

  // "1 second", "%d seconds", "1 minute", "%d minutes", "1 hour", "%d hours" (truncated).
  static std::string timeIntervalInReadableFormat(long long seconds);

  // The front end's record of user activity (null: file accesses and key lookups only).
  void setIdleTimeSource(std::shared_ptr<QXIdleTimeSource> source);

 private:
  QXAutoLogoffManager() = default;
  void stamp(bool force);

  std::mutex mutex_;
  std::shared_ptr<QXIdleTimeSource> idleSource_;
  // The last time stamp written, per store: an access every few milliseconds (file reads
  // through the view) rewrites the record at most once per second, the stored precision.
  const SecretStore* stampedStore_ = nullptr;
  std::optional<long long> stampedSecond_;
};

}  // namespace qx
