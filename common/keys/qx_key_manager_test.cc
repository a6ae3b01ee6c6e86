// The key manager without a server: cache hits, refusals, reply handling, the width of the
// queue and the serialised form. Server exchanges are covered in tests/keymanager.
#include "common/keys/qx_key_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/quelvix_obtain_key.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/temp_cache_home.h"
#include "common/util/base64.h"

namespace qx {
namespace {

// Answers recorded from the worker threads.
class RecordingDelegate : public QXKeyManagerDelegate {
 public:
  // `ui` is what shouldShowUiAlerts returns. In the refusal cases, a locked manager with ui true
  // asks for lock mode 2 instead of 1.
  explicit RecordingDelegate(bool ui = false) : ui_(ui) {}
  bool shouldShowUiAlerts() override { return ui_; }
  // Locked because answers arrive on worker threads. onWorker turns false for good once any answer
  // comes on the thread that built the delegate.
  void keyObtained(const QXKeyEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
    onWorker = onWorker && std::this_thread::get_id() != testThread;
  }
  // Errors take the same recording path, so `events` holds both kinds in arrival order and the
  // tests tell them apart by name.
  void errorInGettingKey(const QXKeyEvent& e) override { keyObtained(e); }

  std::mutex mutex;
  std::vector<QXKeyEvent> events;
  bool onWorker = true;
  // Captured at construction, which happens on the test's own thread; that thread is what the
  // answers are compared against.
  std::thread::id testThread = std::this_thread::get_id();

 private:
  bool ui_;
};

// A container of the test user and its descriptor, as the writer cached it.
struct Container {
  testing::TempDir dir;
  QuelvixFileParser parser;
  std::string descriptor;
  std::string fingerprint;
  // The plaintext that the first test compares with the decrypted output.
  Bytes plain = testing::patternBytes(5000, 7);

  // The recording store captures the descriptor and fingerprint the writer would cache, so tests
  // can seed a key cache or leave it empty. The parser then reads the written container back.
  Container() {
    testing::writeFile(dir.file("a.txt"), plain);
    testing::RecordingKeyStore store;
    const auto user = testing::testUser();
    QuelvixFileWriterV2 writer(user, &store);
    EXPECT_TRUE(writer.encrypt(dir.file("a.txt"), dir.file("a.txt.quelvix"), true));
    descriptor = store.descriptor;
    fingerprint = store.fingerprint;
    EXPECT_TRUE(parser.initFromQuelvixFile(dir.file("a.txt.quelvix")));
    // The "path" parameter of any report comes from this reported path, not from the temporary
    // directory, so the expected parameters stay fixed.
    parser.setReportedFilePath("/Quelvix/a.txt");
  }
};

// A server address where nothing listens, so every request fails at transport level.
class Environment : public ::testing::Environment {
 public:
  // Points every server host at a place where nothing listens and exports the file through
  // QUELVIX_DEPLOYMENT, overwriting any value already set. A server call then fails with a
  // transport error instead of reaching a real service.
  void SetUp() override {
    const std::string path = dir_.file("deployment.json");
    std::ofstream(path) << R"({"web_host":"http://127.0.0.1:9","api_host":"http://127.0.0.1:9/api",)"
                        << R"("probe_host":"127.0.0.1:9","consumer_key":"k","consumer_secret":"s"})";
    setenv("QUELVIX_DEPLOYMENT", path.c_str(), 1);
  }

 private:
  testing::TempDir dir_;
};
// Registered at namespace scope so gtest runs SetUp before any test; gtest takes ownership of the
// environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A fresh key cache in a temporary home, plus services that record lock checks, access
// registrations and queued offline events. The counters are guarded by `mutex` because the
// services are called from worker threads.
struct Fixture {
  TempCacheHome home;
  FakeKeyCacheDelegate keeper;
  std::shared_ptr<QXFileKeyDatabase> cache = std::make_shared<QXFileKeyDatabase>();
  std::mutex mutex;
  std::vector<int> lockModes;
  std::vector<std::string> queued;
  int accesses = 0;
  bool locked = false;
  bool signedIn = true;

  // The cache must be opened for a user before addFileKey and lookups can use it; a failure shows
  // as a test failure rather than an abort.
  Fixture() { EXPECT_TRUE(cache->initCacheForUser("u@example.com", "pw", &keeper)); }

