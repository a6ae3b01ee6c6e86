#include "common/format/ordered_file_sink.h"

#include <unistd.h>

#include <cerrno>

namespace qx {

OrderedFileSink::OrderedFileSink(int fd, std::uint64_t startOffset, Hook beforeWrite, std::size_t maxQueued,
                                 bool background)
    : fd_(fd),
      offset_(startOffset),
      beforeWrite_(std::move(beforeWrite)),
      maxQueued_(maxQueued ? maxQueued : 1),
      background_(background) {}

OrderedFileSink::~OrderedFileSink() { finish(); }

bool OrderedFileSink::push(Bytes piece) {
  // The first piece is written here and the worker starts with the second, so a file of one
  // piece (most files) costs no thread.
  if (!worker_.joinable() && background_ && pushed_ > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_ && !failed_) worker_ = std::thread([this] { run(); });
  }
  ++pushed_;
  if (!worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_ || closing_) return false;
    }
    write(std::move(piece));
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() < maxQueued_ || failed_; });
  if (failed_ || closing_) return false;
  queue_.push_back(std::move(piece));
  changed_.notify_all();
  return true;
}

Bytes OrderedFileSink::takeSpare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return {};
  Bytes spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

bool OrderedFileSink::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return !failed_;
    closing_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  return !failed_;
}

void OrderedFileSink::run() {
  for (;;) {
    Bytes piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing and drained
      piece = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      if (failed_) continue;  // drain without writing
    }
    write(std::move(piece));
  }
}

void OrderedFileSink::write(Bytes piece) {
  if (beforeWrite_) beforeWrite_(piece);
  std::size_t done = 0;
  bool ok = true;
  int error = 0;
  while (done < piece.size()) {
    const ssize_t n = ::pwrite(fd_, piece.data() + done, piece.size() - done, static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  offset_ += done;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) {
    failed_ = true;
    error_ = error;
    changed_.notify_all();
  }
  if (spares_.size() < maxQueued_) {
    piece.clear();
    spares_.push_back(std::move(piece));
  }
}

}  // namespace qx
