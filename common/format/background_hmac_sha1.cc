/*
 * Gathers input into kBatch-sized buffers. When one fills, a helper thread starts and feeds queued
 * batches to the HMAC stream while the caller fills the next. handOff and body share queued_,
 * spare_, busy_, stop_ and failed_ under mutex_: workQueued_ wakes the helper and workDone_ wakes
 * the caller. finish settles the helper, MACs the partial batch left in filling_ on the caller's
 * thread and finishes the tag; reset settles while dropping queued batches.
 */
#include "common/format/background_hmac_sha1.h"

#include <algorithm>

namespace qx {

BackgroundHmacSha1::~BackgroundHmacSha1() {
  reset();
}

bool BackgroundHmacSha1::start(ByteView key) {
  reset();
  if (!stream_.start(key)) return false;
  filling_.reserve(kBatch);
  started_ = true;
  return true;
}

bool BackgroundHmacSha1::update(ByteView data) {
  if (!started_) return false;
  while (!data.empty()) {
    const std::size_t take = std::min(kBatch - filling_.size(), data.size());
    filling_.insert(filling_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (filling_.size() == kBatch && !handOff()) return false;
  }
  return true;
}

bool BackgroundHmacSha1::handOff() {
  if (!worker_.joinable()) worker_ = std::thread([this] { body(); });
  Bytes next;
  {
    std::unique_lock lock(mutex_);
    // Waits while kDepth batches are queued; a helper failure also ends the wait, so the caller
    // never hangs.
    workDone_.wait(lock, [this] { return queued_.size() < kDepth || failed_; });
    if (failed_) return false;
    queued_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  workQueued_.notify_one();
  // Reuses a buffer the helper has emptied when one is spare; otherwise reserve allocates afresh.
  filling_ = std::move(next);
  filling_.clear();
  filling_.reserve(kBatch);
  return true;
}

void BackgroundHmacSha1::body() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workQueued_.wait(lock, [this] { return !queued_.empty() || stop_; });
    if (queued_.empty()) return;  // stopping with nothing left to MAC
    Bytes batch = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    // Unlocked during the MAC, so the caller can queue more batches meanwhile.
    lock.unlock();
    const bool ok = stream_.update(batch);
    batch.clear();
    lock.lock();
    if (!ok) failed_ = true;
    busy_ = false;
    spare_.push_back(std::move(batch));
    workDone_.notify_one();
  }
}

bool BackgroundHmacSha1::settle(bool dropQueued) {
  bool failed = false;
  {
    std::unique_lock lock(mutex_);
    if (dropQueued) queued_.clear();
    workDone_.wait(lock, [this] { return (queued_.empty() && !busy_) || failed_; });
    queued_.clear();  // after a failure the rest is not worth MAC-ing
    stop_ = true;
    failed = failed_;
  }
  workQueued_.notify_one();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  // Cleared after the join, so a later start can launch a fresh helper.
  stop_ = false;
  failed_ = false;
  return !failed;
}

std::optional<Bytes> BackgroundHmacSha1::finish() {
  if (!started_) return std::nullopt;
  started_ = false;
  const bool ok = settle(false) && stream_.update(filling_);
  filling_.clear();
  if (!ok) {
    stream_.reset();
    return std::nullopt;
  }
  return stream_.finish();
}

void BackgroundHmacSha1::reset() {
  settle(true);
  started_ = false;
  stream_.reset();
  filling_.clear();
}

}  // namespace qx