  QXKeyManager::Services services() {
    // Starts from the standard services and overrides only the hooks the tests observe; all the
    // others stay as standard.
    QXKeyManager::Services s = QXKeyManager::Services::standard();
    // Records each requested mode and answers with `locked`, which lets a case force the refusal
    // path.
    s.isLocked = [this](int mode) {
      std::lock_guard<std::mutex> lock(mutex);
      lockModes.push_back(mode);
      return locked;
    };
    s.registerAccess = [this](int flags) {
      std::lock_guard<std::mutex> lock(mutex);
      // Every access registration must carry flags 3.
      EXPECT_EQ(flags, 3);
      ++accesses;
    };
    // Each lookup gets the same shared database, so a test can check afterwards what a reply
    // stored.
    s.keyCache = [this] { return cache; };
    // With signedIn false no token exists, which is how the "signed out" case forces a failure
    // when the key is not cached.
    s.token = [this]() -> std::optional<QuelvixToken> {
      if (!signedIn) return std::nullopt;
      return QuelvixToken("t", "s");
    };
    // Collects the serialised requests that would be reported once the server is reachable again.
    s.logOfflineEvent = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      queued.push_back(text);
    };
    return s;
  }
};

TEST(KeyManagerTest, CachedKeyIsServedAndTheUseReportedInTheBackground) {
  Fixture f;
  Container c;
  // Seeding the cache makes the lookup succeed without any server.
  ASSERT_TRUE(f.cache->addFileKey(c.descriptor, c.fingerprint));
  QXKeyManager manager(f.services());
  RecordingDelegate delegate;

  // The call returns only after the delegate has been answered, which is why `events` can be read
  // here without taking its lock.
  ASSERT_TRUE(manager.obtainKeyForFileParser(c.parser, &delegate));
  ASSERT_EQ(delegate.events.size(), 1u);
  EXPECT_EQ(delegate.events[0].name, "DecryptFileEvent");
  ASSERT_NE(delegate.events[0].decryptor, nullptr);
  EXPECT_TRUE(delegate.onWorker);
  testing::TempDir out;
  // An empty output file is created first, then filled by decryptInto.
  testing::writeFile(out.file("plain"), {});
  ASSERT_TRUE(c.parser.decryptInto(out.file("plain"), *delegate.events[0].decryptor));
  EXPECT_EQ(testing::readFile(out.file("plain")), c.plain);

  // The "READ" report cannot reach a server: the use is queued, without a "timestamp" field.
  manager.waitUntilIdle();
  // waitUntilIdle let the background READ report finish; the lock still guards the counters the
  // worker wrote.
  std::lock_guard<std::mutex> lock(f.mutex);
  // One lock check in mode 1, because this delegate does not allow alerts.
  EXPECT_EQ(f.lockModes, std::vector<int>{1});
  EXPECT_EQ(f.accesses, 1);
  ASSERT_EQ(f.queued.size(), 1u);
  // The queued text must read back into the same fingerprint and the exact parameters of the
  // report.
  auto queued = QuelvixObtainKey::parseSerializedRequest(f.queued[0]);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->fingerprint, c.fingerprint);
  EXPECT_EQ(queued->parameters,
            (QuelvixObtainKey::Parameters{{"header", "2"},
                                          {"md", Base64::encodeUrl(c.parser.metaData())},
                                          {"path", "/Quelvix/a.txt"},
                                          {"operation", "READ"}}));
}

TEST(KeyManagerTest, RefusalsReachTheDelegateAsErrors) {
  struct Case {
    const char* name;
    bool locked;
    bool signedIn;
    bool ui;
    int expectedMode;
    const char* description;
  };
  // Each case builds its own Fixture, so lock modes and counters start empty; no key is ever
  // cached in these fixtures.
  const Case cases[] = {
      {"locked, may prompt", true, true, true, 2, "Access to secure files is locked."},
      {"locked, no prompt", true, true, false, 1, "Access to secure files is locked."},
      // Not cached and no token: an error instead of a silent success.
      {"signed out", false, false, false, 1, "not signed in"},
  };
  Container c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.locked = k.locked;
    f.signedIn = k.signedIn;
    QXKeyManager manager(f.services());
    RecordingDelegate delegate(k.ui);
    // A refusal both returns false and sends exactly one ErrorEvent to the delegate.
    EXPECT_FALSE(manager.obtainKeyForFileParser(c.parser, &delegate));
    ASSERT_EQ(delegate.events.size(), 1u);
    const auto& e = delegate.events[0];
    EXPECT_EQ(e.name, "ErrorEvent");
    EXPECT_EQ(e.userInfo["OriginalError"]["domain"], "QuelvixErrorDomain");
    EXPECT_EQ(e.userInfo["OriginalError"]["code"], -1);
    EXPECT_EQ(e.userInfo["OriginalError"]["userInfo"]["NSLocalizedDescription"], k.description);
    EXPECT_EQ(e.userInfo["DisplayErrorToUser"], true);
    // userInfo is filled only when an alert was prepared, so its presence shows the standard alert
    // hook answered.
    EXPECT_TRUE(e.userInfo.contains("AlertView"));
    manager.waitUntilIdle();
    // Mode 2 is asked only when access is locked and the delegate allows alerts; every other case
    // uses mode 1.
    EXPECT_EQ(f.lockModes, std::vector<int>{k.expectedMode});
    // Access is registered only when the lock check passes, so the signed-out case still counts
    // one access before failing for lack of a token.
    EXPECT_EQ(f.accesses, k.locked ? 0 : 1);
    // None of these failures is an offline error on a cached key, so nothing is queued for later.
    EXPECT_TRUE(f.queued.empty());
  }
  // No fingerprint: nothing is queued and nobody is called.
  Fixture f;
  QXKeyManager manager(f.services());
  RecordingDelegate delegate;
  // A default parser has no fingerprint, so the lookup is refused before any service or delegate
  // is called.
  QuelvixFileParser empty;
  EXPECT_FALSE(manager.obtainKeyForFileParser(empty, &delegate));
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_TRUE(f.lockModes.empty());
}

