// Read-ahead: the bytes handed out match the file across chunk boundaries and stop at the end.
#include "common/format/read_ahead_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/format/format_test_support.h"

namespace qx {
namespace {

TEST(ReadAheadFileTest, PiecesMatchTheFileAndStopAtTheEnd) {
  testing::TempDir dir;
  const Bytes data = testing::patternBytes(3 * ReadAheadFile::kChunk + 123);
  testing::writeFile(dir.file("f"), data);
  const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::size_t> lengths;  // repeated until the region is used up
  } cases[] = {
      {0, data.size(), {4096}},
      {5, data.size(), {1, ReadAheadFile::kChunk, 17, 4096}},
      {100, 2 * ReadAheadFile::kChunk + 1, {ReadAheadFile::kChunk}},
      {data.size(), data.size(), {16}},
  };
  for (const auto& c : cases) for (const bool background : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << (background ? " read ahead" : " on the caller"));
    ReadAheadFile reader(fd, c.start, c.end, background);
    std::size_t i = 0;
    while (reader.position() < c.end) {
      const std::size_t want = std::min<std::uint64_t>(c.lengths[i++ % c.lengths.size()], c.end - reader.position());
      const std::uint64_t at = reader.position();
      const auto piece = reader.next(want);
      ASSERT_TRUE(piece);
      ASSERT_TRUE(std::equal(piece->begin(), piece->end(), data.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    EXPECT_FALSE(reader.next(1)) << "nothing past the end of the region";
    EXPECT_FALSE(reader.readError());
  }
  ReadAheadFile reader(fd, 0, data.size());
  EXPECT_FALSE(reader.next(ReadAheadFile::kChunk + 1)) << "larger than a chunk";
  // An empty piece first (an engine without a header), before any buffer is in use.
  for (const std::uint64_t end : {std::uint64_t{10}, static_cast<std::uint64_t>(data.size())}) {
    ReadAheadFile fresh(fd, 0, end);
    const auto none = fresh.next(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const auto first = fresh.next(10);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), data.begin()));
  }
  ::close(fd);
}

TEST(ReadAheadFileTest, FileCutShortEndsTheReads) {
  testing::TempDir dir;
  testing::writeFile(dir.file("f"), testing::patternBytes(3 * ReadAheadFile::kChunk));
  const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
  ReadAheadFile reader(fd, 0, 3 * ReadAheadFile::kChunk);
  ASSERT_TRUE(reader.next(ReadAheadFile::kChunk));
  ASSERT_EQ(::truncate(dir.file("f").c_str(), ReadAheadFile::kChunk + 10), 0);
  std::size_t total = ReadAheadFile::kChunk;
  while (const auto piece = reader.next(4096)) total += piece->size();
  // The chunk already read ahead may still arrive; the end comes no later than the old size.
  EXPECT_LT(total, 3 * ReadAheadFile::kChunk);
  EXPECT_FALSE(reader.readError());
  ::close(fd);
}

}  // namespace
}  // namespace qx
