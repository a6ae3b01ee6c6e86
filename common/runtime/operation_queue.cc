/*
 * Implements OperationQueue on a shared OperationQueueCore. addOperation appends an OperationState
 * to waiting and calls scheduleLocked, which moves operations to running and posts their bodies to
 * idle or new worker Threads. execute runs the body on the worker, returns the worker to
 * idleWorkers, marks the operation finished and schedules again. The core's mutex guards all queue
 * state, and `changed` wakes waiters as operations finish or are dropped. Bodies are moved out
 * under the lock and destroyed after it is released.
 */
#include "common/runtime/operation_queue.h"

#include <algorithm>
#include <utility>

#include "common/runtime/internal/operation_queue_core.h"
#include "common/runtime/internal/operation_state.h"
#include "common/util/log.h"

namespace qx {

namespace detail {

namespace {
// The queue whose operation this thread is running, to refuse waits on itself.
thread_local const OperationQueueCore* runningQueue = nullptr;
}  // namespace

// Caller holds the mutex. Starts as many waiting operations as the width allows: with
// maxConcurrent 2, one running and three waiting, it starts exactly one.
void OperationQueueCore::scheduleLocked() {
  while (!suspended && !shuttingDown && !waiting.empty() &&
         static_cast<int>(running.size()) < maxConcurrent) {
    Thread* worker;
    if (!idleWorkers.empty()) {
      // An idle worker is reused before a new one is started, so the worker count grows only to
      // the peak number of operations running at once.
      worker = idleWorkers.back();
      idleWorkers.pop_back();
    } else {
      // Started on demand; the new thread touches no queue state, so holding the lock is safe.
      workers.push_back(std::make_unique<Thread>(name));
      worker = workers.back().get();
    }
    auto op = std::move(waiting.front());
    waiting.pop_front();
    running.push_back(op);
    // Marked Executing before the task is posted, so the handle reports executing while the task
    // still sits in the worker's loop, and dropIfWaiting no longer finds the operation.
    op->setPhase(OperationState::Phase::Executing);
    worker->loop().post(
        [self = shared_from_this(), op, worker, body = std::move(op->body)]() mutable {
          self->execute(op, worker, std::move(body));
        });
  }
}

void OperationQueueCore::execute(const std::shared_ptr<OperationState>& op, Thread* worker,
                                 Body body) {
  // A cancel that lands after scheduling but before the task runs skips the body, though the
  // operation still passes through Executing.
  if (!op->cancelled.load() && body) {
    runningQueue = this;
    body(OperationHandle(op));
    runningQueue = nullptr;
  }
  body = nullptr;  // what the body captured goes before the operation counts as finished
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase(running, op);
    idleWorkers.push_back(worker);
    op->setPhase(OperationState::Phase::Finished);
    // Freeing the worker and a running slot may start the next waiting operation, and it starts on
    // this same worker, since it was just pushed last.
    scheduleLocked();
  }
  changed.notify_all();
}

OperationQueueCore::Body OperationQueueCore::dropIfWaiting(
    const std::shared_ptr<OperationState>& op) {
  Body body;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(waiting.begin(), waiting.end(), op);
    if (it == waiting.end()) return body;
    waiting.erase(it);
    body = std::move(op->body);
    op->setPhase(OperationState::Phase::Finished);
  }
  changed.notify_all();
  return body;
}

bool OperationQueueCore::isRunningOnCurrentThread() const {
  return runningQueue == this;
}

}  // namespace detail

OperationQueue::OperationQueue(std::string name, int maxConcurrent)
    : core_(std::make_shared<detail::OperationQueueCore>(std::move(name),
                                                         std::max(1, maxConcurrent))) {}

