/*
 * Drives the sign-in window controller through its public calls with recording services. Window
 * records what the controller asks of its delegate. App records each service call and keeps the
 * completion callbacks, so a test can answer them when it chooses. Each server exchange is played
 * by calling the authenticator-delegate methods directly. Preferences and a file-backed secret
 * store live under a fresh temporary directory; they are set on the credentials manager before any
 * controller is made and removed after it is destroyed.
 */
#include "common/server/sign_in_window_controller.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform/file_secret_store.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/server_settings.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

using Ctl = SignInWindowController;
using CM = CredentialsManager;

struct Window : Ctl::Delegate {
  void signInWindowShowView(Ctl::View v) override { views.push_back(v); }
  void signInWindowFocusPasswordField() override { ++focus; }
  void signInWindowShowError(const Error& e, std::function<void()> dismissed) override {
    errors.push_back(e);
    // Keeping the dismiss callback lets a test decide when the alert closes, and the controller
    // stays busy until it is called.
    dismiss = std::move(dismissed);
  }
  void signInWindowDidFinish(const std::string& t, const std::string& text) override {
    title = t;
    body = text;
  }
  void signInWindowDidFail(const std::optional<Error>& e) override {
    ++failures;
    lastFailure = e;
  }
  std::vector<Ctl::View> views;
  int focus = 0;
  std::vector<Error> errors;
  std::function<void()> dismiss;
  std::string title, body;
  int failures = 0;
  std::optional<Error> lastFailure;
};

// Records what the flow asks of the application; the user-settings answer is given by the test.
struct App {
  std::vector<std::string> calls;
  std::function<void(std::optional<Error>)> userSettingsDone;
  std::vector<std::function<void(std::optional<nlohmann::json>)>> rulesDone;
  std::string keyCachePassword;
};

class SignInWindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/qx-swc-XXXXXX";
    root_ = mkdtemp(tmpl);
    prefs_ = std::make_unique<Preferences>(root_ + "/prefs.plist");
    CM::setPreferences(prefs_.get());
    CM::setSecretStore(std::make_shared<FileSecretStore>(root_ + "/secrets"), root_ + "/record.lock");
    Deployment d = Deployment::builtIn();
    d.webHost = d.apiHost = "http://127.0.0.1:9";  // never answers; outcomes are fed by the tests
    settings_ = std::make_unique<ServerSettings>(d, false);
    // Each busy-status post records the sender's isBusy() at that moment, so a test can check the
    // exact sequence of transitions.
    busyToken_ = NotificationCenter::defaultCenter().addObserver(
        Ctl::kBusyStatusDidChange, [this](const Notification& n) { busyPosts_.push_back(static_cast<const Ctl*>(n.sender)->isBusy()); });
  }
  void TearDown() override {
    // The controller goes first, then pending run-loop tasks run, so anything it posted finishes
    // while the stores still exist; only then are the stores unset and the directory removed.
    ctl_.reset();
    RunLoop::current().runPending();
    CM::setSecretStore(nullptr, "");
    CM::setPreferences(nullptr);
    std::filesystem::remove_all(root_);
  }

  // Each call replaces the controller, so one test can restart the flow over the same record,
  // window and app recorders.
  Ctl& make() {
    Ctl::Services s;
    s.settings = settings_.get();
    // No request is made: the e-mail is logged and the completion kept in userSettingsDone for the
    // test to call.
    s.fetchUserSettings = [this](const std::string& email, auto done) {
      app_.calls.push_back("user settings " + email);
      app_.userSettingsDone = std::move(done);
    };
    s.fetchPasswordRules = [this](auto done) {
      app_.calls.push_back("rules");
      // Rule completions are collected in order, so the number of entries is the number of
      // requests the controller made.
      app_.rulesDone.push_back(std::move(done));
    };
    s.initialiseKeyCache = [this](const std::string& email, const std::string& password) {
      app_.calls.push_back("key cache " + email);
      app_.keyCachePassword = password;
    };
    s.deletePendingAuditLog = [this] { app_.calls.push_back("delete audit log"); };
    s.markSignInUserCall = [this] { app_.calls.push_back("mark sign-in call"); };
    s.setUpAccount = [this] { app_.calls.push_back("set up account"); };
    // Signing out also clears the stored access credentials, which the failure tests check through
    // CM::isLoggedIn().
    s.signOut = [this] {
      app_.calls.push_back("sign out");
      CM::clearAccessCredentials();
    };
    s.openWebPath = [this](const std::string& p) { app_.calls.push_back("web " + p); };
    s.openUrl = [this](const std::string& u) { app_.calls.push_back("url " + u); };
    ctl_ = std::make_unique<Ctl>(std::move(s), &window_);
    return *ctl_;
  }

  // Submits and answers the exchange as the server would have.
  void signInAs(const std::string& email, const std::string& password) {
    ctl_->fields().signInEmail = email;
    ctl_->fields().signInPassword = password;
    ASSERT_TRUE(ctl_->submitSignIn());
    // The authenticator only serves as the argument of the delegate call.
    QuelvixAuthenticator dummy({}, "", "", email, password, "");
    // Handing a token straight to the success callback plays the server's successful answer.
    ctl_->quelvixAuthenticatorDidSucceedWithToken(dummy, QuelvixToken("tok", "sec"));
  }

  std::string root_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<ServerSettings> settings_;
  ObserverToken busyToken_;
  std::vector<bool> busyPosts_;
  Window window_;
  App app_;
  // Declared last so it is destroyed before the window and app recorders it calls into.
  std::unique_ptr<Ctl> ctl_;
};

