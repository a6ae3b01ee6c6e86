// The pair register: exact-case keys, walks over a snapshot, counts that never go below zero,
// and removals that never take a replacement pair.
#include <gtest/gtest.h>

#include "app/syncback/fuse_sync_back_database.h"

namespace qx {
namespace {

TEST(FuseSyncBackDatabase, KeysAreExactPaths) {
  FuseSyncBackDatabase db;
  auto lower = db.addEntryWithSource("/c/r/a.txt", "/s/r/a.txt.quelvix");
  auto upper = db.addEntryWithSource("/c/R/A.txt", "/s/R/A.txt.quelvix");
  EXPECT_EQ(db.count(), 2u);
  EXPECT_EQ(db.entryForTarget("/s/r/a.txt.quelvix"), lower);
  EXPECT_EQ(db.entryForTarget("/s/R/A.txt.quelvix"), upper);
  EXPECT_EQ(db.sourceForTarget("/s/R/a.txt.quelvix"), std::nullopt);
  EXPECT_FALSE(db.setNeedsSync(true, "/S/r/a.txt.quelvix"));

  // The same paths again replace the pair in both maps.
  auto again = db.addEntryWithSource("/c/r/a.txt", "/s/r/a.txt.quelvix");
  EXPECT_NE(again, lower);
  EXPECT_EQ(db.count(), 2u);
  EXPECT_EQ(db.entryForSource("/c/r/a.txt"), again);
}

TEST(FuseSyncBackDatabase, CountsStopAtZero) {
  FuseSyncBackDatabase db;
  db.addEntryWithSource("/c/a", "/s/a.quelvix");
  EXPECT_EQ(db.incrementReferenceCountForTarget("/s/a.quelvix"), 1);
  EXPECT_EQ(db.decrementReferenceCountForTarget("/s/a.quelvix"), 0);
#ifdef NDEBUG
  EXPECT_EQ(db.decrementReferenceCountForTarget("/s/a.quelvix"), 0);
#else
  EXPECT_DEATH(db.decrementReferenceCountForTarget("/s/a.quelvix"), "release without an open");
#endif
  EXPECT_EQ(db.decrementReferenceCountForTarget("/s/none.quelvix"), 0);
}

TEST(FuseSyncBackDatabase, WalksASnapshotAndRemovesOnlyTheSamePair) {
  FuseSyncBackDatabase db;
  EXPECT_FALSE(db.entryIterator());
  for (const char* name : {"a", "b", "c"}) db.addEntryWithSource(std::string("/c/") + name, std::string("/s/") + name);
  auto it = db.entryIterator();
  std::vector<std::size_t> seen;
  for (auto i = it; i; i = FuseSyncBackDatabase::incrementIterator(*i)) {
    seen.push_back(i->index);
    // Removing during the walk does not disturb it.
    EXPECT_TRUE(db.removeEntry(*i, [](std::int32_t count, Clock::WallTime) { return count == 0; }));
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(db.count(), 0u);

  // A pair replaced under the same paths after the snapshot is not removed through it.
  db.addEntryWithSource("/c/a", "/s/a");
  auto snapshot = db.entryIterator();
  auto replacement = db.addEntryWithSource("/c/a", "/s/a");
  EXPECT_FALSE(db.removeEntry(*snapshot, [](std::int32_t, Clock::WallTime) { return true; }));
  EXPECT_EQ(db.entryForTarget("/s/a"), replacement);

  EXPECT_FALSE(db.setTarget("/s/x", "/c/missing"));
  EXPECT_TRUE(db.setTarget("/s/b", "/c/a"));
  EXPECT_EQ(db.targetForSource("/c/a"), "/s/b");
  EXPECT_EQ(db.sourceForTarget("/s/a"), std::nullopt);
}

}  // namespace
}  // namespace qx
