/*
 * Ties each ManualClock's lifetime and changes to Clock: construction installs it, destruction
 * uninstalls it, and advance and setWallTime go through Clock naming this clock.
 */
#include "common/runtime/manual_clock.h"

namespace qx {

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(Clock::WallTime start)
    : wall_(start), monotonic_(std::chrono::steady_clock::now()) {
  Clock::install(this);
}

ManualClock::~ManualClock() {
  Clock::uninstall(this);
}

void ManualClock::advance(Clock::Duration by) {
  Clock::advance(this, by);
}

void ManualClock::setWallTime(Clock::WallTime wall) {
  Clock::setWallTime(this, wall);
}

}  // namespace qx
