#include "common/runtime/observer_token.h"

#include <algorithm>
#include <utility>

#include "common/runtime/internal/notification_center_core.h"
#include "common/runtime/internal/observer_state.h"

namespace qx {

ObserverToken::ObserverToken(std::shared_ptr<detail::ObserverState> state)
    : state_(std::move(state)) {}

ObserverToken::~ObserverToken() {
  remove();
}

ObserverToken::ObserverToken(ObserverToken&& other) noexcept : state_(std::move(other.state_)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    remove();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ObserverToken::remove() {
  auto state = std::move(state_);
  if (!state) return;
  NotificationCenter::Callback callback;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->removed = true;
    const auto self = std::this_thread::get_id();
    // Calls on this thread are below us on the stack (removal from inside a delivery): they
    // finish after we return. Calls on other threads must end before we do.
    state->idle.wait(lock, [&] {
      return std::all_of(state->inFlight.begin(), state->inFlight.end(),
                         [&](std::thread::id id) { return id == self; });
    });
    if (state->inFlight.empty()) callback = std::move(state->callback);
  }
  if (auto center = state->center.lock()) {
    std::lock_guard<std::mutex> lock(center->mutex);
    std::erase(center->observers, state);
  }
  // `callback` and what it captured are destroyed here, with no lock held.
}

bool ObserverToken::isActive() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->removed;
}

}  // namespace qx