TEST_F(SignInWindowControllerTest, FirstViewDependsOnTheRecord) {
  // With no stored record the flow starts at Welcome.
  make().open();
  EXPECT_EQ(ctl_->currentView(), Ctl::View::Welcome);

  // A record with an e-mail but no access credentials leads to SignIn with that e-mail filled in
  // and the password field focused, the first focus request in this test.
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "t", "s"));
  ASSERT_TRUE(CM::clearAccessCredentials());
  make().open();
  EXPECT_EQ(ctl_->currentView(), Ctl::View::SignIn);
  EXPECT_EQ(ctl_->fields().signInEmail, "ann@example.com");
  EXPECT_EQ(window_.focus, 1);

  make();
  ctl_->fields().signUpEmail = "new@example.com";
  ctl_->showSignIn();
  EXPECT_EQ(ctl_->fields().signInEmail, "new@example.com") << "the sign-up e-mail wins";

  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "t", "s"));
  // Full credentials mean the user is signed in, so the window opens on Information.
  make().open();
  EXPECT_EQ(ctl_->currentView(), Ctl::View::Information);
}

TEST_F(SignInWindowControllerTest, FieldRulesAndValidationModes) {
  auto& c = make();
  EXPECT_FALSE(c.canSignIn());
  c.fields().signInEmail = "x";
  EXPECT_FALSE(c.canSignIn());
  c.fields().signInPassword = "p";
  EXPECT_TRUE(c.canSignIn()) << "sign-in checks presence only";

  // The sign-up password is validated while typing from the start; other fields only after editing
  // ends or after a refused sign-up.
  EXPECT_TRUE(c.validatesAsYouType(Ctl::Field::SignUpPassword));
  EXPECT_FALSE(c.validatesAsYouType(Ctl::Field::FirstName));
  c.didEndEditing(Ctl::Field::FirstName);
  EXPECT_TRUE(c.validatesAsYouType(Ctl::Field::FirstName));
  EXPECT_FALSE(c.validatesAsYouType(Ctl::Field::SignUpEmail));

  c.fields().firstName = "Ann";
  // This e-mail's domain has no dot and fails the sign-up check, which makes the submit below
  // return false.
  c.fields().signUpEmail = "ann@localhost";
  c.fields().signUpPassword = "abcdefgh";
  EXPECT_FALSE(c.submitSignUp());
  EXPECT_TRUE(c.validatesAsYouType(Ctl::Field::LastName)) << "a refused sign-up validates every field";
  EXPECT_TRUE(c.validatesAsYouType(Ctl::Field::SignUpEmail));
  c.fields().lastName = "Lee";
  EXPECT_FALSE(c.canSignUp()) << "domain without a dot";
  c.fields().signUpEmail = "ann@example.com";
  EXPECT_TRUE(c.canSignUp()) << "no rules received: any password";

  // Showing sign-up requests the password rules; the reply below demands at least 8 characters and
  // one digit, so the letters-only password fails until a digit is put in.
  c.showSignUp();
  ASSERT_EQ(app_.rulesDone.size(), 1u);
  app_.rulesDone[0](nlohmann::json::parse(R"({"min_length":8,"complexity":{"DIGITS":1,"PUNCTUATION":0,"UPPER":0}})"));
  EXPECT_FALSE(c.canSignUp()) << "no digit";
  c.fields().signUpPassword = "abcdefg1";
  EXPECT_TRUE(c.canSignUp());
  EXPECT_EQ(c.passwordRuleLines().size(), 3u);
}

