// The offline rules over a driven clock and a file credential store.
#include "common/keys/qx_offline_access_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/format/format_test_support.h"
#include "common/keys/qx_file_key_database.h"
#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/server/credentials_manager.h"

namespace qx {
namespace {

using std::chrono::seconds;

struct Fixture {
  testing::TempDir dir;
  ManualClock clock;
  bool online = true;
  int reports = 0;
  std::shared_ptr<QXOfflineAccessManager> manager;

  Fixture() {
    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir.file("secrets")), dir.file("lock"));
    EXPECT_TRUE(CredentialsManager::setCredentialsWithEmail("u@example.com", "t", "s"));
    manager = std::make_shared<QXOfflineAccessManager>(QXOfflineAccessManager::Options{
        [this] { return online; }, [this] { ++reports; }});
  }
  QXFileKeyDatabase& cache() { return unusedCache; }
  void setOnline(bool value) {
    online = value;
    manager->updateCache();
  }
  bool canRead() { return manager->getReadingEncryptionKeyForId("u@example.com", cache()).has_value(); }
  QXFileKeyDatabase unusedCache;  // the cache argument is never used
};

const Bytes kKey(32, 7);

TEST(OfflineAccessManagerTest, OnlineReadsFreelyAndGoingOfflineLocksUntilThePassword) {
  Fixture f;
  f.manager->setEncryptionKey(kKey, "u@example.com", f.cache());
  EXPECT_EQ(f.manager->status(), 0);
  EXPECT_TRUE(f.canRead());
  for (int i = 0; i < 5; ++i) f.manager->registerAccess();  // not counted online
  EXPECT_EQ(CredentialsManager::getNumberForKey("cache_key_reference_count_remaining"), INT64_MAX);

  f.setOnline(false);
  EXPECT_EQ(f.manager->status(), 3);
  EXPECT_FALSE(f.canRead());
  EXPECT_EQ(f.manager->getWritingEncryptionKeyForId("u@example.com", f.cache()), kKey);
  EXPECT_EQ(CredentialsManager::getDateForKey("cache_key_expiry"), Clock::WallTime{});

  f.manager->resetAccess();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(f.manager->status(), 1) << "access " << i + 1;
    ASSERT_TRUE(f.canRead());
    f.manager->registerAccess();
  }
  EXPECT_EQ(f.manager->status(), 3) << "the 101st access";
  EXPECT_FALSE(f.canRead());

  // The 600-second window ends the unlock even with accesses left.
  f.manager->resetAccess();
  f.clock.advance(seconds(600));
  EXPECT_EQ(f.manager->status(), 1);
  f.clock.advance(seconds(1));
  EXPECT_EQ(f.manager->status(), 3);

  // Back online: the queued uses are reported and the limits lifted.
  EXPECT_EQ(f.reports, 1) << "once, at the first online evaluation";
  f.setOnline(true);
  EXPECT_EQ(f.manager->status(), 0);
  EXPECT_EQ(f.reports, 2);
  EXPECT_TRUE(f.canRead());
  EXPECT_FALSE(CredentialsManager::getDateForKey("offline_mode_timestamp"));
  EXPECT_EQ(f.manager->status(), 0);
  EXPECT_EQ(f.reports, 2);
}

