// The lock policy end to end: a quelvix-server sets the auto-logoff time, the heartbeat locks
// after driven idle time, a manual lock holds until the key cache accepts the password, and a
// device blocked on the server is reported at the next key request and settings call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/keys/qx_file_key_database.h"
#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/thread.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_authenticator.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_device_blocking.h"
#include "common/server/qx_user_settings_updater.h"
#include "common/server/qxuuid_manager.h"
#include "common/server/server_settings.h"
#include "common/util/preferences.h"
#include "tests/support/quelvix_server_fixture.h"


namespace qx {
namespace {

using namespace std::chrono_literals;

// The account added to the test server below; the same password later unlocks the key cache.
const std::string kEmail = "ada@example.com";
const std::string kPassword = "correct horse battery";

// Records the access manager's prompts, notices and lock changes under one mutex, because the
// manager calls back from other threads than the test body.
class Delegate : public QXAccessManagerDelegate {
 public:
  std::optional<std::string> requestUserPasswordWithText(const std::string& text, int) override {
    std::lock_guard<std::mutex> l(m);
    prompts.push_back(text);
    // Once the scripted answers run out, a prompt gets nullopt, so no password is supplied.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void notifyErrorWithText(const std::string& text, const std::string& title) override {
    std::lock_guard<std::mutex> l(m);
    notices.push_back(title + ": " + text);
  }
  void updateStatus(bool locked, bool changed, int) override {
    std::lock_guard<std::mutex> l(m);
    // Only real transitions are kept, so lockChanges.back() is always the latest state the manager
    // reported.
    if (changed) lockChanges.push_back(locked);
    cv.notify_all();
  }
  // Waits up to 30 s for the latest change to equal locked; false on timeout, which the caller's
  // ASSERT turns into a failure.
  bool waitForLockChange(bool locked) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 30s, [&] { return !lockChanges.empty() && lockChanges.back() == locked; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> prompts, notices;
  std::vector<bool> lockChanges;
};

// Signs in on `loop`'s thread and stores the token.
class SignIn : public QuelvixAuthenticatorDelegate {
 public:
  // Both outcomes set done, which ends the runUntil wait in the test body.
  void quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator&, const QuelvixToken& t) override {
    token = t;
    done = true;
  }
  void quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator&, const std::optional<Error>& e) override {
    error = e;
    done = true;
  }
  std::optional<QuelvixToken> token;
  std::optional<Error> error;
  bool done = false;
};

// One signed key request, as the key manager sends it; its failure, if any.
class KeyRequest : public QuelvixRequestDelegate {
 public:
  void quelvixRequestDidFailWithError(QuelvixRequest&, const Error& e) override {
    error = e;
    done = true;
  }
  void quelvixRequestDidFinishLoadingData(QuelvixRequest&, const Bytes&, bool) override { done = true; }
  // Dereferences the stored token and secret, so it may be called only after
  // setCredentialsWithEmail succeeded; it blocks on the calling thread's run loop for up to 30 s.
  std::optional<Error> send() {
    QuelvixRequest request;
    request.setDelegate(this);
    request.setConsumer(QuelvixConsumer::builtInConsumer());
    request.setToken(QuelvixToken(*CredentialsManager::getToken(), *CredentialsManager::getSecret()));
    request.setMethod("POST");
    // The fingerprint at the end is unknown to the server, so even an unblocked device gets an
    // error back.
    request.setUrl(ServerSettings::defaultSettings().urlFor("v3/keys/file") + "/AAAAAAAAAAAAAAAAAAAAAAAAAAA");
    request.setParameters({{"operation", "READ"}});
    // Cleared before each send, so the same object can be sent twice.
    done = false;
    error.reset();
    request.execute();
    RunLoop::current().runUntil([&] { return done; }, 30s);
    return error;
  }
  std::optional<Error> error;
  bool done = false;
};

TEST(AccessPolicyServerTest, LocksAndDeviceBlocking) {
  // Each run gets its own HOME and XDG folders under a new temporary folder, so nothing the client
  // writes lands outside it.
  char pattern[] = "/tmp/qx-access-srv-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  std::filesystem::create_directories(dir + "/server");

  test::QuelvixServer server(dir + "/server");
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_TRUE(server.writeDeployment(dir + "/deployment.json"));
  setenv("QUELVIX_DEPLOYMENT", (dir + "/deployment.json").c_str(), 1);
  ASSERT_TRUE(server.admin({"user-add", kEmail}, kPassword + "\n"));
  // A 300 s auto-logoff policy, which the first settings call delivers to the client.
  ASSERT_TRUE(server.admin({"policy", kEmail, "auto_logoff_timeout", "300"}));

  Preferences prefs(dir + "/prefs.plist");
  CredentialsManager::setPreferences(&prefs);
  CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir + "/secrets"),
                                     dir + "/record.lock");

  Thread worker("access-test");
  SignIn signIn;
  // Sign-in runs on the worker because runUntil drives the loop of the thread it runs on.
  worker.loop().postAndWait([&] {
    QuelvixAuthenticator auth(QuelvixConsumer::builtInConsumer(), "", "", kEmail, kPassword, "test-machine");
    auth.setDelegate(&signIn);
    auth.authenticate();
    RunLoop::current().runUntil([&] { return signIn.done; }, 30s);
  });
  ASSERT_TRUE(signIn.token) << (signIn.error ? signIn.error->domain : "no answer");
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail(kEmail, signIn.token->token(),
                                                          signIn.token->secret()));

  QXAccessManager::Options options;
  auto access = std::make_unique<QXAccessManager>(options);
  Delegate delegate;
  access->setDelegate(&delegate);
  // Opens the key cache with the password; unlocking later checks passwords against this cache.
  ASSERT_TRUE(QXFileKeyDatabase::initDefaultCacheForUser(kEmail, kPassword, access.get()));
  // Settings replies pass policy values to the access manager through these receivers.
  QuelvixUserDataRequest::setPolicyReceivers(access->policyReceivers());
  QXDeviceBlocking::install();

  int blockedEvents = 0;
  std::mutex eventMutex;
  std::condition_variable eventCv;
  int userCalls = 0;
  // Counts device-blocked notifications; the UserCallEvent observer below counts settings calls
  // and wakes settingsCall.
  auto blockedToken = NotificationCenter::defaultCenter().addObserver(
      QXDeviceBlocking::kDeviceBlockedEvent, [&](const Notification&) {
        std::lock_guard<std::mutex> l(eventMutex);
        ++blockedEvents;
      });
  auto userCallToken = NotificationCenter::defaultCenter().addObserver(
      "UserCallEvent", [&](const Notification&) {
        std::lock_guard<std::mutex> l(eventMutex);
        ++userCalls;
        eventCv.notify_all();
      });
  std::unique_ptr<QXUserSettingsUpdater> updater;
  // Reads the count before posting and then waits up to 30 s for it to rise, so an event left over
  // from an earlier call cannot end the wait.
  auto settingsCall = [&] {
    int before;
    {
      std::lock_guard<std::mutex> l(eventMutex);
      before = userCalls;
    }
    worker.loop().post([&] { updater->updateUserSettings(); });
    std::unique_lock<std::mutex> l(eventMutex);
    return eventCv.wait_for(l, 30s, [&] { return userCalls > before; });
  };
  // The updater is created on the worker, and it is stopped and destroyed there at the end.
  worker.loop().postAndWait([&] {
    updater = std::make_unique<QXUserSettingsUpdater>();
    updater->startPeriodicUpdatesForUser(kEmail, false);
  });

  // The server's auto-logoff time reaches the policy through the settings call.
  ASSERT_TRUE(settingsCall());
  EXPECT_EQ(CredentialsManager::getNumberForKey("auto_logoff_timeout"), 300);
  EXPECT_FALSE(access->lockStatus());

  {
    // Time in this scope is driven by hand: advancing 301 s passes the 300 s limit without real
    // waiting.
    ManualClock clock;
    access->registerAccess(QXAccessManager::kAccessAutoLogoff);
    clock.advance(301s);
    ASSERT_TRUE(delegate.waitForLockChange(true));
    delegate.answers = {std::string("not the password"), std::string(kPassword)};
    // The first prompt gets the wrong password, so the manager stays locked and gives one notice;
    // the second call gets the right one and unlocks.
    EXPECT_TRUE(access->isLocked(QXAccessManager::kModePrompt, 30));
    EXPECT_FALSE(access->isLocked(QXAccessManager::kModePrompt, 30));
    std::lock_guard<std::mutex> l(delegate.m);
    ASSERT_EQ(delegate.prompts.size(), 2u);
    // The 300 s policy appears in the prompt as 5 minutes.
    EXPECT_EQ(delegate.prompts[0],
              "Quelvix has been inactive for over 5 minutes. To unlock, type your Quelvix password.");
    ASSERT_EQ(delegate.notices.size(), 1u);
    // rfind with position 0 equal to 0 means the notice starts with this text.
    EXPECT_EQ(delegate.notices[0].rfind("Please try again.", 0), 0u);
  }

  // A manual lock holds through heartbeats and accesses until the key cache accepts the
  // password.
  {
    ManualClock clock;
    access->lock();
    for (int i = 0; i < 3; ++i) {
      // Neither accesses nor elapsed heartbeat intervals may lift a manual lock.
      access->registerAccess(3);
      clock.advance(QXAccessManager::kHeartbeatInterval);
    }
    access->heartBeat();
    EXPECT_TRUE(access->lockStatus());
    Error error;
    EXPECT_FALSE(access->unlockWithPassword("wrong", &error));
    EXPECT_TRUE(access->isLocked());
    EXPECT_TRUE(access->unlockWithPassword(kPassword, &error));
    EXPECT_FALSE(access->isLocked());
  }

  // Blocked on the server: the next key request and the next settings call both report it.
  KeyRequest keyRequest;
  std::optional<Error> keyError;
  worker.loop().postAndWait([&] { keyError = keyRequest.send(); });
  ASSERT_TRUE(keyError);  // an unknown fingerprint, but not a blocked device
  // This error is not a block, so it raises no blocked event.
  EXPECT_FALSE(QXDeviceBlocking::blockIfNecessary(*keyError));
  // Blocks this device's UUID on the server, so the next request is refused with 403.
  ASSERT_TRUE(server.admin({"block", kEmail, QXUUIDManager::getUUID()}));
  worker.loop().postAndWait([&] {
    keyError = keyRequest.send();
    if (keyError) QXDeviceBlocking::blockIfNecessary(*keyError);
  });
  ASSERT_TRUE(keyError);
  EXPECT_EQ(keyError->code, 403);
  {
    std::lock_guard<std::mutex> l(eventMutex);
    EXPECT_EQ(blockedEvents, 1);
  }
  // This time the test makes no blockIfNecessary call, so the second event must come from the
  // settings call on its own.
  ASSERT_TRUE(settingsCall());
  {
    std::lock_guard<std::mutex> l(eventMutex);
    EXPECT_EQ(blockedEvents, 2);
  }

  worker.loop().postAndWait([&] {
    updater->stopPeriodicUpdates();
    updater.reset();
  });
  blockedToken.remove();
  userCallToken.remove();
  // Global hooks, the key cache and the stores are reset so that later tests in the process start
  // without this test's state.
  QuelvixUserDataRequest::setPolicyReceivers({});
  QXUserSettingsUpdater::setDeviceBlockCheck(nullptr);
  access.reset();
  QXFileKeyDatabase::resetDefaultCache();
  CredentialsManager::setPreferences(nullptr);
  CredentialsManager::setSecretStore(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qx