TEST_F(SignInWindowControllerTest, PasswordRulesAreRetriedOncePerWindow) {
  auto& c = make();
  c.showSignUp();
  ASSERT_EQ(app_.rulesDone.size(), 1u);
  // A failed answer triggers one automatic retry at once.
  app_.rulesDone[0](std::nullopt);
  ASSERT_EQ(app_.rulesDone.size(), 2u) << "one retry";
  app_.rulesDone[1](std::nullopt);
  // Leaving and reopening sign-up requests again, but the retry is not renewed within the same
  // controller, so the next failure ends it and no rules are known.
  c.showSignIn();
  c.showSignUp();
  ASSERT_EQ(app_.rulesDone.size(), 3u) << "opening the view again asks again";
  app_.rulesDone[2](std::nullopt);
  EXPECT_EQ(app_.rulesDone.size(), 3u) << "but the retry is spent";
  EXPECT_FALSE(c.passwordRules().known());
}

TEST_F(SignInWindowControllerTest, SuccessfulSignInStoresSetsUpAndFinishes) {
  // An older record for another e-mail, with an extra value, shows that sign-in replaces the
  // record rather than merging into it.
  ASSERT_TRUE(CM::setCredentialsWithEmail("old@example.com", "t0", "s0"));
  ASSERT_TRUE(CM::setNumberValue(1, "pwd_changed_time"));
  make();
  signInAs("ann@example.com", "pw-1");
  // Busy lasts from the submit until the user-settings answer arrives.
  EXPECT_TRUE(ctl_->isBusy());
  EXPECT_EQ(CM::getToken(), "tok");
  EXPECT_EQ(CM::getEmail(), "ann@example.com");
  EXPECT_FALSE(CM::getNumberForKey("pwd_changed_time")) << "a sign-in writes a fresh record";
  EXPECT_EQ(app_.keyCachePassword, "pw-1");
  ASSERT_TRUE(app_.userSettingsDone);
  app_.userSettingsDone(std::nullopt);

  // Order matters: the audit log is dropped for a new user before the key cache is set up, and
  // account set-up only follows a successful user-settings answer.
  const std::vector<std::string> expected = {"delete audit log", "key cache ann@example.com", "mark sign-in call",
                                             "user settings ann@example.com", "set up account"};
  EXPECT_EQ(app_.calls, expected);
  EXPECT_EQ(window_.title, "Successfully signed in.");
  EXPECT_EQ(window_.body, "Your Quelvix folder is inside your Dropbox folder.");
  EXPECT_EQ(ctl_->currentView(), Ctl::View::Finish);
  EXPECT_FALSE(ctl_->isBusy());
  EXPECT_TRUE(ctl_->fieldsEnabled());
  // Exactly two posts: one on entering busy, one on leaving.
  EXPECT_EQ(busyPosts_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(ctl_->fields().signInPassword.empty()) << "the typed password is not kept";
}

TEST_F(SignInWindowControllerTest, SameUserKeepsTheAuditLog) {
  // Same e-mail as the coming sign-in, so the audit log is kept.
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "t0", "s0"));
  make();
  signInAs("ann@example.com", "pw");
  EXPECT_EQ(std::count(app_.calls.begin(), app_.calls.end(), "delete audit log"), 0);
}

TEST_F(SignInWindowControllerTest, FailedUserSettingsSignsOutAndShowsTheError) {
  make();
  signInAs("ann@example.com", "pw");
  // A failed user-settings answer signs out, which clears the access credentials just stored.
  app_.userSettingsDone(Error::make("Failed to obtain user encryption information.", -1));
  EXPECT_EQ(app_.calls.back(), "sign out");
  EXPECT_FALSE(CM::isLoggedIn());
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_TRUE(ctl_->isBusy()) << "busy until the alert is dismissed";
  window_.dismiss();
  EXPECT_FALSE(ctl_->isBusy());
  // Failure reaches the delegate only after the alert is dismissed, and no finish texts are set.
  EXPECT_EQ(window_.failures, 1);
  EXPECT_TRUE(window_.title.empty());
}

TEST_F(SignInWindowControllerTest, UnstorableCredentialsFailWithTheStoreError) {
  // A store that always refuses, with its own error domain and code.
  struct Refusing : FileSecretStore {
    using FileSecretStore::FileSecretStore;
    bool store(const std::string&, const std::string&, const std::string&, Error* e) override {
      if (e) *e = Error::make("x", 1);
      return false;
    }
  };
  CM::setSecretStore(std::make_shared<Refusing>(root_ + "/secrets"), root_ + "/record.lock");
  make();
  signInAs("ann@example.com", "pw");
  ASSERT_EQ(window_.errors.size(), 1u);
  // The alert carries the controller's own domain and code -1, not the store's error.
  EXPECT_EQ(window_.errors[0].domain, "Unable to store your credentials.");
  EXPECT_EQ(window_.errors[0].code, -1);
  EXPECT_FALSE(app_.userSettingsDone) << "nothing follows a failed store";
}

