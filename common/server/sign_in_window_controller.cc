/*
 * Runs sign-in and sign-up without any widget. Fields and validation state live here, views and
 * alerts go to a weakly held delegate, and each submit creates a QuelvixAuthenticator for the
 * network exchange. Submitting sets busy and disables the fields. Success stores the credentials,
 * runs the optional service hooks and fetches user settings; an authentication or settings failure
 * goes through fail, which shows the alert and clears busy only afterwards. Asynchronous callbacks
 * hold a weak copy of alive_, which the destructor sets to false, so late replies are ignored, and
 * passwords are wiped with OPENSSL_cleanse once they are no longer needed.
 */
#include "common/server/sign_in_window_controller.h"

#include <openssl/crypto.h>

#include <charconv>

#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/email_check.h"
#include "common/server/server_settings.h"
#include "common/util/log.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

// OPENSSL_cleanse overwrites the bytes in a way the optimiser must not remove, before clear drops
// the length.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Maps the three fields that can validate as the user types to their nameValidates_ slot, and
// every other field to -1.
int nameIndex(SignInWindowController::Field field) {
  switch (field) {
    case SignInWindowController::Field::FirstName: return 0;
    case SignInWindowController::Field::LastName: return 1;
    case SignInWindowController::Field::SignUpEmail: return 2;
    default: return -1;
  }
}

}  // namespace

SignInWindowController::SignInWindowController(Services services, Delegate* delegate)
    : services_(std::move(services)), delegate_(delegate) {}

// alive_ is set to false first, so any service callback still queued sees the controller as gone.
SignInWindowController::~SignInWindowController() {
  *alive_ = false;
  if (authenticator_) authenticator_->cancel();
  forgetPasswords();
}

void SignInWindowController::open() {
  if (CredentialsManager::isLoggedIn()) {
    showView(View::Information);
  } else if (auto email = CredentialsManager::getEmail(); email && !email->empty()) {
    showSignIn();
  } else {
    showView(View::Welcome);
  }
}

void SignInWindowController::showSignIn() {
  // An e-mail typed in sign-up wins over the stored one, and the focus moves to the password only
  // when an e-mail was prefilled.
  if (!fields_.signUpEmail.empty()) {
    fields_.signInEmail = fields_.signUpEmail;
  } else if (auto stored = CredentialsManager::getEmail()) {
    fields_.signInEmail = *stored;
  }
  showView(View::SignIn);
  if (!fields_.signInEmail.empty()) {
    if (auto* d = delegate_.get()) d->signInWindowFocusPasswordField();
  }
}

void SignInWindowController::showSignUp() {
  showView(View::SignUp);
  fetchRulesIfNeeded();
}

void SignInWindowController::showView(View view) {
  view_ = view;
  if (auto* d = delegate_.get()) d->signInWindowShowView(view);
}

void SignInWindowController::fetchRulesIfNeeded() {
  // Nothing is done when the rules are known, a request is outstanding, or no fetch service was
  // given; rulesRequested_ keeps requests from being duplicated.
  if (rules_.known() || rulesRequested_ || !services_.fetchPasswordRules) return;
  rulesRequested_ = true;
  std::weak_ptr<bool> alive = alive_;
  services_.fetchPasswordRules([this, alive](std::optional<nlohmann::json> reply) {
    // An expired pointer means the controller is destroyed, and a false value means its destructor
    // has started.
    if (alive.expired() || !*alive.lock()) return;
    rulesRequested_ = false;
    // A missing reply, or one that PasswordRules::fromJson rejects, counts as a failure.
    auto rules = reply ? PasswordRules::fromJson(*reply) : std::nullopt;
    if (rules) {
      rules_ = *rules;
      if (auto* d = delegate_.get()) d->signInWindowPasswordRulesChanged();
      return;
    }
    Log::write(Log::Level::Warning, "Password rules are not available");
    // rulesRetried_ is never cleared, so once the single retry fails, the rules stay unknown for
    // the controller's lifetime.
    if (!rulesRetried_) {  // one retry per window
      rulesRetried_ = true;
      fetchRulesIfNeeded();
    }
  });
}

void SignInWindowController::didEndEditing(Field field) {
  const int i = nameIndex(field);
  if (i >= 0) nameValidates_[i] = true;
}

// The sign-up password always validates live; the others do so only after editing ended or a
// sign-up was refused.
bool SignInWindowController::validatesAsYouType(Field field) const {
  if (field == Field::SignUpPassword) return true;
  const int i = nameIndex(field);
  return i >= 0 && nameValidates_[i];
}

