#include "common/format/read_ahead_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

ReadAheadFile::ReadAheadFile(int fd, std::uint64_t start, std::uint64_t end, bool background)
    : fd_(fd), end_(std::max(start, end)), position_(start), nextOffset_(start) {
  // A region that one fill covers gains nothing from a helper thread.
  if (background && end_ - start > kChunk) worker_ = std::thread([this] { run(); });
  requestFill();
}

ReadAheadFile::~ReadAheadFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ReadAheadFile::requestFill() {
  fillPending_ = true;
  // Allocated on first use: a small region never touches the second buffer.
  Buffer& target = buffers_[1 - current_];
  if (!target.data) target.data.reset(new std::uint8_t[2 * kChunk]);
  if (!worker_.joinable()) {
    fillResult_ = fill(buffers_[1 - current_].data.get() + kChunk, nextOffset_);
    fillDone_ = true;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  fillRequested_ = true;
  fillDone_ = false;
  changed_.notify_all();
}

long ReadAheadFile::waitFill() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return fillDone_; });
  return fillResult_;
}

void ReadAheadFile::run() {
  for (;;) {
    std::uint8_t* target = nullptr;
    std::uint64_t offset = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return fillRequested_ || stopping_; });
      if (stopping_) return;
      fillRequested_ = false;
      // The fill goes to the upper half of the buffer not being consumed.
      target = buffers_[1 - current_].data.get() + kChunk;
      offset = nextOffset_;
    }
    const long result = fill(target, offset);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fillResult_ = result;
      fillDone_ = true;
    }
    changed_.notify_all();
  }
}

long ReadAheadFile::fill(std::uint8_t* target, std::uint64_t offset) const {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - offset));
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, target + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

std::optional<ByteView> ReadAheadFile::next(std::size_t length) {
  if (length > kChunk || readError_) return std::nullopt;
  if (length == 0) return ByteView();  // no buffer may exist yet
  if (limit_ - begin_ < length) {
    if (!fillPending_) return std::nullopt;  // everything up to the end was handed out
    const long got = waitFill();
    fillPending_ = false;
    if (got < 0) {
      readError_ = true;
      return std::nullopt;
    }
    // Carry the unread tail in front of the freshly filled half, then switch buffers.
    const std::size_t kept = limit_ - begin_;
    const int filled = 1 - current_;
    std::uint8_t* data = buffers_[filled].data.get();
    if (kept > 0) std::memcpy(data + kChunk - kept, buffers_[current_].data.get() + begin_, kept);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = filled;
      nextOffset_ += static_cast<std::uint64_t>(got);
    }
    begin_ = kChunk - kept;
    limit_ = kChunk + static_cast<std::size_t>(got);
    if (got > 0 && nextOffset_ < end_) requestFill();
    if (limit_ - begin_ < length) return std::nullopt;  // the file ends first
  }
  const ByteView view(buffers_[current_].data.get() + begin_, length);
  begin_ += length;
  position_ += length;
  return view;
}

}  // namespace qx
