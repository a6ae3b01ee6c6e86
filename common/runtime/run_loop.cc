#include "common/runtime/run_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/runtime/internal/run_loop_core.h"
#include "common/runtime/internal/timer_state.h"

namespace qx {

namespace {

using detail::RunLoopCore;

bool isInitialThread() {
  thread_local const bool initial = ::syscall(SYS_gettid) == ::getpid();
  return initial;
}

// Which loop is the main one. Leaked so that threads still running at exit may use it.
struct MainLoop {
  std::mutex mutex;
  std::shared_ptr<RunLoopCore> core;
};

MainLoop& mainLoop() {
  static auto* m = new MainLoop;
  return *m;
}

const std::shared_ptr<RunLoopCore>& deadCore() {
  static auto* core = new std::shared_ptr<RunLoopCore>(RunLoopCore::create(false));
  return *core;
}

// Set once this thread's loop has been torn down; trivially destructible, so readable even
// while other thread-local objects are being destroyed.
thread_local bool threadLoopGone = false;

struct ThreadLoop {
  std::shared_ptr<RunLoopCore> core;
  ~ThreadLoop() {
    threadLoopGone = true;
    if (core) core->die();
  }
};

thread_local ThreadLoop threadLoop;

}  // namespace

RunLoop::RunLoop(std::shared_ptr<detail::RunLoopCore> core) : core_(std::move(core)) {}

RunLoop RunLoop::current() {
  // A task destroyed while the thread ends may ask for its loop: it gets a dead one.
  if (threadLoopGone) return RunLoop(deadCore());
  if (!threadLoop.core) {
    std::shared_ptr<RunLoopCore> core;
    if (isInitialThread()) {
      auto& m = mainLoop();
      std::lock_guard<std::mutex> lock(m.mutex);
      if (!m.core) {
        m.core = RunLoopCore::create();
      }
      // Adopt the main loop that other threads may already have posted to.
      if (!m.core->isBound()) core = m.core;
    }
    if (!core) core = RunLoopCore::create();
    core->bind(std::this_thread::get_id());
    threadLoop.core = std::move(core);
  }
  return RunLoop(threadLoop.core);
}

RunLoop RunLoop::main() {
  if (isInitialThread()) current();
  auto& m = mainLoop();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Not yet touched by the initial thread: created unbound, adopted by it later.
  if (!m.core) m.core = RunLoopCore::create();
  return RunLoop(m.core);
}

void RunLoop::setMain() {
  RunLoop loop = current();
  std::shared_ptr<RunLoopCore> replaced;
  {
    auto& m = mainLoop();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.core == loop.core_) return;
    if (m.core && !m.core->isBound()) replaced = std::move(m.core);
    m.core = loop.core_;
  }
  if (replaced) {
    // Posted before any thread ran it: hand the work over, and make later posts through old
    // handles fail rather than vanish into a loop nobody runs.
    replaced->moveTasksTo(*loop.core_);
    replaced->die();
  }
}

bool RunLoop::isMainThread() {
  auto& m = mainLoop();
  std::shared_ptr<RunLoopCore> core;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    core = m.core;
  }
  if (!core || !core->isBound()) return isInitialThread();
  return core->isOwnedByCurrentThread();
}

bool RunLoop::post(Task task) const {
  return core_ && core_->post(std::move(task));
}

bool RunLoop::postAndWait(Task task) const {
  if (!core_) return false;
  // The initial thread may hold main() before it ever touched its loop.
  if (!core_->isBound() && isInitialThread()) current();
  if (core_->isOwnedByCurrentThread()) {
    task();
    return true;
  }

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // Signals the waiter when the posted task is destroyed, whether it ran or was dropped.
  struct Signal {
    std::shared_ptr<Waiter> waiter;
    bool ran = false;
    ~Signal() {
      {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->done = true;
        waiter->ran = ran;
      }
      waiter->cv.notify_all();
    }
  };
  auto waiter = std::make_shared<Waiter>();
  auto signal = std::make_shared<Signal>();
  signal->waiter = waiter;
  core_->post([task = std::move(task), signal]() mutable {
    task();
    task = nullptr;  // before the caller resumes: what it captured may refer to the caller
    signal->ran = true;
  });
  signal.reset();
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

TimerHandle RunLoop::addTimer(Clock::Duration interval, bool repeats, Task callback) const {
  auto state = std::make_shared<detail::TimerState>();
  if (interval < Clock::Duration::zero()) interval = Clock::Duration::zero();
  if (repeats) interval = std::max<Clock::Duration>(interval, std::chrono::milliseconds(1));
  state->repeats = repeats;
  state->interval = interval;
  state->fireDate = detail::addClamped(Clock::monotonicNow(), interval);
  state->callback = std::make_shared<Task>(std::move(callback));
  state->loop = core_;
  if (!core_ || !core_->addTimer(state)) {
    state->valid = false;
    state->callback.reset();
  }
  return TimerHandle(std::move(state));
}

void RunLoop::run() const {
  if (core_) core_->run(nullptr, Clock::MonotonicTime::max());
}

bool RunLoop::runUntil(const std::function<bool()>& done, Clock::MonotonicTime deadline) const {
  if (!core_) return done && done();
  return core_->run(done ? &done : nullptr, deadline) == RunLoopCore::Exit::Done;
}

bool RunLoop::runUntil(const std::function<bool()>& done, Clock::Duration timeout) const {
  return runUntil(done, detail::addClamped(Clock::monotonicNow(), timeout));
}

void RunLoop::runFor(Clock::Duration duration) const {
  if (core_) core_->run(nullptr, detail::addClamped(Clock::monotonicNow(), duration));
}

std::size_t RunLoop::runPending() const {
  return core_ ? core_->runPending() : 0;
}

void RunLoop::stop() const {
  if (core_) core_->stop();
}

void RunLoop::setWakeUpHandler(std::function<void()> handler) const {
  if (core_) core_->setWakeUpHandler(std::move(handler));
}

std::optional<Clock::MonotonicTime> RunLoop::nextTimerDate() const {
  return core_ ? core_->nextTimerDate() : std::nullopt;
}

bool RunLoop::isAlive() const {
  return core_ && core_->isAlive();
}

bool RunLoop::isCurrent() const {
  return core_ && core_->isOwnedByCurrentThread();
}

}  // namespace qx
