#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/platform/service_message_codec.h"

namespace qx {

// Talks to the running application over its socket: one request and its reply within a deadline
// (a second launch asks "is the first instance answering?" this way), or a subscription that
// delivers pushed records until either side ends it. The server must run under our own uid.
class ServiceSocketClient {
 public:
  enum class Status {
    Answered,    // `reply` holds the server's object (which may carry "error")
    NotRunning,  // no socket, or nobody listening on it
    TimedOut,    // no connection or no reply before the deadline
    Failed,      // anything else; `error` says what
  };
  struct Result {
    Status status = Status::Failed;
    nlohmann::json reply;
    std::string error;
  };
  using RecordHandler = std::function<void(const nlohmann::json&)>;
  using ClosedHandler = std::function<void()>;

  // `path` empty: ServiceSocketServer::standardPath().
  explicit ServiceSocketClient(std::string path = {});
  // unsubscribe().
  ~ServiceSocketClient();
  ServiceSocketClient(const ServiceSocketClient&) = delete;
  ServiceSocketClient& operator=(const ServiceSocketClient&) = delete;

  // Connects, sends `request`, reads one reply line; all of it within `timeout`.
  Result request(const ServiceMessageCodec::Request& request,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Subscribes and returns once the server has acknowledged (Answered) or failed. Records then
  // reach `onRecord` on a thread of this object's; when the server ends the subscription,
  // `onClosed` runs there once. Replaces an earlier subscription.
  Result subscribe(RecordHandler onRecord, ClosedHandler onClosed,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the subscription and waits for its thread; `onClosed` is not called. Not from within
  // the callbacks.
  void unsubscribe();
  // From a successful subscribe() until unsubscribe(), even after the server ended it.
  bool subscribed() const { return subscription_.joinable(); }

 private:
  std::string path_;
  std::thread subscription_;
  int subscriptionFd_ = -1;
  std::atomic<bool> unsubscribing_{false};
};

}  // namespace qx
