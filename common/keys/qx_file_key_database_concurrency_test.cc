/*
 * Checks that concurrent stores, removals and lookups on one cache never return another
 * fingerprint's descriptor. One hundred seed rows are stored first; four writer threads then each
 * add sixty rows and remove one seed, while ten reader threads look up seeds no writer removes and
 * rows that may not be written yet. Afterwards the stored fingerprints must be exactly the
 * untouched seeds plus every written row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/temp_cache_home.h"

namespace qx {
namespace {

// The descriptor embeds its fingerprint, so a row returned for the wrong fingerprint differs from
// the expected text.
std::string descriptorFor(const std::string& fingerprint) { return R"({"key":")" + fingerprint + R"("})"; }

// Key-manager workers read while the writer and the offline scan store: a read gives either
// nothing or the right descriptor, never another row's, and every store is there afterwards.
TEST(FileKeyDatabaseConcurrency, ReadersAndWritersNeverSeeWrongKeys) {
  TempCacheHome home;
  FakeKeyCacheDelegate delegate;
  QXFileKeyDatabase db;
  ASSERT_TRUE(db.initCacheForUser("user@example.com", "password", &delegate));
  constexpr int kSeeded = 100;
  for (int i = 0; i < kSeeded; ++i) db.addFileKey(descriptorFor("seed" + std::to_string(i)), "seed" + std::to_string(i));

  constexpr int kWriters = 4;
  constexpr int kPerWriter = 60;
  constexpr int kReaders = 10;
  std::atomic<int> wrong{0};
  std::atomic<int> seededMisses{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string fp = "w" + std::to_string(w) + "-" + std::to_string(i);
        db.addFileKey(descriptorFor(fp), fp);
        // Writer w removes seed w at i = 0, 10, …, 50; only the first removal finds a row.
        if (i % 10 == 0) db.removeFileKeyForFingerPrint("seed" + std::to_string(w));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 80; ++i) {
        // The index is (r*7+i) % 96 + 4, always 4 to 99, so the seeds writers remove are never
        // read; r=1, i=0 gives seed11.
        const std::string seed = "seed" + std::to_string(kWriters + (r * 7 + i) % (kSeeded - kWriters));
        auto got = db.getFileKeyForFingerprint(seed);
        if (!got) ++seededMisses;
        else if (*got != descriptorFor(seed)) ++wrong;
        const std::string fresh = "w" + std::to_string(i % kWriters) + "-" + std::to_string(i % kPerWriter);
        // A writer's row may not exist yet, so only a present but wrong descriptor counts as an
        // error.
        if (auto maybe = db.getFileKeyForFingerprint(fresh); maybe && *maybe != descriptorFor(fresh)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seededMisses.load(), 0) << "rows no writer touched are always readable";
  const auto all = db.getAllCachedFingerprints();
  // 100 − 4 = 96 seeds remain, plus 4 × 60 = 240 written rows, 336 in all.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kSeeded - kWriters + kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_FALSE(all.count("seed" + std::to_string(w)));
    EXPECT_EQ(db.getFileKeyForFingerprint("w" + std::to_string(w) + "-59"), descriptorFor("w" + std::to_string(w) + "-59"));
  }
}

}  // namespace
}  // namespace qx
