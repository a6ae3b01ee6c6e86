/*
 * Tests the expiring set against an injected clock, and checks the thread-safe dictionary and set
 * under concurrent writers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/util/expiring_set.h"
#include "common/util/thread_safe_mutable_dictionary.h"
#include "common/util/thread_safe_mutable_set.h"

namespace qx {
namespace {

TEST(ExpiringSet, MembersExpireAfterTimeout) {
  auto now = std::chrono::steady_clock::time_point{};
  // A 2.0 second timeout read from the lambda's clock, so time moves only when the test adds to
  // now.
  ExpiringSet<std::string> set(2.0, [&] { return now; });
  set.addObject("/a");
  EXPECT_TRUE(set.containsObject("/a"));
  now += std::chrono::milliseconds(1999);
  EXPECT_TRUE(set.containsObject("/a"));
  set.addObject("/b");
  now += std::chrono::milliseconds(1);
  // At exactly 2000 ms the first member has expired, while /b, added 1 ms earlier, has not.
  EXPECT_FALSE(set.containsObject("/a"));
  EXPECT_TRUE(set.containsObject("/b"));
  set.removeObject("/b");
  EXPECT_FALSE(set.containsObject("/b"));
}

// Members that are added and never tested again must not be kept for ever: an add releases
// every expired member (seen here through the members' own lifetime).
TEST(ExpiringSet, AddDropsExpiredMembers) {
  auto now = std::chrono::steady_clock::time_point{};
  ExpiringSet<std::shared_ptr<int>> set(5.0, [&] { return now; });
  auto stale = std::make_shared<int>(1);
  auto fresh = std::make_shared<int>(2);
  const std::weak_ptr<int> staleWatch = stale;
  const std::weak_ptr<int> freshWatch = fresh;
  set.addObject(stale);
  now += std::chrono::seconds(4);
  set.addObject(fresh);
  // After these resets the set holds the only references, so an expired watch shows the set let go
  // of that member.
  stale.reset();
  fresh.reset();

  now += std::chrono::seconds(2);  // stale is 6 s old, fresh 2 s
  set.addObject(std::make_shared<int>(3));
  EXPECT_TRUE(staleWatch.expired());
  ASSERT_FALSE(freshWatch.expired());
  EXPECT_TRUE(set.containsObject(freshWatch.lock()));
}

TEST(ThreadSafeContainers, ConcurrentWritersLoseNothing) {
  ThreadSafeMutableDictionary<int, int> dict;
  ThreadSafeMutableSet<int> set;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // setObject takes the value first and the key second, so the keys t * 1000 + i are 4000
        // distinct ones; with the counter under -1 that makes 4001.
        dict.setObject(i, t * 1000 + i);
        set.addObject(t * 1000 + i);
        // withLock makes the read-modify-write of the counter atomic, so all 4000 increments
        // survive.
        dict.withLock([](auto& m) { m[-1] += 1; });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dict.count(), 4001u);
  EXPECT_EQ(*dict.objectForKey(-1), 4000);
  EXPECT_EQ(set.allObjects().size(), 4000u);
}

TEST(ThreadSafeContainers, AllValuesIsACopy) {
  ThreadSafeMutableDictionary<std::string, int> dict;
  dict.setObject(1, "a");
  auto values = dict.allValues();
  // The copy taken before the removal keeps its one value.
  dict.removeObjectForKey("a");
  EXPECT_EQ(values.size(), 1u);
  EXPECT_FALSE(dict.objectForKey("a"));
}

}  // namespace
}  // namespace qx
