#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/util/bytes.h"

namespace qx {

// Sequential reads of a file region with the next chunk read on a helper thread while the
// caller works on the current one, so the cipher does not wait for the copy out of the page cache.
// Memory: at most two buffers of 2 MiB whatever the file size. Without `background`, or when one
// chunk covers the region, the chunks are read on the caller's thread (for callers whose other
// cores are already busy).
class ReadAheadFile {
 public:
  static constexpr std::size_t kChunk = 1u << 20;

  // Reads [start, end) of `fd` (not owned).
  ReadAheadFile(int fd, std::uint64_t start, std::uint64_t end, bool background = true);
  ~ReadAheadFile();
  ReadAheadFile(const ReadAheadFile&) = delete;
  ReadAheadFile& operator=(const ReadAheadFile&) = delete;

  // Exactly `length` (<= kChunk) bytes at the current position; nullopt when the file ends before
  // (it may have been cut short) or cannot be read. The view is valid until the next call.
  std::optional<ByteView> next(std::size_t length);
  std::uint64_t position() const { return position_; }
  // True when a read failed (rather than the file ending).
  bool readError() const { return readError_; }

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;  // 2 * kChunk bytes once used
  };
  void requestFill();
  // Waits for the running fill; bytes read or -1.
  long waitFill();
  void run();
  // Reads the chunk at `offset` into `target`; bytes read or -1.
  long fill(std::uint8_t* target, std::uint64_t offset) const;

  const int fd_;
  const std::uint64_t end_;
  std::uint64_t position_;    // file offset of the next byte handed out
  std::uint64_t nextOffset_;  // file offset the next fill starts at
  Buffer buffers_[2];
  int current_ = 0;
  std::size_t begin_ = kChunk;  // valid bytes of the current buffer: [begin_, limit_)
  std::size_t limit_ = kChunk;
  bool readError_ = false;
  bool fillPending_ = false;  // consumer side: a fill was requested and not yet taken

  std::mutex mutex_;
  std::condition_variable changed_;
  bool fillRequested_ = false;
  bool fillDone_ = false;
  long fillResult_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qx