OperationQueue::~OperationQueue() {
  // Checked first, because destruction from one of the queue's own operations can neither wait for
  // the running operations nor join the workers.
  const bool fromOwnOperation = core_->isRunningOnCurrentThread();
  if (fromOwnOperation) {
    Log::write(Log::Level::Error, "OperationQueue %s: destroyed from its own operation",
               core_->name.c_str());
  }
  std::deque<std::shared_ptr<detail::OperationState>> dropped;
  std::vector<std::unique_ptr<Thread>> workers;
  std::vector<detail::OperationQueueCore::Body> bodies;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // shuttingDown stops scheduleLocked, and it makes later addOperation calls, including ones
    // from running bodies, return a handle that is already cancelled and finished.
    core_->shuttingDown = true;
    dropped.swap(core_->waiting);
    for (const auto& op : dropped) {
      op->cancelled.store(true);
      bodies.push_back(std::move(op->body));
      op->setPhase(detail::OperationState::Phase::Finished);
    }
  }
  bodies.clear();  // what dropped operations captured goes now, not after the running ones
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (!fromOwnOperation) {
      // Woken by execute's notify after each running operation finishes.
      core_->changed.wait(lock, [&] { return core_->running.empty(); });
    }
    // With running empty and shuttingDown set, nothing more is posted to the workers, so they can
    // be taken out under the lock.
    workers.swap(core_->workers);
    core_->idleWorkers.clear();
  }
  if (fromOwnOperation) {
    // Waiting would wait for ourselves and joining would join ourselves: the workers stop once
    // their current operation returns, and their Thread objects are left alive for them.
    for (const auto& worker : workers) worker->stop();
    static_cast<void>(new std::vector<std::unique_ptr<Thread>>(std::move(workers)));
    return;
  }
  workers.clear();  // each stops its loop and joins
}

const std::string& OperationQueue::name() const {
  return core_->name;
}

OperationHandle OperationQueue::addOperation(Body body) {
  // An empty Body becomes an empty CancellableBody, whose body execute skips, so the operation
  // just finishes.
  if (!body) return addOperation(CancellableBody());
  return addOperation(
      CancellableBody([body = std::move(body)](const OperationHandle&) { body(); }));
}

OperationHandle OperationQueue::addOperation(CancellableBody body) {
  auto op = std::make_shared<detail::OperationState>();
  op->queue = core_;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->shuttingDown) {
      op->body = std::move(body);
      core_->waiting.push_back(op);
      core_->scheduleLocked();
      return OperationHandle(op);
    }
  }
  // Added by an operation while the queue is being destroyed: never runs.
  op->cancelled.store(true);
  op->setPhase(detail::OperationState::Phase::Finished);
  return OperationHandle(op);
}

// Running operations are only flagged, and their bodies must check isCancelled() to stop early.
// Dropped bodies are destroyed when `bodies` goes out of scope, after the lock is released.
void OperationQueue::cancelAllOperations() {
  std::deque<std::shared_ptr<detail::OperationState>> dropped;
  std::vector<CancellableBody> bodies;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    dropped.swap(core_->waiting);
    for (const auto& op : dropped) {
      op->cancelled.store(true);
      bodies.push_back(std::move(op->body));
      op->setPhase(detail::OperationState::Phase::Finished);
    }
    for (const auto& op : core_->running) op->cancelled.store(true);
  }
  core_->changed.notify_all();
}

void OperationQueue::setSuspended(bool suspended) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->suspended = suspended;
  core_->scheduleLocked();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->suspended;
}

void OperationQueue::setMaxConcurrentOperationCount(int maxConcurrent) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  // Lowering the width stops no running operation; scheduleLocked simply starts none until running
  // drops below it.
  core_->maxConcurrent = std::max(1, maxConcurrent);
  core_->scheduleLocked();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->maxConcurrent;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->waiting.size() + core_->running.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (core_->isRunningOnCurrentThread()) {
    Log::write(Log::Level::Error,
               "OperationQueue %s: waitUntilAllOperationsAreFinished from its own operation",
               core_->name.c_str());
    return;
  }
  std::unique_lock<std::mutex> lock(core_->mutex);
  // Returns only when both lists are empty at once, so operations added during the wait are waited
  // for too.
  core_->changed.wait(lock, [&] { return core_->waiting.empty() && core_->running.empty(); });
}

}  // namespace qx
