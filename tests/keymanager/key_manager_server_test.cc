// The key manager against a quelvix-server: keys from the server and from the cache, the
// background "READ" report, "CACHE" fetches, replays with the time of the offline use, and the
// server stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_offline_access_manager.h"
#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/thread.h"
#include "common/server/qx_access_manager.h"
#include "common/server/credentials_manager.h"
#include "common/util/base64.h"
#include "common/util/preferences.h"
#include "tests/support/quelvix_server_fixture.h"
#include "tests/support/signed_in_machine.h"
#include "tests/server_request/test_server_process.h"

namespace qx::test {
namespace {

// The user the suite's machine is started for; SetUp reuses the password to open each test's key
// cache.
const std::string kEmail = "keys@example.com";
const std::string kPassword = "Passw0rd!";

// Keeps every event, success or error, in order of arrival; answering false to shouldShowUiAlerts
// is what makes the offline test's first lookup get refused instead of prompting.
class RecordingDelegate : public QXKeyManagerDelegate {
 public:
  bool shouldShowUiAlerts() override { return false; }
  void keyObtained(const QXKeyEvent& e) override { events.push_back(e); }
  void errorInGettingKey(const QXKeyEvent& e) override { events.push_back(e); }
  std::vector<QXKeyEvent> events;
};

// One signed-in machine is shared by the whole suite through the static machine_, while each test
// gets its own cache_, keeper_ and queued_ list.
class KeyManagerServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() hands ownership to the raw pointer, which TearDownTestSuite deletes; on failure
    // machine_ stays null and SetUp fails every test with "no signed-in user".
    machine_ = SignedInMachine::start(kEmail, kPassword, &error).release();
    ASSERT_TRUE(machine_) << error;
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(machine_) << "no signed-in user";
    // A fresh cache per test, opened for the user with the password, so keys cached by an earlier
    // test are never found.
    ASSERT_TRUE(cache_->initCacheForUser(kEmail, kPassword, &keeper_));
  }

  // A new container of the user, opened.
  std::unique_ptr<QuelvixFileParser> container(const std::string& name, const std::string& text) {
    // The plain file is encrypted with the user's material to name.quelvix; each test uses a
    // distinct name, since reusing one would overwrite another test's container.
    const std::string plain = machine_->folder() + "/" + name;
    std::ofstream(plain) << text;
    QuelvixFileWriterV2 writer(machine_->user().material);
    EXPECT_TRUE(writer.encrypt(plain, plain + ".quelvix"));
    auto parser = std::make_unique<QuelvixFileParser>();
    EXPECT_TRUE(parser->initFromQuelvixFile(plain + ".quelvix"));
    // This path, not the local one, is what the server records as the audit "path".
    parser->setReportedFilePath("/Quelvix/" + name);
    return parser;
  }

  // Standard services with two changes: keys go to and come from cache_, and offline events land
  // in queued_ instead of the real log, so tests can count them.
  QXKeyManager::Services services() {
    auto s = QXKeyManager::Services::standard();
    s.keyCache = [this] { return cache_; };
    s.logOfflineEvent = [this](const std::string& text) {
      // The mutex guards queued_, which this callback may fill from the manager's background
      // report while the test reads it.
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(text);
    };
    return s;
  }

  // Keeps the server's order of the user's audit lines, so index 1 is the later record for a
  // fingerprint.
  std::vector<nlohmann::json> auditFor(const std::string& fingerprint) {
    std::vector<nlohmann::json> lines;
    for (auto& line : machine_->server().audit(kEmail)) {
      if (line["fingerprint"] == fingerprint) lines.push_back(line);
    }
    return lines;
  }

  static SignedInMachine* machine_;
  FakeKeyCacheDelegate keeper_;
  std::shared_ptr<QXFileKeyDatabase> cache_ = std::make_shared<QXFileKeyDatabase>();
  std::mutex mutex_;
  std::vector<std::string> queued_;
};
SignedInMachine* KeyManagerServerTest::machine_ = nullptr;

