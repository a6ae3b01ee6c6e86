/*
 * Builds the sign-in controller's standard services. Each fetch hook creates a call object that
 * owns itself, runs one server request and reports once. The browser hooks hand paths and URLs to
 * the desktop login manager. A call holds a shared pointer to itself from start() until finish(),
 * so the lambda that created it can return at once. finish() takes the completion out before
 * calling it and posts the last reference to the run loop, which destroys the call, and with it
 * the request, on a later turn.
 */
#include "common/server/sign_in_window_controller_services.h"

#include <memory>
#include <set>

#include "common/platform/device_identity.h"
#include "common/runtime/run_loop.h"
#include "common/server/desktop_login_manager.h"
#include "common/server/quelvix_password_strength_request.h"
#include "common/server/quelvix_user_data_request.h"

namespace qx {
namespace {

// One call in flight: owns its request and answers once, then lets itself go.
class UserSettingsCall : public QuelvixUserDataRequestDelegate {
 public:
  explicit UserSettingsCall(std::function<void(std::optional<Error>)> done) : done_(std::move(done)) {}
  void start(const std::string& email, std::shared_ptr<UserSettingsCall> self) {
    self_ = std::move(self);
    request_.setupDefaultRequestWithDelegate(this);
    // A request that cannot start is reported at once, with code -1, before start() returns, so
    // the caller's callback may run synchronously.
    if (!request_.executeDataRequestWithUser(email)) finish(Error::make(kQuelvixErrorDomain, -1, "No e-mail to ask for."));
  }
  void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest&, const nlohmann::json&) override {
    finish(std::nullopt);
  }
  void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest&, const Error& error) override {
    finish(error);
  }

 private:
  void finish(std::optional<Error> error) {
    // Moving the callback out leaves done_ empty, so a later finish() only posts an empty release
    // and reports nothing more.
    auto done = std::move(done_);
    // The request is still on the stack; release it once its call has returned.
    RunLoop::current().post([self = std::move(self_)] {});
    if (done) done(std::move(error));
  }
  QuelvixUserDataRequest request_;
  std::function<void(std::optional<Error>)> done_;
  std::shared_ptr<UserSettingsCall> self_;
};

class PasswordRulesCall : public QuelvixPasswordStrengthRequestDelegate {
 public:
  explicit PasswordRulesCall(std::function<void(std::optional<nlohmann::json>)> done) : done_(std::move(done)) {}
  void start(std::shared_ptr<PasswordRulesCall> self) {
    self_ = std::move(self);
    request_.setupDefaultRequestWithDelegate(this);
    // A request that cannot start is reported like a failed one: no rules.
    if (!request_.executeDataRequest()) finish(std::nullopt);
  }
  void quelvixPasswordStrengthRequestDidSucceedWithData(QuelvixPasswordStrengthRequest&,
                                                        const nlohmann::json& data) override {
    finish(data);
  }
  void quelvixPasswordStrengthRequestDidFailWithError(QuelvixPasswordStrengthRequest&, const Error&) override {
    // The error is dropped; the caller only learns that no rules arrived.
    finish(std::nullopt);
  }

 private:
  void finish(std::optional<nlohmann::json> reply) {
    auto done = std::move(done_);
    RunLoop::current().post([self = std::move(self_)] {});
    if (done) done(std::move(reply));
  }
  QuelvixPasswordStrengthRequest request_;
  std::function<void(std::optional<nlohmann::json>)> done_;
  std::shared_ptr<PasswordRulesCall> self_;
};

}  // namespace

SignInWindowController::Services SignInWindowControllerServices::standard() {
  // Hooks not set here keep their default, empty value.
  SignInWindowController::Services s;
  s.fetchUserSettings = [](const std::string& email, std::function<void(std::optional<Error>)> done) {
    auto call = std::make_shared<UserSettingsCall>(std::move(done));
    call->start(email, call);
  };
  s.fetchPasswordRules = [](std::function<void(std::optional<nlohmann::json>)> done) {
    auto call = std::make_shared<PasswordRulesCall>(std::move(done));
    call->start(call);
  };
  s.openWebPath = [](const std::string& path) { DesktopLoginManager::defaultManager().openURL(path); };
  s.openUrl = [](const std::string& url) { DesktopLoginManager::openWithDesktop(url); };
  s.consumer = QuelvixConsumer::builtInConsumer();
  s.machineName = DeviceIdentity::machineName();
  return s;
}

}  // namespace qx
