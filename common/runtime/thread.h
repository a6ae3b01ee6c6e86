#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/runtime/run_loop.h"

namespace qx {

// A thread that runs its own RunLoop until stopped: poll threads, the transport thread, the
// workers of an OperationQueue. Work reaches it through loop().post() and loop().addTimer().
class Thread {
 public:
  // Starts the thread; returns once its loop exists. `name` is the thread's system name (the
  // first 15 bytes) and appears in log lines.
  explicit Thread(std::string name);
  // join().
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  RunLoop loop() const { return loop_; }
  const std::string& name() const { return name_; }

  // Asks the loop to return; any thread, any number of times. A task in progress finishes (a
  // nested runUntil inside it returns false); tasks still queued behind it are dropped.
  void stop();
  // stop(), then waits for the thread to end. On the thread itself it only stops. Not to be
  // called from two threads at once.
  void join();

 private:
  void body();

  std::string name_;
  std::atomic<bool> stopping_{false};
  RunLoop loop_;
  std::thread thread_;
};

}  // namespace qx
