#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qx {

// Asks whether plain content is locked, and keeps requests that hold a folder's lock in the
// kernel (create, mkdir, rename, unlink, ...) from waiting for a password prompt: while such a
// request waits, every other change of that folder waits behind it, the sync client's included.
//
// `check(kind)` is the session's answer; it may show a prompt and wait for it.
class LockGate {
 public:
  using Check = std::function<bool(int kind)>;

  // How long a folder-changing request waits for a fresh answer after a refusal: long enough for
  // an unlocked session to say so, far shorter than any prompt.
  static constexpr std::chrono::milliseconds kQuickAnswer{250};

  explicit LockGate(Check check);
  // Waits for a check still running in the background.
  ~LockGate();
  LockGate(const LockGate&) = delete;
  LockGate& operator=(const LockGate&) = delete;

  // The answer of `check`, however long it takes. An empty check answers unlocked.
  bool isLocked(int kind);
  // For requests that hold a folder's lock. Waits like isLocked while the last answer was
  // "unlocked" (so a session that just locked still prompts once); after a refusal answers
  // "locked" at once while a check is running, else starts one in the background and answers
  // "locked" unless it says "unlocked" within kQuickAnswer.
  bool isLockedWithoutWaiting(int kind);

 private:
  // Under mutex_.
  void finishLocked(bool locked);

  Check check_;
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;             // checks under way
  bool lastLocked_ = false;     // the most recent answer
  std::uint64_t answers_ = 0;   // answers so far
  std::thread background_;
};

}  // namespace qx
