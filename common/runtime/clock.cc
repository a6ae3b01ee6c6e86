/*
 * Routes every time read through one switch. With no ManualClock installed, reads go straight to
 * the system and steady clocks; otherwise they return the times of the most recently installed
 * ManualClock. Installed clocks form a stack linked through previous_ and guarded by one leaked
 * mutex. Every change to the stack or to a clock's times wakes all run loops so they recompute
 * their deadlines.
 */
#include "common/runtime/clock.h"

#include <atomic>
#include <mutex>

#include "common/runtime/internal/run_loop_core.h"
#include "common/runtime/manual_clock.h"

namespace qx {

namespace {

// Fast path for production: one relaxed-cost load, no lock, while no ManualClock exists.
std::atomic<bool> manualInstalled{false};

std::mutex& clockMutex() {
  // Never destroyed, so reads during static destruction still find a valid mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

ManualClock* activeClock = nullptr;  // guarded by clockMutex()

}  // namespace

Clock::WallTime Clock::now() {
  if (manualInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockMutex());
    // Checked again under the lock, since the last clock may have been uninstalled after the flag
    // was read.
    if (activeClock) return activeClock->wall_;
  }
  return std::chrono::system_clock::now();
}

Clock::MonotonicTime Clock::monotonicNow() {
  if (manualInstalled.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockMutex());
    if (activeClock) return activeClock->monotonic_;
  }
  return std::chrono::steady_clock::now();
}

std::int64_t Clock::unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

bool Clock::isManual() {
  return manualInstalled.load(std::memory_order_acquire);
}

void Clock::install(ManualClock* clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    clock->previous_ = activeClock;
    activeClock = clock;
    manualInstalled.store(true, std::memory_order_release);
  }
  // Loops waiting on a real deadline must switch to manual time.
  detail::RunLoopCore::wakeAll();
}

void Clock::uninstall(ManualClock* clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    ManualClock** link = &activeClock;
    while (*link && *link != clock) link = &(*link)->previous_;
    if (*link) *link = clock->previous_;
    manualInstalled.store(activeClock != nullptr, std::memory_order_release);
  }
  // Called after the lock is released. A waiting loop reads the clock while holding its own lock,
  // so waking it while holding clockMutex would take the two locks in opposite orders.
  detail::RunLoopCore::wakeAll();
}

void Clock::advance(ManualClock* clock, Duration by) {
  // Ignoring non-positive steps keeps monotonic time from going back.
  if (by <= Duration::zero()) return;
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    clock->wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    clock->monotonic_ += by;
  }
  detail::RunLoopCore::wakeAll();
}

void Clock::setWallTime(ManualClock* clock, WallTime wall) {
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    clock->wall_ = wall;
  }
  detail::RunLoopCore::wakeAll();
}

}  // namespace qx
