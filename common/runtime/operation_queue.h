#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/runtime/operation_handle.h"

namespace qx {

namespace detail {
struct OperationQueueCore;
}

// Runs operations on worker threads of its own, at most `maxConcurrent` at once; with 1 it is
// serial and runs them in the order they were added. Workers are qx::Thread instances, started
// on demand up to the width and kept until the queue is destroyed. An operation runs as a task
// of its worker's RunLoop, so its body may run RunLoop::current() until an answer arrives
// (requests started there call back on that thread).
//
// All members are safe from any thread, including from inside an operation, except where noted.
// Destruction drops waiting operations, waits for running ones, then stops and joins the
// workers; it must not happen from one of the queue's own operations.
class OperationQueue {
 public:
  using Body = std::function<void()>;
  // The body receives its own handle, to check isCancelled() during long work.
  using CancellableBody = std::function<void(const OperationHandle& self)>;

  explicit OperationQueue(std::string name, int maxConcurrent = 1);
  ~OperationQueue();

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const;

  OperationHandle addOperation(Body body);
  OperationHandle addOperation(CancellableBody body);

  // Drops every waiting operation and marks the running ones cancelled.
  void cancelAllOperations();

  // While suspended no operation starts; running ones finish.
  void setSuspended(bool suspended);
  bool isSuspended() const;

  // Values below 1 count as 1. Lowering it lets running operations finish.
  void setMaxConcurrentOperationCount(int maxConcurrent);
  int maxConcurrentOperationCount() const;

  // Waiting plus running operations.
  std::size_t operationCount() const;

  // Blocks until no operation waits or runs (forever while suspended with waiting work). From
  // one of this queue's own operations it would wait for itself, so there it logs and returns.
  void waitUntilAllOperationsAreFinished();

 private:
  std::shared_ptr<detail::OperationQueueCore> core_;
};

}  // namespace qx
