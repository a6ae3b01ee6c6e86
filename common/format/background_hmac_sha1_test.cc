// The MAC computed beside the caller equals the one-shot MAC however the stream is cut, and a
// stream dropped while the helper is busy ends cleanly.
#include "common/format/background_hmac_sha1.h"

#include <gtest/gtest.h>

#include "common/format/format_test_support.h"

namespace qx {
namespace {

constexpr std::size_t kBatch = BackgroundHmacSha1::kBatch;

TEST(BackgroundHmacSha1Test, MatchesTheOneShotMacForEveryCut) {
  const Bytes key(20, 0x0b);
  struct Case {
    std::size_t length;
    std::size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kBatch - 1, 4096},
      {kBatch, kBatch},
      {kBatch + 1, 4096},
      {3 * kBatch + 17, 4096},
      {3 * kBatch + 17, 7},
      {2 * kBatch, 3 * kBatch},
      {5 * kBatch + 5, kBatch + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " piece " << c.piece);
    const Bytes data = testing::patternBytes(c.length);
    BackgroundHmacSha1 mac;
    ASSERT_TRUE(mac.start(key));
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      ASSERT_TRUE(mac.update(ByteView(data).subspan(at, std::min(c.piece, data.size() - at))));
    }
    EXPECT_EQ(mac.finish(), HmacSha1Stream::oneShot(key, data));
    EXPECT_FALSE(mac.finish());  // finished once
    EXPECT_FALSE(mac.update(data));
  }
}

TEST(BackgroundHmacSha1Test, RestartsAndDropsStreamsMidway) {
  const Bytes key(32, 0x22);
  const Bytes data = testing::patternBytes(4 * kBatch + 3);
  BackgroundHmacSha1 mac;
  EXPECT_FALSE(mac.start(Bytes()));
  EXPECT_FALSE(mac.update(data));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(mac.start(key));
    ASSERT_TRUE(mac.update(data));  // the helper is likely still busy here
    if (round % 2 == 0) {
      mac.reset();
      EXPECT_FALSE(mac.finish());
    } else {
      EXPECT_EQ(mac.finish(), HmacSha1Stream::oneShot(key, data));
    }
  }
  BackgroundHmacSha1 dropped;  // destroyed with a batch in flight
  ASSERT_TRUE(dropped.start(key));
  ASSERT_TRUE(dropped.update(data));
}

}  // namespace
}  // namespace qx