TEST(KeyManagerTest, ServerRepliesDecideCachingAndTheEngine) {
  Container c;
  // The descriptor as JSON, so each reply can embed it under "key".
  const auto key = nlohmann::json::parse(c.descriptor);
  struct Case {
    const char* name;
    std::string reply;
    bool cacheResult;
    bool cached;
    bool engine;
    const char* errorDomain;  // null: success
  };
  // Traced through integerValue: 3600, "60" and 1.5 (as 1) keep caching on; 0, "0", 1e30, -1e300,
  // 2^64-1 and the overlong text all give 0 and turn it off. With cacheResult false nothing is
  // stored whatever the lifetime says. A missing key still succeeds, but with no engine and
  // nothing cached; a non-object "key" is cached but yields no engine.
  const Case cases[] = {
      {"plain reply", nlohmann::json{{"key", key}, {"cache_lifetime", 3600}}.dump(), true, true, true, nullptr},
      {"numeric text lifetime", nlohmann::json{{"key", key}, {"cache_lifetime", "60"}}.dump(), true, true, true, nullptr},
      {"no lifetime", nlohmann::json{{"key", key}}.dump(), true, true, true, nullptr},
      {"lifetime 0", nlohmann::json{{"key", key}, {"cache_lifetime", 0}}.dump(), true, false, true, nullptr},
      {"lifetime \"0\"", nlohmann::json{{"key", key}, {"cache_lifetime", "0"}}.dump(), true, false, true, nullptr},
      {"served from the cache", nlohmann::json{{"key", key}, {"cache_lifetime", "1"}}.dump(), false, false, true,
       nullptr},
      // A lifetime that is no usable integer forbids caching, as an unreadable text does.
      {"lifetime 1e30", nlohmann::json{{"key", key}, {"cache_lifetime", 1e30}}.dump(), true, false, true, nullptr},
      {"lifetime -1e300", nlohmann::json{{"key", key}, {"cache_lifetime", -1e300}}.dump(), true, false, true, nullptr},
      {"lifetime 2^64-1", nlohmann::json{{"key", key}, {"cache_lifetime", 18446744073709551615ull}}.dump(), true,
       false, true, nullptr},
      {"lifetime text past 2^63", nlohmann::json{{"key", key}, {"cache_lifetime", "99999999999999999999"}}.dump(),
       true, false, true, nullptr},
      {"lifetime 1.5", nlohmann::json{{"key", key}, {"cache_lifetime", 1.5}}.dump(), true, true, true, nullptr},
      {"no key", R"({"cache_lifetime":3600})", true, false, false, nullptr},
      {"unusable key", R"({"key":{"type":"nothing"}})", true, true, false, nullptr},
      {"not text", std::string("\xff\xfe{}", 4), true, false, false, "Response data could not be decoded into text."},
      {"not JSON", "{\"key\":", true, false, false, "Response text could not be decoded as JSON."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    QXKeyManager manager(f.services());
    RecordingDelegate delegate;
    // Built directly, with keyWasCached false, so the reply can be fed synchronously without going
    // through the manager's queue or any server.
    auto request = std::make_shared<QXKeyRequest>(manager, QXKeyRequest::FileInfo::fromParser(c.parser), &delegate,
                                                  false);
    // The outer optional shows that the completion ran; the inner one holds its error, if any.
    std::optional<std::optional<Error>> completed;
    request->setCompletionBlock([&](const std::optional<Error>& e) { completed = e; });
    request->didFinishLoadingData(Bytes(k.reply.begin(), k.reply.end()), k.cacheResult);

    ASSERT_TRUE(completed);
    EXPECT_EQ(f.cache->getFileKeyForFingerprint(c.fingerprint).has_value(), k.cached);
    ASSERT_EQ(delegate.events.size(), 1u);
    // After finish, resetAndRemoveFromKeyManager clears the delegate, so the request no longer
    // refers to the caller.
    EXPECT_EQ(request->delegate(), nullptr) << "reset after the answer";
    if (k.errorDomain) {
      ASSERT_TRUE(completed->has_value());
      EXPECT_EQ((*completed)->domain, k.errorDomain);
      EXPECT_EQ(delegate.events[0].name, "ErrorEvent");
    } else {
      EXPECT_FALSE(completed->has_value());
      EXPECT_EQ(delegate.events[0].name, "DecryptFileEvent");
      EXPECT_EQ(delegate.events[0].decryptor != nullptr, k.engine);
    }
  }
}

TEST(KeyManagerTest, TenLookupsRunAtOnceAndTheEleventhWaits) {
  Fixture f;
  Container c;
  QXKeyManager::Services s = f.services();
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0;
  bool release = false;
  // Each lookup blocks here until released, counting how many are inside at once. Answering
  // "locked" ends every lookup as a refusal, so no server is involved.
  s.isLocked = [&](int) {
    std::unique_lock<std::mutex> lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --inside;
    return true;
  };
  QXKeyManager manager(s);
  std::vector<std::thread> callers;
  for (int i = 0; i < 11; ++i) {
    // A null delegate is accepted; the lookups still run and fail.
    callers.emplace_back([&] { EXPECT_FALSE(manager.obtainKeyForFileParser(c.parser, nullptr)); });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The 30-second limits only keep a broken queue from hanging the test run.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 10; }));
    // The eleventh caller's thread may not have reached the manager yet on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager.pendingOperationCount() < 11u && std::chrono::steady_clock::now() < deadline) {
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(manager.pendingOperationCount(), 11u);
    // The eleventh is queued, not running: nothing more enters while ten are held.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside > 10; }));
    release = true;
    changed.notify_all();
  }
  for (auto& t : callers) t.join();
  // The maximum seen inside at once is the queue's width of ten.
  EXPECT_EQ(most, 10);
  EXPECT_EQ(manager.pendingOperationCount(), 0u);
}