// Creates or truncates the output first; a failed decryption returns "<failed>", which shows up as
// a text mismatch in the caller's EXPECT_EQ.
std::string decrypted(QuelvixFileParser& parser, Decryptor& decryptor, const std::string& path) {
  std::ofstream(path).close();
  if (!parser.decryptInto(path, decryptor)) return "<failed>";
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(KeyManagerServerTest, KeyFromTheServerThenFromTheCacheWithABackgroundReport) {
  auto parser = container("a.txt", "first file");
  const std::string fingerprint = QXKeyManager::fingerprintBase64FromData(parser->dna());
  // 43 characters is the unpadded base64 length of 32 bytes: 32 × 4 / 3 = 42.67, rounded up.
  ASSERT_EQ(fingerprint.size(), 43u);
  QXKeyManager manager(services());

  RecordingDelegate first;
  ASSERT_TRUE(manager.obtainKeyForFileParser(*parser, &first));
  // The delegate event is checked right after the call returns, with no wait, so a server fetch
  // reports before obtainKeyForFileParser returns.
  ASSERT_EQ(first.events.size(), 1u);
  ASSERT_NE(first.events[0].decryptor, nullptr);
  EXPECT_EQ(decrypted(*parser, *first.events[0].decryptor, machine_->folder() + "/out1"), "first file");
  EXPECT_TRUE(cache_->getFileKeyForFingerprint(fingerprint)) << "the reply was cached";
  auto audit = auditFor(fingerprint);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["operation"], "READ");
  EXPECT_EQ(audit[0]["path"], "/Quelvix/a.txt");

  // From the cache (a fresh parser of the same file): answered at once, reported afterwards.
  QuelvixFileParser cachedParser;
  // A new parser of the same encrypted file, so the key can only come from cache_, filled by the
  // first lookup.
  ASSERT_TRUE(cachedParser.initFromQuelvixFile(parser->filePath()));
  cachedParser.setReportedFilePath("/Quelvix/a.txt");
  RecordingDelegate second;
  ASSERT_TRUE(manager.obtainKeyForFileParser(cachedParser, &second));
  ASSERT_EQ(second.events.size(), 1u);
  ASSERT_NE(second.events[0].decryptor, nullptr);
  EXPECT_EQ(decrypted(cachedParser, *second.events[0].decryptor, machine_->folder() + "/out2"), "first file");
  // The cached answer reports its use in the background; without this wait the audit could still
  // hold one line.
  manager.waitUntilIdle();
  EXPECT_EQ(auditFor(fingerprint).size(), 2u) << "the cached use was reported";
  // The server was up, so the report went straight to it and nothing was queued.
  EXPECT_TRUE(queued_.empty());
}

TEST_F(KeyManagerServerTest, CacheFetchAndReplayWithTheTimeOfTheUse) {
  auto parser = container("b.txt", "for offline use");
  const std::string fingerprint = QXKeyManager::fingerprintBase64FromData(parser->dna());
  QXKeyManager manager(services());
  // nullopt is the result expected here; the key then sits in the cache and the server logs the
  // fetch as "CACHE", not "READ".
  EXPECT_EQ(manager.cacheKeyForParserSynchrounous(*parser), std::nullopt);
  EXPECT_TRUE(cache_->getFileKeyForFingerprint(fingerprint));
  auto audit = auditFor(fingerprint);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["operation"], "CACHE");

  // A queued use two hours old, replayed now: the server records the time of the use.
  const std::int64_t useTime = Clock::unixSeconds() - 7200;
  // Built in the shape of a queued replay: the fingerprint, the request parameters and the use's
  // time formatted by formatSerializationDate.
  const std::string serialized =
      nlohmann::json{{"fingerprint", fingerprint},
                     {"parameters",
                      {{"header", "2"},
                       {"md", Base64::encodeUrl(parser->metaData())},
                       {"path", "/Quelvix/b.txt"},
                       {"operation", "READ"}}},
                     {"timestamp", QuelvixObtainKey::formatSerializationDate(
                                       std::chrono::system_clock::from_time_t(useTime))}}
          .dump();
  // Either callback ends the wait; error is set only by the failure callback, so a missing error
  // means the replay was accepted.
  struct Replay : QuelvixRequestDelegate {
    void quelvixRequestDidFailWithError(QuelvixRequest&, const Error& e) override {
      error = e;
      done = true;
    }
    void quelvixRequestDidFinishLoadingData(QuelvixRequest&, const Bytes&, bool) override { done = true; }
    std::optional<Error> error;
    bool done = false;
  };
  Thread worker("replay-test");
  // postAndWait blocks until the lambda ends; inside it, runUntil drives the worker's run loop
  // until a callback arrives or 30 s pass.
  worker.loop().postAndWait([&] {
    Replay replay;
    QuelvixObtainKey call;
    ASSERT_TRUE(call.setConsumerAndToken());
    call.setDelegate(&replay);
    ASSERT_TRUE(call.executeSerializedRequest(serialized));
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return replay.done; }, std::chrono::seconds(30)));
    EXPECT_FALSE(replay.error) << replay.error->domain;
  });
  audit = auditFor(fingerprint);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["operation"], "READ");
  // "time" is the use's time from the timestamp, while "received" is when the server got it: with
  // useTime two hours back, received must exceed useTime + 7000, leaving 200 s of slack.
  EXPECT_EQ(audit[1]["time"], useTime);
  EXPECT_GT(audit[1]["received"].get<std::int64_t>(), useTime + 7000);
}

