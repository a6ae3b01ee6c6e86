#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/platform/service_message_codec.h"
#include "app/platform/service_socket_server.h"
#include "common/runtime/operation_queue.h"

namespace qx {

class ServiceManager;

// Answers what other processes of the user ask the running application over its socket: the
// plug-in's services, files handed over by a second launch, and the one-shot commands, which
// run here so that only one process ever uses the key cache, the credentials and the audit
// queue. Called on the main run loop; slow commands run on a queue of their own.
class InstanceRequestHandler {
 public:
  struct Ports {
    std::function<std::optional<std::string>()> mountedSecurePath;  // nullopt when not mounted
    std::function<bool(const std::string& path)> openFile;
    std::function<void()> show;
    std::function<void()> signOut;
    std::function<void()> lock;
    // Prompts where the application runs; true when access is open afterwards.
    std::function<bool()> unlock;
    std::function<std::string()> status;
    // Decrypts `container` into `plain` (replacing it only with `force`); false with a message.
    std::function<bool(const std::string& container, const std::string& plain, bool force, std::string* message)>
        decrypt;
    // Caches the keys of the containers under `folders` (the Dropbox folders when empty); the
    // exit status, with what was done or what failed in `output`.
    std::function<int(const std::vector<std::string>& arguments, const std::vector<std::string>& folders,
                      std::string* output)>
        prepareOffline;
  };

  InstanceRequestHandler(ServiceManager& services, Ports ports);
  ~InstanceRequestHandler();
  InstanceRequestHandler(const InstanceRequestHandler&) = delete;
  InstanceRequestHandler& operator=(const InstanceRequestHandler&) = delete;

  void handle(const ServiceMessageCodec::Request& request, ServiceSocketServer::Reply reply);

 private:
  void runCommand(const ServiceMessageCodec::Request& request, ServiceSocketServer::Reply reply);

  ServiceManager& services_;
  Ports ports_;
  OperationQueue commands_{"qx-commands", 1};
};

}  // namespace qx
