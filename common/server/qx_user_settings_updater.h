#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/runtime/run_loop.h"
#include "common/runtime/timer_handle.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/server/quelvix_user_data_request_delegate.h"

namespace qx {

// Repeats the user-settings call every hour on the run loop of the thread that started it
// (the main thread in the application). Single-threaded: start, stop and destroy it there.
class QXUserSettingsUpdater : public QuelvixUserDataRequestDelegate {
 public:
  static constexpr std::chrono::seconds kUpdateInterval{3600};

  // Receives the error of a failed update, to recognise a blocked device
  // (QXDeviceBlocking::blockIfNecessary). Installed at start-up; unset, nothing is checked.
  static void setDeviceBlockCheck(std::function<bool(const Error&)> check);

  QXUserSettingsUpdater() = default;
  ~QXUserSettingsUpdater() override;
  QXUserSettingsUpdater(const QXUserSettingsUpdater&) = delete;
  QXUserSettingsUpdater& operator=(const QXUserSettingsUpdater&) = delete;

  // Schedules the hourly update on this thread's loop and, with `updateNow`, one update as
  // soon as the loop runs. Restarting replaces the previous schedule. Returns true.
  bool startPeriodicUpdatesForUser(const std::string& email, bool updateNow);
  // Stops the timer and cancels the call in flight. Returns true.
  bool stopPeriodicUpdates();
  // One update for the stored e-mail (else the one given at start).
  void updateUserSettings();

  void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest& request,
                                                const nlohmann::json& data) override;
  void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest& request,
                                              const Error& error) override;

 private:
  std::string email_;
  TimerHandle timer_;
  std::unique_ptr<QuelvixUserDataRequest> request_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qx