TEST_F(KeyManagerServerTest, WithTheServerStoppedCachedUsesAreQueued) {
  auto cached = container("c.txt", "cached");
  auto uncached = container("d.txt", "not cached");
  QXKeyManager manager(services());
  // Only c.txt is cached, while the server is still up; d.txt never is.
  ASSERT_EQ(manager.cacheKeyForParserSynchrounous(*cached), std::nullopt);

  machine_->server().stop();
  RecordingDelegate hit, miss;
  EXPECT_TRUE(manager.obtainKeyForFileParser(*cached, &hit));
  EXPECT_FALSE(manager.obtainKeyForFileParser(*uncached, &miss));
  // The wait comes before the restart, so the hit's background report runs while the server is
  // down and ends up in queued_.
  manager.waitUntilIdle();
  ASSERT_TRUE(machine_->server().restart()) << machine_->server().error();

  ASSERT_EQ(hit.events.size(), 1u);
  EXPECT_NE(hit.events[0].decryptor, nullptr);
  ASSERT_EQ(miss.events.size(), 1u);
  EXPECT_EQ(miss.events[0].name, "ErrorEvent");
  // The miss fails with the request layer's transport error, as a lookup that reaches no server
  // should.
  EXPECT_EQ(miss.events[0].userInfo["OriginalError"]["domain"], QuelvixRequest::kTransportErrorDomain);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(queued_.size(), 1u) << "only the use served from the cache is queued";
  auto queued = QuelvixObtainKey::parseSerializedRequest(queued_[0]);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->fingerprint, QXKeyManager::fingerprintBase64FromData(cached->dna()));
  EXPECT_EQ(queued->parameters.at("operation"), "READ");
  // The time of the use is not stored among the request parameters.
  EXPECT_EQ(queued->parameters.count("timestamp"), 0u);
}

// The front end of the access manager: a correct password whenever asked, and the notices kept.
class PromptRecorder : public QXAccessManagerDelegate {
 public:
  // Always answers with the right password and ignores the int; each prompt's text is kept, so the
  // number of prompts can be checked.
  std::optional<std::string> requestUserPasswordWithText(const std::string& text, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    prompts.push_back(text);
    return kPassword;
  }
  void notifyErrorWithText(const std::string& text, const std::string& title) override {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(title + " " + text);
  }
  void updateStatus(bool, bool, int) override {}
  std::mutex mutex;
  std::vector<std::string> prompts;
  std::vector<std::string> notices;
};

// Allows UI, so the access manager may prompt the user through PromptRecorder.
class PromptingDelegate : public RecordingDelegate {
 public:
  bool shouldShowUiAlerts() override { return true; }
};

