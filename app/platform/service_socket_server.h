#pragma once

#include <cstddef>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/platform/service_message_codec.h"
#include "common/runtime/run_loop.h"

namespace qx {

// The running application's socket: second launches, one-shot commands and the file-manager
// plug-in reach the one process that holds the mount and the keys through it. A thread of its
// own accepts and reads connections (peers of our own uid only), checks every line, and hands
// valid requests to the handler on the dispatch loop, so slow work there never stalls the socket.
// start() and stop() belong to one thread; broadcast() may come from any.
class ServiceSocketServer {
 public:
  // Sends the reply to the request's connection; callable from any thread, once (later calls do
  // nothing). A request whose last copy of this function goes without a call gets an error reply.
  using Reply = std::function<void(const nlohmann::json&)>;
  // Runs on the dispatch loop for every request except "subscribe", which the server answers.
  using Handler = std::function<void(const ServiceMessageCodec::Request&, Reply)>;

  enum class StartResult { Started, AlreadyRunning, Failed };

  static constexpr std::size_t kMaxConnections = 64;
  // Output waiting for a peer that does not read; past it the connection is dropped.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
  // Requests of one connection awaiting the handler; further lines wait in the socket.
  static constexpr std::size_t kMaxInFlight = 16;

  // "$XDG_RUNTIME_DIR/quelvix/com.quelvix.distributedObject" (the cache folder's "quelvix"
  // when there is no runtime folder): beside the instance lock, in the same private folder.
  static std::string standardPath();

  explicit ServiceSocketServer(Handler handler, RunLoop dispatchLoop = RunLoop::main());
  // stop().
  ~ServiceSocketServer();
  ServiceSocketServer(const ServiceSocketServer&) = delete;
  ServiceSocketServer& operator=(const ServiceSocketServer&) = delete;

  // Listens on `path` (empty: standardPath()), created 0600 in a private folder. A live server
  // there means AlreadyRunning; a stale socket file is replaced; anything else there is left
  // alone and the start fails.
  StartResult start(const std::string& path = {});
  // Closes every connection, waits for the thread and removes the socket file if it is still
  // the one we created. A handler call in progress on another thread finishes first; none
  // starts afterwards.
  void stop();
  bool running() const { return thread_.joinable(); }
  const std::string& path() const { return path_; }

  // Pushes `record` (an object) to every subscribed connection. Any thread.
  void broadcast(const nlohmann::json& record);

 private:
  struct Core;

  Handler handler_;
  RunLoop dispatchLoop_;
  std::string path_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  mutable std::mutex coreMutex_;  // guards core_ against broadcast() from other threads
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace qx
