/*
 * Tests CredentialsManager's static API against a fresh temporary folder per test. Each test gets
 * its own preferences file and a file-backed secret store, and some switch to FakeStore to make
 * reads fail or writes truncate. The cases cover what sign-in, user data, sign-out and clear-all
 * leave in the record, the text form of typed settings, refusing to overwrite an unreadable
 * record, damaged records, concurrent writers, migration of legacy items, and keeping secrets out
 * of logs. They also check that CredentialsManagerKeyMaterial follows changes made in this process
 * and in a forked child. CredentialsManager is global, so SetUp installs and TearDown removes
 * every hook a test can change.
 */
#include "common/server/credentials_manager.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/file_secret_store.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/util/log.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

using CM = CredentialsManager;

// An in-memory store whose faults a test can switch on.
class FakeStore : public SecretStore {
 public:
  // Yields before taking the lock so that concurrent callers interleave more often. A missing item
  // returns the default-constructed lookup, while `failReads` returns a Failed status with an
  // error.
  SecretLookup find(const std::string& service, const std::string& account) override {
    std::this_thread::yield();  // widen the window between a read and the following write
    std::lock_guard<std::mutex> lock(mutex);
    SecretLookup out;
    if (failReads) {
      out.status = SecretLookup::Status::Failed;
      out.error = Error::make("FakeStore", 9, "store is down");
      return out;
    }
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return out;
    out.status = SecretLookup::Status::Found;
    out.secret = it->second;
    return out;
  }
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             Error*) override {
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mutex);
    ++writes;
    // With `corruptWrites` only the first half is kept (a 10-byte secret is stored as 5 bytes), so
    // reading back what was written finds a different value.
    items[service + "/" + account] = corruptWrites ? secret.substr(0, secret.size() / 2) : secret;
    return true;
  }
  bool remove(const std::string& service, const std::string& account, Error*) override {
    std::lock_guard<std::mutex> lock(mutex);
    items.erase(service + "/" + account);
    return true;
  }
  std::string description() const override { return "fake"; }

  std::mutex mutex;
  std::map<std::string, std::string> items;
  bool failReads = false;
  bool corruptWrites = false;
  // Counts every `store` call so a test can prove that no write happened.
  int writes = 0;
};

class CredentialsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qx-cm-XXXXXX";
    root_ = mkdtemp(tmpl);
    prefs_ = std::make_unique<Preferences>(root_ + "/prefs.plist");
    CM::setPreferences(prefs_.get());
    useFileStore();
  }
  void TearDown() override {
    // The global sink, store and preferences pointer are reset before the folder is removed,
    // because CredentialsManager would otherwise keep the address of `prefs_` after the fixture is
    // destroyed.
    Log::setSink({});
    CM::setSecretStore(nullptr, "");
    CM::setPreferences(nullptr);
    std::filesystem::remove_all(root_);
  }
  void useFileStore() {
    CM::setSecretStore(std::make_shared<FileSecretStore>(root_ + "/secrets"), root_ + "/record.lock");
  }
  std::shared_ptr<FakeStore> useFakeStore() {
    auto fake = std::make_shared<FakeStore>();
    CM::setSecretStore(fake, root_ + "/record.lock");
    return fake;
  }
  // A failed read and an empty record both come back as an empty map, so tests that must tell them
  // apart call the store or CredentialsManager directly.
  CM::Record record() { return CM::readRecord().value_or(CM::Record{}); }

  std::string root_;
  std::unique_ptr<Preferences> prefs_;
};

