/*
 * Implements OperationHandle over a shared OperationState. cancel sets the atomic cancelled flag
 * and, if the owning queue is still alive, asks it to drop the operation when it is still waiting.
 * The queries and waitUntilFinished read the phase under the state's mutex.
 */
#include "common/runtime/operation_handle.h"

#include <utility>

#include "common/runtime/internal/operation_queue_core.h"
#include "common/runtime/internal/operation_state.h"

namespace qx {

OperationHandle::OperationHandle(std::shared_ptr<detail::OperationState> state)
    : state_(std::move(state)) {}

void OperationHandle::cancel() const {
  if (!state_) return;
  state_->cancelled.store(true);
  if (auto queue = state_->queue.lock()) {
    // Returns the body only when the operation was still waiting. For a running or finished
    // operation it returns an empty body and leaves the operation to end by itself.
    auto dropped = queue->dropIfWaiting(state_);
  }  // a dropped body is destroyed here, with no lock held
}

bool OperationHandle::isCancelled() const {
  return !state_ || state_->cancelled.load();
}

bool OperationHandle::isExecuting() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->phase == detail::OperationState::Phase::Executing;
}

bool OperationHandle::isFinished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->phase == detail::OperationState::Phase::Finished;
}

void OperationHandle::waitUntilFinished() const {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->finished.wait(lock,
                        [&] { return state_->phase == detail::OperationState::Phase::Finished; });
}

}  // namespace qx
