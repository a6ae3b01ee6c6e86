#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/internal/operation_state.h"
#include "common/runtime/thread.h"

namespace qx::detail {

// The state behind an OperationQueue, shared with the tasks its workers run and with handles.
struct OperationQueueCore : std::enable_shared_from_this<OperationQueueCore> {
  using Body = std::function<void(const OperationHandle&)>;

  explicit OperationQueueCore(std::string queueName, int width)
      : name(std::move(queueName)), maxConcurrent(width) {}

  // Starts what may start now. Lock held.
  void scheduleLocked();
  // Runs on a worker's loop.
  void execute(const std::shared_ptr<OperationState>& op, Thread* worker, Body body);
  // Removes a waiting operation; returns its body for destruction outside the lock.
  Body dropIfWaiting(const std::shared_ptr<OperationState>& op);
  // True on a worker thread while it runs one of this queue's operations.
  bool isRunningOnCurrentThread() const;

  const std::string name;
  std::mutex mutex;
  std::condition_variable changed;  // an operation finished or was dropped
  // Guarded by `mutex`.
  std::deque<std::shared_ptr<OperationState>> waiting;
  std::vector<std::shared_ptr<OperationState>> running;
  int maxConcurrent;
  bool suspended = false;
  bool shuttingDown = false;
  std::vector<std::unique_ptr<Thread>> workers;
  std::vector<Thread*> idleWorkers;
};

}  // namespace qx::detail
