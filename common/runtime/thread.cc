#include "common/runtime/thread.h"

#include <pthread.h>

#include <future>
#include <utility>

#include "common/util/log.h"

namespace qx {

Thread::Thread(std::string name) : name_(std::move(name)) {
  std::promise<RunLoop> ready;
  auto loop = ready.get_future();
  // The promise moves into the thread so it cannot die under set_value().
  thread_ = std::thread([this, ready = std::move(ready)]() mutable {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    ready.set_value(RunLoop::current());
    body();
  });
  loop_ = loop.get();
}

Thread::~Thread() {
  join();
  if (thread_.joinable()) thread_.detach();  // destroyed on its own thread: it is ending anyway
}

void Thread::body() {
  RunLoop loop = RunLoop::current();
  // A stop consumed by a nested run inside a task still ends the outer run: `stopping_` is
  // checked after every task.
  while (!stopping_.load()) loop.runUntil([this] { return stopping_.load(); });
}

void Thread::stop() {
  stopping_.store(true);
  loop_.stop();
}

void Thread::join() {
  stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    Log::write(Log::Level::Error, "Thread %s: join from its own thread ignored", name_.c_str());
    return;
  }
  thread_.join();
}

}  // namespace qx