TEST_F(CredentialsManagerTest, SignInReplacesTheRecordAndUserDataAddsTheSalt) {
  // Sets a number variable, a key cache key and user data before sign-in, and the checks below
  // show that sign-in drops all three.
  ASSERT_TRUE(CM::setNumberValue(5, "pwd_changed_time"));
  ASSERT_TRUE(CM::setKeyCacheEncryptionKey(asBytes("old cache key")));
  ASSERT_TRUE(CM::setUserDataWithSalt("old-salt", "PK0", "0"));

  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  const CM::Record r = record();
  // The five entries are the e-mail, token, secret, version and timestamp.
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.at(CM::kEmailKey), "ann@example.com");
  EXPECT_EQ(r.at(CM::kTokenKey), "tok");
  EXPECT_EQ(r.at(CM::kSecretKey), "sec");
  EXPECT_EQ(r.at(CM::kVersionKey), "2");
  EXPECT_FALSE(r.at(CM::kTimestampKey).empty());
  EXPECT_TRUE(CM::isLoggedIn());
  EXPECT_FALSE(CM::getEncryptionKeySalt());
  EXPECT_FALSE(CM::getKeyCacheEncryptionKey());
  EXPECT_FALSE(CM::getNumberForKey("pwd_changed_time"));

  ASSERT_TRUE(CM::setUserDataWithSalt("c2FsdA", "PUBKEY", "17"));
  EXPECT_EQ(CM::getEncryptionKeySalt(), "c2FsdA");
  EXPECT_EQ(CM::getPublicKey(), "PUBKEY");
  EXPECT_EQ(CM::getPublicKeyId(), "17");
  EXPECT_EQ(CM::getToken(), "tok") << "user data keeps the credentials";
  // A second Preferences object reading the same file proves that the key id was written to disk
  // and not only held in memory.
  Preferences reread(root_ + "/prefs.plist");
  reread.reload();
  EXPECT_EQ(reread.getString(CM::kPublicKeyIdPreference), "17") << "public key must reach the disk";
}

TEST_F(CredentialsManagerTest, SignOutKeepsTheEmailAndClearAllForgetsIt) {
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  ASSERT_TRUE(CM::setUserDataWithSalt("salt", "PK", "1"));
  ASSERT_TRUE(CM::setStringValue("{\"id\":1}", "team_id"));

  ASSERT_TRUE(CM::clearAccessCredentials());
  EXPECT_FALSE(CM::isLoggedIn());
  EXPECT_EQ(CM::getEmail(), "ann@example.com");
  // After sign-out only the e-mail and the version are left, and the public key and its id are
  // gone as well.
  EXPECT_EQ(record(), (CM::Record{{CM::kEmailKey, "ann@example.com"}, {CM::kVersionKey, "2"}}));
  EXPECT_FALSE(CM::getPublicKey());
  EXPECT_FALSE(CM::getPublicKeyId());

  ASSERT_TRUE(CM::clearAll());
  EXPECT_EQ(record(), (CM::Record{{CM::kVersionKey, "2"}}));
}

// The key material keeps what it read; every change of user must still reach the next container.
TEST_F(CredentialsManagerTest, KeyMaterialFollowsEveryChangeOfUser) {
  // Runs `change` in a child process, as a one-shot command would.
  const auto elsewhere = [](const std::function<bool()>& change) {
    // The child leaves through `_exit` with 0 on success, so no exit handlers or test teardown run
    // twice. The parent reports success only if the fork worked, it reaped that child, and the
    // child exited normally with status 0.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(change() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> change;
    std::optional<std::string> email, salt, publicKey, team;
  };
  // Each case lists the expected e-mail, salt, public key and team after its change. In the
  // other-process cases the public key stays at the first user's value, because this process does
  // not reread its preferences.
  const std::vector<Case> cases = {
      {"sign-out here", [] { return CM::clearAccessCredentials(); }, "ann@example.com", std::nullopt, std::nullopt,
       std::nullopt},
      {"sign-in of another user here",
       [] { return CM::setCredentialsWithEmail("bob@example.com", "t", "s") && CM::setUserDataWithSalt("Ym9i", "PKB", "2"); },
       "bob@example.com", "Ym9i", "PKB", std::nullopt},
      {"new salt and key here", [] { return CM::setUserDataWithSalt("bmV3", "PKN", "3"); }, "ann@example.com", "bmV3",
       "PKN", "{\"id\":1}"},
      {"team removed here", [] { return CM::setStringValue(std::nullopt, "team_id"); }, "ann@example.com", "YW5u",
       "PKA", std::nullopt},
      {"sign-out in another process", [&] { return elsewhere([] { return CM::clearAccessCredentials(); }); },
       "ann@example.com", std::nullopt, "PKA", std::nullopt},
      {"sign-in of another user in another process",
       [&] { return elsewhere([] { return CM::setCredentialsWithEmail("bob@example.com", "t", "s"); }); },
       "bob@example.com", std::nullopt, "PKA", std::nullopt},
  };
  // Every case starts by signing in the first user again with salt, key and team, so no case
  // depends on the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
    ASSERT_TRUE(CM::setUserDataWithSalt("YW5u", "PKA", "1"));
    ASSERT_TRUE(CM::setStringValue("{\"id\":1}", "team_id"));
    // A new material object per case, so no snapshot from an earlier case can answer.
    CredentialsManagerKeyMaterial material;
    for (int round = 0; round < 2; ++round) {  // the second round is served from what was kept
      EXPECT_EQ(material.email(), "ann@example.com");
      EXPECT_EQ(material.encryptionKeySalt(), "YW5u");
      EXPECT_EQ(material.publicKey(), "PKA");
      EXPECT_EQ(material.publicKeyId(), "1");
      EXPECT_EQ(material.teamId(), "{\"id\":1}");
    }
    // The change comes after two rounds of reads, so a correct answer below needs the generation
    // to have moved.
    ASSERT_TRUE(c.change());
    EXPECT_EQ(material.email(), c.email);
    EXPECT_EQ(material.encryptionKeySalt(), c.salt);
    // The preferences are this process's own; another process's key is not seen here.
    EXPECT_EQ(material.publicKey(), c.publicKey);
    EXPECT_EQ(material.teamId(), c.team);
  }
}