TEST_F(SignInWindowControllerTest, ServerRefusalsTable) {
  struct Case {
    const char* name;
    std::optional<Error> error;
    bool alert;
    Ctl::View after;
  };
  // Code 22 with status 403 switches to SignIn and copies the e-mail there. Code 22 with any other
  // status, code 8, and a failure without an error all stay on SignUp, the last without an alert.
  const Case cases[] = {
      {"wrong password", Error::make(R"({"errors":[{"code":8,"message":"Invalid e-mail address or password."}]})", 401),
       true, Ctl::View::SignUp},
      {"account exists", Error::make(R"({"errors":[{"code":22,"message":"An account with this e-mail exists."}]})", 403),
       true, Ctl::View::SignIn},
      {"22 with another status", Error::make(R"({"errors":[{"code":22}]})", 400), true, Ctl::View::SignUp},
      {"reply without a token", std::nullopt, false, Ctl::View::SignUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset so the alert count and dismiss callback start empty for each case.
    window_ = Window{};
    auto& ctl = make();
    ctl.showSignUp();
    // The brace list fills the fields in order: the two sign-in fields empty, then first and last
    // name, sign-up e-mail and password.
    ctl.fields() = {"", "", "Ann", "Lee", "ann@example.com", "Secret12"};
    ASSERT_TRUE(ctl.submitSignUp());
    // Fields are disabled while the exchange runs and enabled again once it has failed.
    EXPECT_FALSE(ctl.fieldsEnabled());
    QuelvixAuthenticator dummy({}, "", "", "", "", "");
    ctl.quelvixAuthenticatorDidFailWithError(dummy, c.error);
    EXPECT_TRUE(ctl.fieldsEnabled());
    EXPECT_EQ(window_.errors.size(), c.alert ? 1u : 0u);
    // Only cases with an alert leave a dismiss callback.
    if (window_.dismiss) window_.dismiss();
    EXPECT_FALSE(ctl.isBusy());
    EXPECT_EQ(ctl.currentView(), c.after);
    if (c.after == Ctl::View::SignIn) {
      EXPECT_EQ(ctl.fields().signInEmail, "ann@example.com");
    }
    EXPECT_FALSE(CM::isLoggedIn()) << "a refusal leaves the record untouched";
  }
}

TEST_F(SignInWindowControllerTest, SignUpFinishesWithItsOwnTexts) {
  auto& c = make();
  c.fields() = {"", "", "Ann", "Lee", "ann@example.com", "Secret12"};
  ASSERT_TRUE(c.submitSignUp());
  EXPECT_FALSE(c.submitSignUp()) << "one exchange at a time";
  QuelvixAuthenticator dummy({}, "", "", "", "", "");
  // A successful sign-up goes through the same user-settings step as sign-in, but sets different
  // finish texts.
  c.quelvixAuthenticatorDidSucceedWithToken(dummy, QuelvixToken("tok", "sec"));
  app_.userSettingsDone(std::nullopt);
  EXPECT_EQ(window_.title, "Success!");
  EXPECT_EQ(window_.body, "We created a Quelvix folder inside your Dropbox.");
}

TEST_F(SignInWindowControllerTest, Links) {
  auto& c = make();
  c.openDashboard();
  c.openForgotPassword();
  c.openTermsOfUse();
  c.openPrivacyPolicy();
  // The dashboard goes out as a web path; the other links are full URLs built from the configured
  // web host, here the fixture's loopback address.
  const std::vector<std::string> expected = {"web /", "url http://127.0.0.1:9/accounts/password/reset",
                                             "url http://127.0.0.1:9/terms-of-use/", "url http://127.0.0.1:9/privacy-policy/"};
  EXPECT_EQ(app_.calls, expected);
}

TEST(SignInServerErrorNumberTest, Table) {
  struct Case {
    const char* body;
    std::optional<long> number;
  };
  // The number comes from the first entry of an "errors" or "error" array and may be a JSON number
  // or a numeric string; empty arrays, other keys, text that is not JSON and empty bodies give
  // none.
  const Case cases[] = {
      {R"({"errors":[{"code":22,"message":"m"}]})", 22},
      {R"({"error":[{"code":"8"}]})", 8},
      {R"({"errors":[]})", std::nullopt},
      {R"({"a":[{"code":1}],"b":[{"code":2}]})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ctl::serverErrorNumber(Error::make(c.body, 403)), c.number) << c.body;
}

}  // namespace
}  // namespace qx