bool SignInWindowController::isFieldValid(Field field) const {
  switch (field) {
    case Field::SignInEmail: return !fields_.signInEmail.empty();
    case Field::SignInPassword: return !fields_.signInPassword.empty();
    case Field::FirstName: return !fields_.firstName.empty();
    case Field::LastName: return !fields_.lastName.empty();
    case Field::SignUpEmail: return !fields_.signUpEmail.empty() && EmailCheck::isValid(fields_.signUpEmail);
    case Field::SignUpPassword: return !fields_.signUpPassword.empty() && rules_.passes(fields_.signUpPassword);
  }
  return false;
}

bool SignInWindowController::canSignIn() const {
  return isFieldValid(Field::SignInEmail) && isFieldValid(Field::SignInPassword);
}

bool SignInWindowController::canSignUp() const {
  for (Field f : {Field::FirstName, Field::LastName, Field::SignUpEmail, Field::SignUpPassword}) {
    if (!isFieldValid(f)) return false;
  }
  return true;
}

std::vector<PasswordRules::Line> SignInWindowController::passwordRuleLines() const {
  return rules_.lines(fields_.signUpPassword);
}

bool SignInWindowController::submitSignIn() {
  // busy_ keeps a second submit from replacing the authenticator in flight.
  if (busy_ || !canSignIn()) return false;
  begin(false);
  return true;
}

bool SignInWindowController::submitSignUp() {
  if (busy_) return false;
  if (!canSignUp()) {
    // A refused sign-up turns on live validation for all three name and e-mail fields, so their
    // errors show at once.
    for (bool& v : nameValidates_) v = true;
    return false;
  }
  begin(true);
  return true;
}

void SignInWindowController::begin(bool signUp) {
  setBusy(true);
  setFieldsEnabled(false);
  if (auto* d = delegate_.get()) d->signInWindowSetProgress(true);
  signingUp_ = signUp;
  // The e-mail and password are copied, so edits made during the exchange don't change what is
  // stored or used for the key cache.
  submittedEmail_ = signUp ? fields_.signUpEmail : fields_.signInEmail;
  submittedPassword_ = signUp ? fields_.signUpPassword : fields_.signInPassword;
  // Names are sent only for sign-up; sign-in passes empty strings.
  authenticator_ = std::make_unique<QuelvixAuthenticator>(
      services_.consumer, signUp ? fields_.firstName : std::string(), signUp ? fields_.lastName : std::string(),
      submittedEmail_, submittedPassword_, services_.machineName);
  authenticator_->setServerSettings(services_.settings);
  authenticator_->setDelegate(this);
  if (signUp) {
    authenticator_->createAccount();
  } else {
    authenticator_->authenticate();
  }
}

void SignInWindowController::quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator& authenticator,
                                                                     const QuelvixToken& token) {
  (void)authenticator;
  // The authenticator is still on the stack; it goes once its call has returned.
  RunLoop::current().post([done = std::shared_ptr<QuelvixAuthenticator>(std::move(authenticator_))] {});

  // When a different user signs in, the previous user's pending audit log is dropped before the
  // stored e-mail is overwritten.
  auto previous = CredentialsManager::getEmail();
  if (previous && *previous != submittedEmail_ && services_.deletePendingAuditLog) {
    services_.deletePendingAuditLog();
  }
  // A storage failure is reported with kStoreFailedDomain and code -1, and the key cache and
  // settings fetch are skipped.
  if (!CredentialsManager::setCredentialsWithEmail(submittedEmail_, token.token(), token.secret())) {
    Log::write(Log::Level::Error, "Failed to store credentials");
    fail(Error::make(kStoreFailedDomain, -1));
    return;
  }
  // It must run before forgetPasswords, because the key cache needs the submitted password.
  if (services_.initialiseKeyCache) services_.initialiseKeyCache(submittedEmail_, submittedPassword_);
  if (services_.markSignInUserCall) services_.markSignInUserCall();
  // Without a settings service, the sign-in completes at once, as if the fetch had succeeded.
  if (!services_.fetchUserSettings) {
    userSettingsDone(std::nullopt);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  services_.fetchUserSettings(submittedEmail_, [this, alive](std::optional<Error> error) {
    if (alive.expired() || !*alive.lock()) return;
    userSettingsDone(error);
  });
}

void SignInWindowController::quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator& authenticator,
                                                                  const std::optional<Error>& error) {
  (void)authenticator;
  // Moving the authenticator into a posted task releases it on a later loop turn, not while its
  // own callback is running.
  RunLoop::current().post([done = std::shared_ptr<QuelvixAuthenticator>(std::move(authenticator_))] {});
  fail(error);
}

