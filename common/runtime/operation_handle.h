#pragma once

#include <memory>

namespace qx {

namespace detail {
struct OperationState;
struct OperationQueueCore;
}  // namespace detail

// One operation added to an OperationQueue. Copies share it; safe from any thread and after the
// queue is gone.
class OperationHandle {
 public:
  // A handle to no operation: cancelled and finished.
  OperationHandle() = default;

  // A waiting operation is dropped from its queue and will not run. A running one keeps
  // running; its body sees isCancelled() and may stop early.
  void cancel() const;
  bool isCancelled() const;
  bool isExecuting() const;
  // True once it ran to the end or was dropped.
  bool isFinished() const;
  // Blocks until isFinished(). Must not be called from the operation's own body.
  void waitUntilFinished() const;

 private:
  friend class OperationQueue;
  friend struct detail::OperationQueueCore;
  explicit OperationHandle(std::shared_ptr<detail::OperationState> state);
  std::shared_ptr<detail::OperationState> state_;
};

}  // namespace qx