TEST(OfflineAccessManagerTest, LifetimeEndsOfflineAccessWithoutAPassword) {
  struct Case {
    const char* name;
    long long lifetime;  // < 0: not set
    long long after;
    int status;
  };
  const Case cases[] = {
      {"default lifetime, a day less a second", -1, 86400, 1},
      {"default lifetime passed", -1, 86401, 2},
      {"3600, at the limit", 3600, 3600, 1},
      {"3600 and the clock moved past it", 3600, 3601, 2},
      {"lifetime 0, at once", 0, 0, 1},
      {"lifetime 0, a second later", 0, 1, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.manager->setEncryptionKey(kKey, "u@example.com", f.cache());
    if (k.lifetime >= 0) f.manager->setOfflineCacheLifetimeInSecs(k.lifetime);
    EXPECT_EQ(f.manager->shouldCache(), k.lifetime != 0);
    f.setOnline(false);
    EXPECT_EQ(f.manager->status(), 3);
    f.manager->resetAccess();  // the lifetime counts from the last unlock
    // Keep the unlock window open so only the lifetime decides.
    CredentialsManager::setDateValue(Clock::now() + seconds(200000), "cache_key_expiry");
    f.clock.advance(seconds(k.after));
    EXPECT_EQ(f.manager->status(), k.status);
  }
}

TEST(OfflineAccessManagerTest, StoredStateIsReconciledAtTheFirstEvaluation) {
  // A flag left on by an earlier run: online now, so access is online again and reported.
  Fixture f;
  f.manager->setEncryptionKey(kKey, "u@example.com", f.cache());
  CredentialsManager::setNumberValue(1, "offline_mode_flag");
  CredentialsManager::setNumberValue(0, "cache_key_reference_count_remaining");
  EXPECT_EQ(f.manager->status(), 0);
  EXPECT_EQ(f.reports, 1);
  EXPECT_TRUE(f.canRead());

  // A key stored without any limits (no offline state yet): the first online evaluation sets
  // online access up rather than leaving the cache unreadable.
  Fixture g;
  ASSERT_TRUE(CredentialsManager::setKeyCacheEncryptionKey(kKey));
  EXPECT_FALSE(g.canRead());
  EXPECT_EQ(g.manager->status(), 0);
  EXPECT_TRUE(g.canRead());

  // Without a stored key nothing reads, whatever the limits say.
  Fixture h;
  h.manager->setEncryptionKey(std::nullopt, "u@example.com", h.cache());
  EXPECT_EQ(h.manager->status(), 0);
  EXPECT_FALSE(h.canRead());
  EXPECT_FALSE(h.manager->getWritingEncryptionKeyForId("u@example.com", h.cache()));
}

// A file store beside which "another process" changes the record once, at the first read made
// without the record's lock held: the change lands between that read and any write after it.
class RacedStore : public SecretStore {
 public:
  RacedStore(std::shared_ptr<SecretStore> inner, std::string lockPath, std::function<void(nlohmann::json&)> change)
      : inner_(std::move(inner)), lockPath_(std::move(lockPath)), change_(std::move(change)) {}

  SecretLookup find(const std::string& service, const std::string& account) override {
    SecretLookup seen = inner_->find(service, account);
    if (change_ && seen.status == SecretLookup::Status::Found) {
      const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        nlohmann::json record = nlohmann::json::parse(seen.secret, nullptr, false);
        change_(record);
        change_ = nullptr;
        inner_->store(service, account, record.dump(), nullptr);
      }
      if (fd >= 0) ::close(fd);
    }
    return seen;
  }
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             Error* error) override {
    return inner_->store(service, account, secret, error);
  }
  bool remove(const std::string& service, const std::string& account, Error* error) override {
    return inner_->remove(service, account, error);
  }
  std::string description() const override { return "raced " + inner_->description(); }

 private:
  std::shared_ptr<SecretStore> inner_;
  std::string lockPath_;
  std::function<void(nlohmann::json&)> change_;
};

// Another process goes offline and is unlocked with the password while this one is switching to
// offline or online access: the switch is decided on the record as it is under the lock, so the
// other process's unlock (or online state) is kept.
TEST(OfflineAccessManagerTest, SwitchKeepsAnotherProcessesChangeMadeSinceItsLastRead) {
  const auto variable = [](const char* name) { return std::string(CredentialsManager::kVariablePrefix) + name; };
  for (const bool goingOnline : {false, true}) {
    SCOPED_TRACE(goingOnline ? "going online" : "going offline");
    Fixture f;
    f.manager->setEncryptionKey(kKey, "u@example.com", f.cache());
    if (goingOnline) {
      f.setOnline(false);
      ASSERT_EQ(f.manager->status(), 3);
    } else {
      ASSERT_EQ(f.manager->status(), 0);
    }
    const auto now = Clock::now();
    const std::string unlockedUntil = CredentialsManager::formatDate(now + QXOfflineAccessManager::kUnlockWindow);
    CredentialsManager::setSecretStore(
        std::make_shared<RacedStore>(std::make_shared<FileSecretStore>(f.dir.file("secrets")), f.dir.file("lock"),
                                     [&](nlohmann::json& record) {
                                       if (goingOnline) {
                                         record[variable(QXOfflineAccessManager::kOfflineModeFlag)] = "0";
                                         record[variable(QXOfflineAccessManager::kCacheKeyCount)] = "7";
                                         return;
                                       }
                                       record[variable(QXOfflineAccessManager::kOfflineModeFlag)] = "1";
                                       record[variable(QXOfflineAccessManager::kCacheKeyExpiry)] = unlockedUntil;
                                       record[variable(QXOfflineAccessManager::kCacheKeyCount)] = "100";
                                       record[variable(QXOfflineAccessManager::kOfflineModeTimestamp)] =
                                           CredentialsManager::formatDate(now);
                                     }),
        f.dir.file("lock"));
    if (goingOnline) {
      f.setOnline(true);
      EXPECT_EQ(f.manager->status(), 0);
      EXPECT_EQ(CredentialsManager::getNumberForKey(QXOfflineAccessManager::kCacheKeyCount), 7)
          << "the other process's online limits stand";
    } else {
      f.setOnline(false);
      EXPECT_EQ(f.manager->status(), 1) << "the other process's unlock stands";
      EXPECT_TRUE(f.canRead());
      EXPECT_EQ(CredentialsManager::getNumberForKey(QXOfflineAccessManager::kCacheKeyCount), 100);
    }
  }
}

}  // namespace
}  // namespace qx