void SignInWindowController::userSettingsDone(const std::optional<Error>& error) {
  if (error) {
    // A failed settings fetch calls signOut before the failure is reported.
    if (services_.signOut) services_.signOut();
    fail(error);
    return;
  }
  if (services_.setUpAccount) services_.setUpAccount();
  // Passwords are wiped before the finish view shows; progress, fields and busy are then restored.
  forgetPasswords();
  if (auto* d = delegate_.get()) d->signInWindowSetProgress(false);
  setFieldsEnabled(true);
  setBusy(false);
  showView(View::Finish);
  if (auto* d = delegate_.get()) {
    if (signingUp_) {
      d->signInWindowDidFinish("Success!", "We created a Quelvix folder inside your Dropbox.");
    } else {
      d->signInWindowDidFinish("Successfully signed in.", "Your Quelvix folder is inside your Dropbox folder.");
    }
  }
}

// Busy stays set until the alert is dismissed, so no new submit can start while it shows; with no
// error or no delegate, finish runs at once.
void SignInWindowController::fail(const std::optional<Error>& error) {
  wipe(submittedPassword_);
  if (auto* d = delegate_.get()) d->signInWindowSetProgress(false);
  setFieldsEnabled(true);
  auto finish = [this, error] {
    setBusy(false);
    if (auto* d = delegate_.get()) d->signInWindowDidFail(error);
  };
  auto* d = delegate_.get();
  if (!error || d == nullptr) {
    finish();
    return;
  }
  // A 403 carrying server error 22 sets accountExists, and after the alert is dismissed the
  // sign-in view opens, prefilled with the sign-up e-mail.
  const bool accountExists = error->code == 403 && serverErrorNumber(*error) == 22;
  std::weak_ptr<bool> alive = alive_;
  d->signInWindowShowError(*error, [this, alive, accountExists, finish] {
    if (alive.expired() || !*alive.lock()) return;
    finish();
    if (accountExists) showSignIn();
  });
}

void SignInWindowController::setBusy(bool busy) {
  // kBusyStatusDidChange is posted only on a real change, so repeated calls don't notify.
  if (busy_ == busy) return;
  busy_ = busy;
  NotificationCenter::defaultCenter().postNotification(kBusyStatusDidChange, this);
}

void SignInWindowController::setFieldsEnabled(bool enabled) {
  fieldsEnabled_ = enabled;
  if (auto* d = delegate_.get()) d->signInWindowSetFieldsEnabled(enabled);
}

void SignInWindowController::forgetPasswords() {
  wipe(fields_.signInPassword);
  wipe(fields_.signUpPassword);
  wipe(submittedPassword_);
}

// Trailing slashes of the site root are trimmed, so a path starting with '/' yields exactly one
// slash.
std::string SignInWindowController::webUrl(const std::string& path) const {
  const ServerSettings& settings = services_.settings != nullptr ? *services_.settings : ServerSettings::defaultSettings();
  std::string base = settings.urlFor("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

void SignInWindowController::openDashboard() {
  if (services_.openWebPath) services_.openWebPath("/");
}

void SignInWindowController::openForgotPassword() {
  const ServerSettings& settings = services_.settings != nullptr ? *services_.settings : ServerSettings::defaultSettings();
  if (services_.openUrl) services_.openUrl(settings.urlFor("accounts/password/reset"));
}

void SignInWindowController::openTermsOfUse() {
  if (services_.openUrl) services_.openUrl(webUrl("/terms-of-use/"));
}

void SignInWindowController::openPrivacyPolicy() {
  if (services_.openUrl) services_.openUrl(webUrl("/privacy-policy/"));
}

// Cancels and destroys the authenticator, wipes the passwords and clears busy, without any alert.
void SignInWindowController::close() {
  if (authenticator_) authenticator_->cancel();
  authenticator_.reset();
  forgetPasswords();
  setFieldsEnabled(true);
  setBusy(false);
}

// Parses error.domain as JSON: an object with exactly one member, of any name, whose value is a
// non-empty array starting with an object. Its "code" may be an integer or a string, e.g.
// {"errors":[{"code":"22"}]} gives 22.
std::optional<long> SignInWindowController::serverErrorNumber(const Error& error) {
  auto body = JsonText::parseOrDiscarded(error.domain);
  if (body.is_discarded() || !body.is_object() || body.size() != 1) return std::nullopt;
  const auto& list = body.begin().value();
  if (!list.is_array() || list.empty() || !list[0].is_object()) return std::nullopt;
  auto code = list[0].find("code");
  if (code == list[0].end()) return std::nullopt;
  if (code->is_number_integer()) return code->get<long>();
  if (code->is_string()) {
    const std::string text = code->get<std::string>();
    long value = 0;
    // from_chars must consume the whole text, so "22x" or a value that overflows long gives
    // nullopt.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return std::nullopt;
}

}  // namespace qx
