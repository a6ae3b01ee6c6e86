/*
 * Tests NotificationCenter: filtering by name and sender, with an empty name matching every name;
 * delivery in registration order; registrations changed and nested posts made from inside
 * callbacks; and token lifetimes, including moves and a token that outlives its centre.
 */
#include "common/runtime/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

using Calls = std::vector<std::string>;

TEST(NotificationCenterTest, DeliversToMatchingObserversInRegistrationOrder) {
  NotificationCenter center;
  int sender1 = 0, sender2 = 0;
  Calls calls;
  auto a = center.addObserver(
      "X", [&](const Notification& n) { calls.push_back("a:" + n.userInfo.value("k", "")); });
  auto all =
      center.addObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
  auto fromOne = center.addObserver(
      "X", [&](const Notification&) { calls.push_back("one"); }, &sender1);
  auto y = center.addObserver(
      "Y", [&](const Notification& n) { calls.push_back(n.sender == &sender2 ? "y:2" : "y:?"); });

  struct Case {
    std::string name;
    const void* sender;
    Calls expected;
  };
  // Traced: X from sender1 reaches a (name X), all (empty name) and fromOne (X from sender1). From
  // sender2, fromOne is filtered out. Y reaches all before y, which is registration order. Z
  // matches only the empty-name observer.
  const std::vector<Case> cases = {
      {"X", &sender1, {"a:v", "all:X", "one"}},
      {"X", &sender2, {"a:v", "all:X"}},
      {"Y", &sender2, {"all:Y", "y:2"}},
      {"Z", nullptr, {"all:Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    center.postNotification(c.name, c.sender, {{"k", "v"}});
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(NotificationCenterTest, ObserversMayChangeRegistrationsAndPostDuringDelivery) {
  NotificationCenter center;
  Calls calls;
  ObserverToken first, second, third, late;
  first = center.addObserver("N", [&](const Notification&) {
    calls.push_back("first");
    first.remove();
    late = center.addObserver("N", [&](const Notification&) { calls.push_back("late"); });
  });
  second = center.addObserver("N", [&](const Notification&) {
    calls.push_back("second");
    third.remove();
    center.postNotification("Inner");
  });
  third = center.addObserver("N", [&](const Notification&) { calls.push_back("third"); });
  auto inner = center.addObserver("Inner", [&](const Notification&) { calls.push_back("inner"); });

  // first removes itself and adds late. second removes third before third's turn, then posts
  // Inner, which inner receives synchronously before second returns.
  center.postNotification("N");
  EXPECT_EQ(calls, (Calls{"first", "second", "inner"}));  // `late` joined for the next post
  calls.clear();
  // first is gone and third stays removed. inner's call happens inside second's, and late runs
  // last because it was registered last.
  center.postNotification("N");
  EXPECT_EQ(calls, (Calls{"second", "inner", "late"}));
  EXPECT_FALSE(first.isActive());
  EXPECT_TRUE(second.isActive());
}

TEST(NotificationCenterTest, TokensRemoveTheirObserverWhenDestroyed) {
  NotificationCenter center;
  int calls = 0;
  {
    ObserverToken token = center.addObserver("N", [&](const Notification&) { ++calls; });
    ObserverToken moved = std::move(token);
    // A moved-from token holds no state, so it reports inactive and its destructor removes
    // nothing.
    EXPECT_FALSE(token.isActive());
    EXPECT_TRUE(moved.isActive());
    center.postNotification("N");
  }
  center.postNotification("N");
  EXPECT_EQ(calls, 1);

  ObserverToken outlivesItsCentre;
  {
    NotificationCenter shortLived;
    outlivesItsCentre = shortLived.addObserver("N", [](const Notification&) {});
  }
  // The centre's core is already gone, so remove() only marks the observer removed and skips the
  // unregistration.
  outlivesItsCentre.remove();
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace qx
