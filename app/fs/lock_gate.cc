#include "app/fs/lock_gate.h"

#include <utility>

namespace qx {

LockGate::LockGate(Check check) : check_(std::move(check)) {}

LockGate::~LockGate() {
  if (background_.joinable()) background_.join();
}

void LockGate::finishLocked(bool locked) {
  --running_;
  lastLocked_ = locked;
  ++answers_;
  finished_.notify_all();
}

bool LockGate::isLocked(int kind) {
  if (!check_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  const bool locked = check_(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  finishLocked(locked);
  return locked;
}

bool LockGate::isLockedWithoutWaiting(int kind) {
  if (!check_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!lastLocked_) {
    lock.unlock();
    return isLocked(kind);
  }
  // Refused before: a prompt that is up answers for this request too, and a new one is raised
  // off this request's thread.
  if (running_ > 0) return true;
  if (background_.joinable()) background_.join();  // ended: running_ is 0
  ++running_;
  const std::uint64_t before = answers_;
  background_ = std::thread([this, kind] {
    const bool locked = check_(kind);
    std::lock_guard<std::mutex> inner(mutex_);
    finishLocked(locked);
  });
  if (!finished_.wait_for(lock, kQuickAnswer, [&] { return answers_ != before; })) return true;
  return lastLocked_;
}

}  // namespace qx