TEST_F(CredentialsManagerTest, KeyMaterialDoesNotKeepWhatAFailingStoreGave) {
  auto fake = useFakeStore();
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  CredentialsManagerKeyMaterial material;
  // The failing read must give no e-mail. The same object then gives the e-mail once the store
  // recovers, which shows that the failure was not kept.
  fake->failReads = true;
  EXPECT_FALSE(material.email());
  fake->failReads = false;
  EXPECT_EQ(material.email(), "ann@example.com");
}

TEST_F(CredentialsManagerTest, TypedSettingsRoundTripAndRemove) {
  ASSERT_TRUE(CM::setStringValue("a = \"b\"; {c}", "s"));
  ASSERT_TRUE(CM::setNumberValue(-42, "n"));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the value must round-trip
  // as an integer.
  ASSERT_TRUE(CM::setNumberValue(9007199254740993LL, "big"));
  const auto when = std::chrono::system_clock::from_time_t(1700000000);
  ASSERT_TRUE(CM::setDateValue(when, "d"));
  const Bytes key = {0, 1, 0xfe, 0xff, 0x3e, 0x3f};
  ASSERT_TRUE(CM::setKeyCacheEncryptionKey(key));

  EXPECT_EQ(CM::getStringForKey("s"), "a = \"b\"; {c}");
  EXPECT_EQ(CM::getNumberForKey("n"), -42);
  EXPECT_EQ(CM::getNumberForKey("big"), 9007199254740993LL);
  EXPECT_EQ(CM::getDateForKey("d"), when);
  // Dates are kept under the "variables." prefix as UTC text in ISO 8601 form.
  EXPECT_EQ(record().at("variables.d"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(CM::getKeyCacheEncryptionKey(), key);
  EXPECT_EQ(record().at(CM::kKeyCacheKey), "AAH-_z4_") << "web-safe alphabet, no padding";

  struct BadText {
    const char* text;
  };
  // Trailing letters, empty text, a fraction and digits beyond the 64-bit range must each read as
  // neither a number nor a date.
  for (BadText bad : {BadText{"12abc"}, BadText{""}, BadText{"1.5"}, BadText{"99999999999999999999"}}) {
    ASSERT_TRUE(CM::setStringValue(std::string(bad.text), "n"));
    EXPECT_FALSE(CM::getNumberForKey("n")) << bad.text;
    EXPECT_FALSE(CM::getDateForKey("n")) << bad.text;
  }

  // Setting nullopt, or clearing the key cache key, removes the entry.
  ASSERT_TRUE(CM::setStringValue(std::nullopt, "s"));
  ASSERT_TRUE(CM::setDateValue(std::nullopt, "d"));
  ASSERT_TRUE(CM::clearKeyCacheEncryptionKey());
  EXPECT_FALSE(CM::getStringForKey("s"));
  EXPECT_FALSE(CM::getDateForKey("d"));
  EXPECT_FALSE(CM::getKeyCacheEncryptionKey());
  // Removed settings leave no key at all, not an empty value.
  EXPECT_EQ(record().count("variables.s") + record().count("variables.d"), 0u);
}

TEST_F(CredentialsManagerTest, RecordSurvivesAFreshStoreObject) {
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  ASSERT_TRUE(CM::setNumberValue(3, "x"));
  // A new FileSecretStore over the same folder must find the record that the earlier object wrote.
  useFileStore();  // as the next process would open it
  EXPECT_TRUE(CM::isLoggedIn());
  EXPECT_EQ(CM::getNumberForKey("x"), 3);
}

TEST_F(CredentialsManagerTest, UnverifiedWriteFailsAndLeavesThePreferencesAlone) {
  auto fake = useFakeStore();
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  fake->corruptWrites = true;
  // The truncated write fails the read-back check, so the update fails, the public key never
  // reaches the preferences, and the next sign-in fails the same way.
  EXPECT_FALSE(CM::setUserDataWithSalt("salt", "PK", "1"));
  EXPECT_FALSE(CM::getPublicKey()) << "the public key is stored only after a verified write";
  EXPECT_FALSE(CM::setCredentialsWithEmail("bob@example.com", "t", "s"));
}

TEST_F(CredentialsManagerTest, FailingStoreIsNeverOverwrittenByAnUpdate) {
  auto fake = useFakeStore();
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
  // While reads fail, updates must fail without calling `store`, and the user reads as signed out.
  // Once reads work again the old token is still there.
  const int writesBefore = fake->writes;
  fake->failReads = true;
  EXPECT_FALSE(CM::setNumberValue(1, "x"));
  EXPECT_FALSE(CM::setKeyCacheEncryptionKey(asBytes("k")));
  EXPECT_FALSE(CM::isLoggedIn());
  EXPECT_EQ(fake->writes, writesBefore) << "an unreadable record must not be replaced by a fresh one";
  fake->failReads = false;
  EXPECT_EQ(CM::getToken(), "tok");
}

TEST_F(CredentialsManagerTest, DamagedRecordReadsEmptyAndIsReplacedByTheNextChange) {
  auto fake = useFakeStore();
  // Writes unparsable text straight into the store, bypassing CredentialsManager.
  fake->items[std::string(CM::kService) + "/" + CM::kAccount] = "{ user.email = x; ";
  // A damaged record reads as empty rather than as a failure, so the next update is allowed to
  // replace it.
  EXPECT_EQ(record(), CM::Record{});
  EXPECT_FALSE(CM::isLoggedIn());
  ASSERT_TRUE(CM::setNumberValue(1, "x"));
  EXPECT_EQ(CM::getNumberForKey("x"), 1);
}

// Key cache, offline access and the main thread all change the record at once; every change must
// survive, which needs the read-modify-write serialised.
TEST_F(CredentialsManagerTest, ConcurrentChangesFromManyThreadsLoseNothing) {
  // Runs once on the in-memory store, whose yields widen the race window, and once on the file
  // store.
  for (bool fileStore : {false, true}) {
    SCOPED_TRACE(fileStore ? "file store" : "in-memory store");
    if (fileStore) {
      useFileStore();
    } else {
      useFakeStore();
    }
    ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "tok", "sec"));
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread and iteration gets its own name, so all 6 × 15 = 90 variables must be
          // present at the end.
          const std::string name = "t" + std::to_string(t) + "." + std::to_string(i);
          bool ok = CM::setNumberValue(i, name);
          // Thread 0 also rewrites the key cache key each round, mixing a second kind of update
          // into the race.
          if (t == 0) ok = ok && CM::setKeyCacheEncryptionKey(asBytes(name));
          if (!ok) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const CM::Record r = record();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(r.count("variables.t" + std::to_string(t) + "." + std::to_string(i)), 1u) << t << "." << i;
      }
    }
    EXPECT_EQ(r.at(CM::kTokenKey), "tok");
    EXPECT_TRUE(r.count(CM::kKeyCacheKey));
  }
}

