#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server/password_rules.h"
#include "common/server/quelvix_authenticator.h"
#include "common/server/weak_delegate.h"
#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

// The sign-in window's flow without any widget: which view shows, which fields validate, what
// submitting does and what follows success or failure. The terminal front end and the Qt window
// drive the same object. Runs on the main thread.
class SignInWindowController : public QuelvixAuthenticatorDelegate {
 public:
  static constexpr const char* kBusyStatusDidChange = "BusyStatusDidChange";
  static constexpr const char* kStoreFailedDomain = "Unable to store your credentials.";

  enum class View { Welcome, SignIn, SignUp, Finish, Information };
  enum class Field { SignInEmail, SignInPassword, FirstName, LastName, SignUpEmail, SignUpPassword };

  struct Fields {
    std::string signInEmail;
    std::string signInPassword;
    std::string firstName;
    std::string lastName;
    std::string signUpEmail;
    std::string signUpPassword;
  };

  // What the flow needs from the rest of the application. Every callback arrives on the
  // calling thread.
  struct Services {
    // The user-settings call for `email`; `done` gets nullopt on success.
    std::function<void(const std::string& email, std::function<void(std::optional<Error>)> done)> fetchUserSettings;
    // The password-rules call; `done` gets the reply, or nullopt when the call failed.
    std::function<void(std::function<void(std::optional<nlohmann::json>)> done)> fetchPasswordRules;
    // Creates the key cache for the user, keyed by the typed password.
    std::function<void(const std::string& email, const std::string& password)> initialiseKeyCache;
    // Drops the offline audit log kept for another user.
    std::function<void()> deletePendingAuditLog;
    // Tells the application that the next user-settings event is the sign-in's own.
    std::function<void()> markSignInUserCall;
    std::function<void()> setUpAccount;
    std::function<void()> signOut;
    // A page of the web site, signed in when possible (desktop sign-in).
    std::function<void(const std::string& path)> openWebPath;
    // Any URL in the browser.
    std::function<void(const std::string& url)> openUrl;
    // The consumer and the device name sent with sign-in.
    QuelvixConsumer consumer;
    std::string machineName;
    // Endpoints; null: ServerSettings::defaultSettings().
    const ServerSettings* settings = nullptr;
  };

  // The window.
  class Delegate : public WeakDelegateTarget {
   public:
    virtual ~Delegate() = default;
    virtual void signInWindowShowView(View view) { (void)view; }
    virtual void signInWindowSetProgress(bool running) { (void)running; }
    virtual void signInWindowSetFieldsEnabled(bool enabled) { (void)enabled; }
    virtual void signInWindowFocusPasswordField() {}
    virtual void signInWindowPasswordRulesChanged() {}
    // Shows the alert modally and calls `dismissed` once it is closed.
    virtual void signInWindowShowError(const Error& error, std::function<void()> dismissed) = 0;
    // The finish view's two texts.
    virtual void signInWindowDidFinish(const std::string& title, const std::string& text) {
      (void)title;
      (void)text;
    }
    // After a failure was shown (or, without an error, right away) and the busy state ended.
    virtual void signInWindowDidFail(const std::optional<Error>& error) { (void)error; }
  };

  SignInWindowController(Services services, Delegate* delegate);
  ~SignInWindowController() override;
  SignInWindowController(const SignInWindowController&) = delete;
  SignInWindowController& operator=(const SignInWindowController&) = delete;

  // Shows the first view: information while signed in, else sign-in when an e-mail is stored,
  // else welcome.
  void open();
  void showSignIn();
  void showSignUp();
  View currentView() const { return view_; }

  Fields& fields() { return fields_; }
  const Fields& fields() const { return fields_; }
  // Editing of a field ended: name and e-mail fields validate as the user types from now on.
  void didEndEditing(Field field);
  bool validatesAsYouType(Field field) const;
  bool isFieldValid(Field field) const;
  bool canSignIn() const;
  bool canSignUp() const;

  // False when the fields do not allow it (a refused sign-up makes every sign-up field validate
  // as the user types) or an exchange is already running.
  bool submitSignIn();
  bool submitSignUp();
  bool isBusy() const { return busy_; }
  bool fieldsEnabled() const { return fieldsEnabled_; }

  const PasswordRules& passwordRules() const { return rules_; }
  bool isFetchingPasswordRules() const { return rulesRequested_; }
  std::vector<PasswordRules::Line> passwordRuleLines() const;

  void openDashboard();
  void openForgotPassword();
  void openTermsOfUse();
  void openPrivacyPolicy();

  // The window closes: the exchange in flight is dropped.
  void close();

  // The server's error number in an HTTP error body {"errors":[{"code":N,...}]}.
  static std::optional<long> serverErrorNumber(const Error& error);

  void quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator& authenticator,
                                               const QuelvixToken& token) override;
  void quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator& authenticator,
                                            const std::optional<Error>& error) override;

 private:
  void showView(View view);
  void setBusy(bool busy);
  void setFieldsEnabled(bool enabled);
  void begin(bool signUp);
  void fetchRulesIfNeeded();
  void userSettingsDone(const std::optional<Error>& error);
  void fail(const std::optional<Error>& error);
  void forgetPasswords();
  std::string webUrl(const std::string& path) const;

  Services services_;
  WeakDelegate<Delegate> delegate_;
  View view_ = View::Welcome;
  Fields fields_;
  bool nameValidates_[3] = {false, false, false};  // first name, last name, sign-up e-mail
  bool busy_ = false;
  bool fieldsEnabled_ = true;
  bool signingUp_ = false;
  std::string submittedEmail_;
  std::string submittedPassword_;
  PasswordRules rules_;
  bool rulesRequested_ = false;
  bool rulesRetried_ = false;
  std::unique_ptr<QuelvixAuthenticator> authenticator_;
  // Callbacks from services check this before touching the controller.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qx
