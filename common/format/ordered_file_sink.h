#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/util/bytes.h"

namespace qx {

// Writes pieces to a file descriptor in order on a second thread, so the cipher keeps running
// while the previous piece is hashed and written. At most `maxQueued` pieces wait, which bounds
// memory whatever the file size. Without `background`, push() writes on the caller's thread
// (for callers whose other cores are already busy).
class OrderedFileSink {
 public:
  // `beforeWrite` runs on the worker for every piece, in order, before it is written.
  using Hook = std::function<void(ByteView)>;

  OrderedFileSink(int fd, std::uint64_t startOffset, Hook beforeWrite, std::size_t maxQueued = 4,
                  bool background = true);
  ~OrderedFileSink();
  OrderedFileSink(const OrderedFileSink&) = delete;
  OrderedFileSink& operator=(const OrderedFileSink&) = delete;

  // False once any write has failed (the piece is then dropped).
  bool push(Bytes piece);
  // A buffer that was already written, emptied but with its capacity, or an empty one. Reusing
  // them spares a fresh allocation (and its page faults) per piece.
  Bytes takeSpare();
  // Waits until everything queued is written and stops the worker; true when all writes succeeded.
  bool finish();
  // Offset after the last written byte; valid after finish().
  std::uint64_t offset() const { return offset_; }
  // errno of the failed write; valid after finish().
  int error() const { return error_; }

 private:
  void run();
  // Hashes and writes one piece, records a failure and keeps the emptied buffer as a spare.
  void write(Bytes piece);

  const int fd_;
  std::uint64_t offset_;
  Hook beforeWrite_;
  const std::size_t maxQueued_;
  const bool background_;
  std::uint64_t pushed_ = 0;  // caller's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> spares_;
  bool closing_ = false;
  bool failed_ = false;
  int error_ = 0;
  bool finished_ = false;
  std::thread worker_;
};

}  // namespace qx