TEST_F(KeyManagerServerTest, OfflineLookupsFollowTheAccessPolicyOverADrivenClock) {
  // Read by the offline manager through the lambda; set to false only after the server stops.
  bool online = true;
  auto offline = std::make_shared<QXOfflineAccessManager>(
      QXOfflineAccessManager::Options{[&] { return online; }, [] {}});
  auto cache = std::make_shared<QXFileKeyDatabase>();
  QXAccessManager::Options options;
  options.heartbeat = false;
  options.offlinePolicy = offline;
  // Verified only when this test's own cache accepts the password.
  options.passwordCheck = [cache](std::string_view password) {
    return cache->testPassword(password) ? QXAccessManager::PasswordCheck::Verified
                                         : QXAccessManager::PasswordCheck::Wrong;
  };
  QXAccessManager access(options);
  PromptRecorder prompt;
  access.setDelegate(&prompt);
  ASSERT_TRUE(cache->initCacheForUser(kEmail, kPassword, &access));
  // A 3600 s offline lifetime, which the later notice shows as "1 hours".
  access.setupAccessWithOfflineTimeout(3600, 0);  // as the user-settings call would

  auto s = services();
  s.keyCache = [cache] { return cache; };
  // Lock checks and access registration go through this test's access manager, so offline lookups
  // follow its policy.
  s.isLocked = [&](int mode) { return access.isLocked(mode, 0); };
  s.registerAccess = [&](int flags) { access.registerAccess(flags); };
  QXKeyManager manager(s);
  auto parser = container("offline.txt", "offline");
  ASSERT_EQ(manager.cacheKeyForParserSynchrounous(*parser), std::nullopt);

  machine_->server().stop();
  online = false;
  // Stop the server, clear online, then refresh, so the offline manager sees the machine as
  // offline before any lookup.
  offline->updateCache();
  ManualClock clock;
  {
    // Without prompting, the first offline lookup is refused (status 3).
    RecordingDelegate quiet;
    EXPECT_FALSE(manager.obtainKeyForFileParser(*parser, &quiet));
    // Refused without a prompt, leaving the policy locked.
    EXPECT_EQ(offline->status(), QXOfflineAccessPolicy::kOfflineLocked);
    EXPECT_TRUE(prompt.prompts.empty());
  }
  {
    // A lookup that may prompt asks for the password once, then reads the cache.
    PromptingDelegate asking;
    EXPECT_TRUE(manager.obtainKeyForFileParser(*parser, &asking));
    ASSERT_EQ(asking.events.size(), 1u);
    EXPECT_NE(asking.events[0].decryptor, nullptr);
    // Exactly one prompt, with the offline prompt text; the password is verified against the cache
    // and the policy becomes unlocked.
    EXPECT_EQ(prompt.prompts, std::vector<std::string>{QXAccessManager::kOfflinePromptText});
    EXPECT_EQ(offline->status(), QXOfflineAccessPolicy::kOfflineUnlocked);
    // The use is reported in the background; offline, it is queued for the server instead.
    manager.waitUntilIdle();
    std::lock_guard<std::mutex> lock(mutex_);
    // The server is down, so the background report is queued.
    EXPECT_EQ(queued_.size(), 1u);
  }
  // The lifetime passed since the unlock: refused without a prompt.
  clock.advance(std::chrono::seconds(3601));
  {
    PromptingDelegate asking;
    EXPECT_FALSE(manager.obtainKeyForFileParser(*parser, &asking));
    EXPECT_EQ(offline->status(), QXOfflineAccessPolicy::kOfflineExpired);
    EXPECT_EQ(prompt.prompts.size(), 1u) << "no second prompt";
    ASSERT_FALSE(prompt.notices.empty());
    // The notice is the title, a space, then the text, as PromptRecorder joins them.
    EXPECT_EQ(prompt.notices.back(),
              "Offline Access Unavailable Offline access is limited to 1 hours. Please reconnect to the "
              "Internet to allow further access.");
  }
  manager.waitUntilIdle();
  access.setDelegate(nullptr);
  // Still 1: the expired lookup added nothing to queued_.
  EXPECT_EQ(queued_.size(), 1u) << "refused lookups are not uses";
  // Restarted so later tests of the suite find a running server.
  ASSERT_TRUE(machine_->server().restart()) << machine_->server().error();
}

}  // namespace
}  // namespace qx::test