TEST(QuelvixObtainKeyTest, SerialisedFormReadsBackToTheSecond) {
  // Whole seconds plus 900 ms, so the test can show the fraction is dropped from the text.
  const auto when = std::chrono::system_clock::from_time_t(1709543730) + std::chrono::milliseconds(900);
  // Not executed: the fields alone make the serialised form; the fraction is dropped.
  const std::string text = QuelvixObtainKey().serializeRequestForLaterWithTimestamp(when);
  auto object = nlohmann::json::parse(text);
  EXPECT_EQ(object["timestamp"], "Monday, March 4, 2024 at 9:15:30 AM Coordinated Universal Time");
  EXPECT_TRUE(object["parameters"].is_object());

  const struct {
    std::time_t seconds;
  } times[] = {{0}, {1709543730}, {1709586000}, {4102444799}, {951782400}};
  for (const auto& t : times) {
    const auto tp = std::chrono::system_clock::from_time_t(t.seconds);
    // Whole-second instants must read back to exactly the same time point after formatting.
    auto back = QuelvixObtainKey::parseSerializationDate(QuelvixObtainKey::formatSerializationDate(tp));
    ASSERT_TRUE(back) << t.seconds;
    EXPECT_EQ(*back, tp) << QuelvixObtainKey::formatSerializationDate(tp);
  }
  // Each of these is rejected: an empty text, hour 13 with PM, a day the month does not have,
  // another zone name, and a year past what the clock can hold.
  for (const char* bad : {"", "Monday, March 4, 2024 at 13:15:30 PM Coordinated Universal Time",
                          "Friday, February 30, 2024 at 9:15:30 AM Coordinated Universal Time",
                          "Monday, March 4, 2024 at 9:15:30 AM Central European Time",
                          // beyond what the clock can hold (found by fuzzing)
                          "Monday, March 4, 18272 at 9:15:30 AM Coordinated Universal Time"}) {
    EXPECT_FALSE(QuelvixObtainKey::parseSerializationDate(bad)) << bad;
  }
  // A well-formed timestamp is not enough: a request with the fingerprint "a/b" does not read
  // back.
  EXPECT_FALSE(QuelvixObtainKey::parseSerializedRequest(
      R"({"fingerprint":"a/b","parameters":{},"timestamp":"Monday, March 4, 2024 at 9:15:30 AM Coordinated Universal Time"})"));
  // The key is wrapped with "cache_lifetime" as the text "1", the same form as the "served from
  // the cache" reply case.
  EXPECT_EQ(QuelvixObtainKey::createResponseFromKey(R"({"type":"x"})"),
            [] {
              std::string s = R"({"cache_lifetime":"1","key":{"type":"x"}})";
              return Bytes(s.begin(), s.end());
            }());
}

}  // namespace
}  // namespace qx
