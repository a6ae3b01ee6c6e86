#include "common/server/qx_user_settings_updater.h"

#include <mutex>

#include "common/server/credentials_manager.h"
#include "common/util/log.h"

namespace qx {
namespace {

std::mutex& checkMutex() {
  static std::mutex m;
  return m;
}

std::function<bool(const Error&)>& deviceBlockCheck() {
  static std::function<bool(const Error&)> check;
  return check;
}

}  // namespace

void QXUserSettingsUpdater::setDeviceBlockCheck(std::function<bool(const Error&)> check) {
  std::lock_guard<std::mutex> lock(checkMutex());
  deviceBlockCheck() = std::move(check);
}

QXUserSettingsUpdater::~QXUserSettingsUpdater() {
  stopPeriodicUpdates();
}

bool QXUserSettingsUpdater::startPeriodicUpdatesForUser(const std::string& email, bool updateNow) {
  email_ = email;
  timer_.invalidate();
  const RunLoop loop = RunLoop::current();
  std::weak_ptr<char> alive = alive_;
  // The immediate update goes through the loop too, so it never runs inside the caller and
  // the request is only ever touched on this one thread.
  if (updateNow) {
    loop.post([this, alive] {
      if (!alive.expired()) updateUserSettings();
    });
  }
  timer_ = loop.addTimer(kUpdateInterval, true, [this, alive] {
    if (!alive.expired()) updateUserSettings();
  });
  return true;
}

bool QXUserSettingsUpdater::stopPeriodicUpdates() {
  timer_.invalidate();
  if (request_) {
    request_->cancel();
    request_.reset();
  }
  return true;
}

void QXUserSettingsUpdater::updateUserSettings() {
  Log::write("Periodic settings update triggered.");
  const std::string email = CredentialsManager::getEmail().value_or(email_);
  // A new request each time; the previous one is idle by now or is cancelled here.
  request_ = std::make_unique<QuelvixUserDataRequest>();
  request_->setupDefaultRequestWithDelegate(this);
  request_->executeDataRequestWithUser(email);
}

void QXUserSettingsUpdater::quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest&,
                                                                     const nlohmann::json&) {
  Log::write("Periodic settings update succeeded.");
}

void QXUserSettingsUpdater::quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest&,
                                                                   const Error& error) {
  Log::write("Periodic settings update failed.");
  std::function<bool(const Error&)> check;
  {
    std::lock_guard<std::mutex> lock(checkMutex());
    check = deviceBlockCheck();
  }
  if (check) check(error);
}

}  // namespace qx
