/*
 * Runs one QuelvixRequest on its own worker thread and collects everything it reports into a
 * RequestOutcome. runRequest creates the request, a Probe delegate and observers for the reached
 * and unreachable notifications on the worker, and executes the request there. The calling thread
 * then blocks on Shared's condition variable until the observer marks the exchange complete or the
 * deadline passes. Every callback writes Shared under its mutex and records whether it ran on the
 * worker and came from this request. A second worker task drains the loop and destroys observers,
 * request and delegate before the outcome is copied out.
 */
#include "tests/server_request/request_probe.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/runtime/notification_center.h"
#include "common/runtime/thread.h"

namespace qx::test {
namespace {

// Shared by the worker, which writes, and the calling thread, which waits and reads. After the
// first setup task, fields are used only under the mutex.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  RequestOutcome outcome;
  std::thread::id worker;
  // Used only for pointer identity, to compare against the request a callback or notification
  // names as its sender.
  const void* request = nullptr;

  // The caller must hold the mutex. everyCallbackOnWorker can only go from true to false.
  void note(const std::string& event) {
    if (std::this_thread::get_id() != worker) outcome.everyCallbackOnWorker = false;
    outcome.events.push_back(event);
  }
};

class Probe : public QuelvixRequestDelegate {
 public:
  explicit Probe(Shared& shared) : shared_(shared) {}

  void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.note("delegate");
    if (&request != shared_.request) shared_.outcome.senderWasRequest = false;
    shared_.outcome.delegateCalls++;
    shared_.outcome.failed = true;
    shared_.outcome.error = error;
  }
  void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                          bool cacheResult) override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.note("delegate");
    if (&request != shared_.request) shared_.outcome.senderWasRequest = false;
    shared_.outcome.delegateCalls++;
    shared_.outcome.data = data;
    shared_.outcome.cacheResult = cacheResult;
  }

 private:
  Shared& shared_;
};

}  // namespace

RequestOutcome runRequest(const std::function<void(QuelvixRequest&)>& setup, ProbeOptions options) {
  Shared shared;
  Thread worker("request-test");
  std::unique_ptr<QuelvixRequest> request;
  std::unique_ptr<Probe> probe;
  ObserverToken reached, unreachable;

  // postAndWait blocks until the task has run, so worker, request and the observers exist before
  // the wait below starts.
  worker.loop().postAndWait([&] {
    shared.worker = std::this_thread::get_id();
    request = std::make_unique<QuelvixRequest>();
    probe = std::make_unique<Probe>(shared);
    shared.request = request.get();
    request->setCaFile(std::nullopt);
    request->setDelegate(probe.get());
    setup(*request);
    // Only the notification sets completed and wakes the waiter. A delegate call alone does not
    // end the wait.
    auto observe = [&shared](const Notification& n) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.note(n.name);
      if (n.sender != shared.request) shared.outcome.senderWasRequest = false;
      shared.outcome.userInfo = n.userInfo;
      shared.outcome.completed = true;
      shared.changed.notify_all();
    };
    auto& center = NotificationCenter::defaultCenter();
    reached =
        center.addObserver(QuelvixRequest::kServerReachedNotification, observe, request.get());
    unreachable =
        center.addObserver(QuelvixRequest::kServerUnreachableNotification, observe, request.get());
    request->execute();
    if (options.executeTwice) request->execute();
    if (options.cancelAndExecuteAgain) {
      request->cancel();
      request->execute();
    }
    if (options.releaseDelegate) probe.reset();
  });

  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    // On timeout the outcome is returned with completed still false, and callers check that flag.
    shared.changed.wait_for(lock, options.deadline, [&] { return shared.outcome.completed; });
  }
  // Whatever the loop still holds for this request runs before the objects go away.
  worker.loop().postAndWait([&] {
    worker.loop().runPending();
    reached.remove();
    unreachable.remove();
    // The request is destroyed before the probe it points to as its delegate.
    request.reset();
    probe.reset();
  });
  // The lock orders this read after every write the callbacks made under the same mutex.
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.outcome;
}

}  // namespace qx::test
