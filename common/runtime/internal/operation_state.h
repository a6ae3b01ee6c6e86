#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qx {
class OperationHandle;
}

namespace qx::detail {

struct OperationQueueCore;

// One operation. Lock order: the queue's lock, then this one.
struct OperationState {
  enum class Phase { Waiting, Executing, Finished };

  std::mutex mutex;
  std::condition_variable finished;
  Phase phase = Phase::Waiting;  // guarded by `mutex`
  std::atomic<bool> cancelled{false};

  // Guarded by the queue's lock until the queue takes it to run or drop it.
  std::function<void(const OperationHandle&)> body;
  std::weak_ptr<OperationQueueCore> queue;

  void setPhase(Phase next) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      phase = next;
    }
    finished.notify_all();
  }
};

}  // namespace qx::detail