TEST_F(CredentialsManagerTest, UpdateRecordChangesSeveralKeysAtOnceOrNothing) {
  // Both keys are written in one read-modify-write, and the callback returns true to keep the
  // change.
  ASSERT_TRUE(CM::updateRecord([](CM::Record& r) {
    r["variables.offline_mode_flag"] = "1";
    r["variables.offline_mode_timestamp"] = "2024-01-01T00:00:00Z";
    return true;
  }));
  EXPECT_EQ(CM::getNumberForKey("offline_mode_flag"), 1);
  EXPECT_TRUE(CM::getDateForKey("offline_mode_timestamp"));
  // The callback clears the map but returns false, so nothing is written. updateRecord still
  // reports success, and the flag is unchanged.
  ASSERT_TRUE(CM::updateRecord([](CM::Record& r) {
    r.clear();
    return false;  // abandoned
  }));
  EXPECT_EQ(CM::getNumberForKey("offline_mode_flag"), 1);
}

TEST_F(CredentialsManagerTest, MigrationTable) {
  // Store items are keyed as service + "/" + account, the same key FakeStore builds.
  const std::string item = std::string(CM::kService) + "/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // account -> secret
    CM::Record expected;                          // empty: no record
    bool legacyLeft;
  };
  const std::string versioned = R"({"credential_manager.version":"2","user.email":"a@x.io","user.token.token":"t","user.token.secret":"s"})";
  const Case cases[] = {
      {"nothing stored", {}, {}, false},
      {"legacy items become a record reduced to the e-mail",
       {{"user.email", "a@x.io"}, {"user.token.token", "t"}, {"user.token.secret", "s"}, {"keycache.token", "k"}},
       {{CM::kEmailKey, "a@x.io"}, {CM::kVersionKey, "2"}},
       false},
      {"record without a version is reduced",
       {{CM::kAccount, R"({"user.email":"a@x.io","user.token.token":"t","keycache.token":"k"})"}},
       {{CM::kEmailKey, "a@x.io"}, {CM::kVersionKey, "2"}},
       false},
      {"current record is kept and legacy items ignored",
       {{CM::kAccount, versioned}, {"user.email", "old@x.io"}},
       {{CM::kEmailKey, "a@x.io"}, {CM::kTokenKey, "t"}, {CM::kSecretKey, "s"}, {CM::kVersionKey, "2"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = useFakeStore();
    for (const auto& [account, secret] : c.before) fake->items[item + account] = secret;
    // Each case starts from a fresh FakeStore. After migration the legacy keycache item is always
    // gone, and the legacy e-mail item stays only when a current record already existed.
    ASSERT_TRUE(CM::migrateKeyChain());
    EXPECT_EQ(record(), c.expected);
    EXPECT_EQ(fake->items.count(item + "user.email") == 1, c.legacyLeft);
    EXPECT_EQ(fake->items.count(item + "keycache.token"), 0u);
  }
}

TEST_F(CredentialsManagerTest, SecretsStayOutOfLogsAndErrors) {
  std::vector<std::string> lines;
  Log::setSink([&](Log::Level, std::string_view text) { lines.emplace_back(text); });
  auto fake = useFakeStore();
  ASSERT_TRUE(CM::setCredentialsWithEmail("ann@example.com", "TOKEN-1234", "SECRET-5678"));
  ASSERT_TRUE(CM::setKeyCacheEncryptionKey(asBytes("CACHEKEY-9")));
  // Appending text damages the stored record, so the read below takes its parse-failure path.
  fake->items[std::string(CM::kService) + "/" + CM::kAccount] += "garbage";  // damaged record
  CM::readRecord();
  // Drives an unverified write and then a failed read, and collects the error text together with
  // every logged line.
  fake->corruptWrites = true;
  Error error;
  CM::updateRecord([](CM::Record& r) { r["x"] = "SECRET-5678"; return true; }, &error);
  fake->corruptWrites = false;
  fake->failReads = true;
  CM::updateRecord([](CM::Record&) { return true; }, &error);
  lines.push_back(error.description());
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // Every line is checked for every string in this list.
    for (const char* secret : {"TOKEN-1234", "SECRET-5678", "CACHEKEY-9", "Q0FDSEVLRVktOQ"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace qx
