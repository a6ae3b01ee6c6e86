// The hourly user-settings update against a local server, with time driven by a ManualClock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/thread.h"
#include "common/server/credentials_manager.h"
#include "common/server/qx_network_access_manager.h"
#include "common/server/qx_user_settings_updater.h"
#include "common/server/server_settings.h"
#include "common/util/preferences.h"
#include "tests/server_request/test_server_process.h"

namespace qx::test {
namespace {

// The consumer and token written to both the server config and the deployment file, so the server
// accepts the updater's signed requests.
const QuelvixConsumer kConsumer("updaterConsumer123", "updater consumer secret");
const QuelvixToken kToken("updater-token", "updater token secret");
const std::string kEmail = "first/last@example.com";  // "/" must stay inside one segment

// Reply for one user call. With keys, the salt is derived from the time, so 100 gives "salt-100"
// and later checks can tell replies apart.
nlohmann::json userReply(long long pwdTime, bool withKeys) {
  nlohmann::json r = {{"pwd_changed_time", pwdTime}, {"cache_lifetime", 600}};
  if (withKeys) {
    r["user_salt"] = "salt-" + std::to_string(pwdTime);
    r["public_key"] = "PUBLIC";
    r["public_key_id"] = "kid";
  }
  return r;
}

// Events seen on the updater's thread, waited for from the test thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int userCalls = 0;
  int pwdChanges = 0;
  std::vector<Error> blockChecks;

  // Waits for at least n UserCallEvent notifications, for up to 30 seconds. Returns false on
  // timeout.
  bool waitForUserCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return userCalls >= n; });
  }
};

TEST(UserSettingsUpdaterTest, HourlyUpdatesAgainstServer) {
  TempDir dir;
  // These are process-wide and not restored afterwards. Everything resolved from them now lands
  // inside the temporary directory.
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);

  const std::string config = dir.path() + "/server.json";
  // The three replies match the order of the steps below: key material for the first two, then a
  // reply without keys.
  std::ofstream(config) << nlohmann::json{
      {"consumer_key", kConsumer.key()},
      {"consumer_secret", kConsumer.secret()},
      {"tokens", {{kToken.token(), kToken.secret()}}},
      {"user_replies",
       {userReply(100, true), userReply(200, true),
        userReply(300,
                  false)}}}.dump();
  TestServerProcess server;
  ASSERT_TRUE(server.start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config})) << server.error();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string deployment = dir.path() + "/deployment.json";
  std::ofstream(deployment) << nlohmann::json{
      {"web_host", origin},
      {"api_host", origin + "/api"},
      {"probe_host", "127.0.0.1:" + std::to_string(server.port())},
      {"consumer_key", kConsumer.key()},
      {"consumer_secret",
       kConsumer.secret()}}.dump();
  setenv("QUELVIX_DEPLOYMENT", deployment.c_str(), 1);
  // Confirms the settings read the deployment file: api_host plus the path gives origin +
  // "/api/v3/user".
  ASSERT_EQ(ServerSettings::defaultSettings().urlFor("v3/user"), origin + "/api/v3/user");

  Preferences prefs(dir.path() + "/prefs.plist");
  // Secrets, the lock file and preferences all go into the temporary directory.
  CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir.path() + "/secrets"),
                                     dir.path() + "/record.lock");
  CredentialsManager::setPreferences(&prefs);
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail(kEmail, kToken.token(), kToken.secret()));

  Seen seen;
  // Records every error passed to the check. The callback runs on the updater's thread, so it
  // takes the mutex.
  QXUserSettingsUpdater::setDeviceBlockCheck([&](const Error& e) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.blockChecks.push_back(e);
    return false;
  });
  ManualClock clock;
  Thread worker("updater-test");
  std::unique_ptr<QXUserSettingsUpdater> updater;
  std::vector<ObserverToken> observers;
  nlohmann::json lastPath;
  // The observers and the updater are created on the worker thread, so their callbacks run there
  // and must lock Seen.
  worker.loop().postAndWait([&] {
    auto& center = NotificationCenter::defaultCenter();
    observers.push_back(center.addObserver("UserCallEvent", [&](const Notification&) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.userCalls++;
      seen.changed.notify_all();
    }));
    // This does not notify, so it is read after waiting for the matching UserCallEvent.
    observers.push_back(center.addObserver("PwdChangeEvent", [&](const Notification&) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.pwdChanges++;
    }));
    updater = std::make_unique<QXUserSettingsUpdater>();
    updater->startPeriodicUpdatesForUser(kEmail, true);
  });

  // The immediate update: settings and key material stored; the first password time only
  // recorded.
  ASSERT_TRUE(seen.waitForUserCalls(1));
  EXPECT_EQ(CredentialsManager::getEncryptionKeySalt(), "salt-100");
  EXPECT_EQ(CredentialsManager::getPublicKeyId(), "kid");
  // The first time, 100, is only stored, so no password change is counted yet.
  EXPECT_EQ(CredentialsManager::getNumberForKey("pwd_changed_time"), 100);
  EXPECT_EQ(seen.pwdChanges, 0);

  // An hour later: the password time grew.
  clock.advance(QXUserSettingsUpdater::kUpdateInterval);
  ASSERT_TRUE(seen.waitForUserCalls(2));
  EXPECT_EQ(CredentialsManager::getNumberForKey("pwd_changed_time"), 200);
  EXPECT_EQ(seen.pwdChanges, 1);

  // Another hour: a reply without key material is a failure handed to the device-block check.
  clock.advance(QXUserSettingsUpdater::kUpdateInterval);
  ASSERT_TRUE(seen.waitForUserCalls(3));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.blockChecks.size(), 1u);
    // The failure from the third reply has code -1. The salt stays "salt-200" from the second
    // reply.
    EXPECT_EQ(seen.blockChecks[0].code, -1);
    // The failure carries the reply, where the server noted what it received.
    EXPECT_EQ(seen.blockChecks[0].userInfo["_path"], "/api/v3/user/first%2Flast@example.com?");
    EXPECT_EQ(seen.blockChecks[0].userInfo["_signed"], true);
  }
  EXPECT_EQ(CredentialsManager::getEncryptionKeySalt(), "salt-200");

  // Stopping and destroying happen on the same thread that created the updater and the observers.
  worker.loop().postAndWait([&] {
    EXPECT_TRUE(updater->stopPeriodicUpdates());
    updater.reset();
    observers.clear();
  });
  // Reset globals: the callback captures the local seen, and the preferences pointer refers to the
  // local prefs.
  QXUserSettingsUpdater::setDeviceBlockCheck(nullptr);
  CredentialsManager::setPreferences(nullptr);

  // The reachability probe uses the deployment's probe host.
  EXPECT_TRUE(QXNetworkAccessManager::isOnline());
  EXPECT_FALSE(QXNetworkAccessManager::probe("127.0.0.1", unusedLoopbackPort(),
                                             std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace qx::test
