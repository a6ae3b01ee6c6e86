/*
 * Dispatches each decoded socket request. Kinds that need no waiting are answered inline, either
 * from the service manager or from the Ports callbacks; every other kind goes to runCommand.
 * runCommand answers status, sign-out and lock at once. It hands unlock, decrypt, offline
 * preparation and unknown kinds to a queue with one worker, so these run one at a time, in arrival
 * order, and may block without stalling the caller. Every branch calls reply exactly once. Command
 * replies carry an exit status and text.
 */
#include "app/shell/instance_request_handler.h"

#include "app/shell/services/service_manager.h"
#include "common/util/log.h"

namespace qx {
namespace {

using Kind = ServiceMessageCodec::Kind;
// Exit statuses used in command replies: success, failure, wrong arguments, and access still
// locked after an unlock.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitMisuse = 2;
constexpr int kExitLocked = 4;

const nlohmann::json kDone = {{"ok", true}};

}  // namespace

InstanceRequestHandler::InstanceRequestHandler(ServiceManager& services, Ports ports)
    : services_(services), ports_(std::move(ports)) {}

// Queued lambdas capture this, so the destructor waits for them before the ports and the service
// manager reference go away.
InstanceRequestHandler::~InstanceRequestHandler() { commands_.waitUntilAllOperationsAreFinished(); }

void InstanceRequestHandler::handle(const ServiceMessageCodec::Request& request, ServiceSocketServer::Reply reply) {
  switch (request.kind) {
    case Kind::GetConfig: {
      // An unset port counts as not mounted. The reply carries the path and a flag that is true
      // exactly when a path exists.
      auto secure = ports_.mountedSecurePath ? ports_.mountedSecurePath() : std::nullopt;
      reply(ServiceMessageCodec::configReply(secure, secure.has_value()));
      return;
    }
    // A subscription is acknowledged without recording anything here.
    case Kind::Subscribe:
      reply(kDone);
      return;
    case Kind::DecryptServiceForPaths:
      // A request without a type is passed on as type 0.
      reply({{"ok", services_.decryptServiceForPaths(request.paths, static_cast<std::uint32_t>(request.type.value_or(0)))}});
      return;
    case Kind::MoveToQuelvixServiceForPaths:
      services_.moveToQuelvixServiceForPaths(request.paths);
      reply(kDone);
      return;
    case Kind::ShareQuelvixLinkServiceForPath:
      // Only the first path is shared. An empty list is still acknowledged, with no call made.
      if (!request.paths.empty()) services_.shareQuelvixLinkServiceForPath(request.paths[0]);
      reply(kDone);
      return;
    case Kind::CancelAllDecryptOperationsService:
      services_.cancelAllDecryptOperationsService();
      reply(kDone);
      return;
    case Kind::OpenFiles:
      for (const auto& path : request.paths) {
        // Results of openFile are ignored, so the reply reports success even when a path fails to
        // open.
        if (ports_.openFile) ports_.openFile(path);
      }
      reply(kDone);
      return;
    case Kind::Show:
      if (ports_.show) ports_.show();
      reply(kDone);
      return;
    default:
      runCommand(request, std::move(reply));
  }
}

void InstanceRequestHandler::runCommand(const ServiceMessageCodec::Request& request, ServiceSocketServer::Reply reply) {
  const Kind kind = request.kind;
  if (kind == Kind::Status) {
    reply(ServiceMessageCodec::commandReply(kExitOk, ports_.status ? ports_.status() : std::string()));
    return;
  }
  if (kind == Kind::Signout) {
    if (ports_.signOut) ports_.signOut();
    reply(ServiceMessageCodec::commandReply(kExitOk, "Signing out: the Quelvix folder is closed first.\n"));
    return;
  }
  if (kind == Kind::Lock) {
    if (ports_.lock) ports_.lock();
    reply(ServiceMessageCodec::commandReply(kExitOk, "Locked.\n"));
    return;
  }
  // The rest may wait for a prompt or the server: off the main loop.
  commands_.addOperation([this, request, reply = std::move(reply)] {
    // The request is captured by copy and the reply by move, because the lambda runs after handle
    // has returned.
    if (request.kind == Kind::Unlock) {
      // A missing unlock port counts as still locked, which gives exit status 4.
      const bool open = ports_.unlock && ports_.unlock();
      reply(ServiceMessageCodec::commandReply(open ? kExitOk : kExitLocked,
                                              open ? "Unlocked.\n" : "Access stays locked.\n"));
      return;
    }
    if (request.kind == Kind::Decrypt) {
      bool force = false;
      // Only "--force" is accepted. The first other argument ends the request with status 2,
      // before the paths are checked.
      for (const auto& argument : request.arguments) {
        if (argument == "--force") {
          force = true;
        } else {
          reply(ServiceMessageCodec::commandReply(kExitMisuse, "unexpected argument " + argument + "\n"));
          return;
        }
      }
      // For example, ["a"] decrypts into an empty plain name, ["a","b"] uses "b", and three paths
      // give status 2.
      if (request.paths.empty() || request.paths.size() > 2) {
        reply(ServiceMessageCodec::commandReply(kExitMisuse, "name one container and optionally the plain file\n"));
        return;
      }
      const std::string& container = request.paths[0];
      std::string plain = request.paths.size() == 2 ? request.paths[1] : std::string();
      std::string message;
      const bool ok = ports_.decrypt && ports_.decrypt(container, plain, force, &message);
      reply(ServiceMessageCodec::commandReply(ok ? kExitOk : kExitFailed, message));
      return;
    }
    // When no port is set, PrepareOffline falls through to the "not available" reply below.
    if (request.kind == Kind::PrepareOffline && ports_.prepareOffline) {
      std::string output;
      const int status = ports_.prepareOffline(request.arguments, request.paths, &output);
      reply(ServiceMessageCodec::commandReply(status, output));
      return;
    }
    // Any remaining kind ends here with status 1 and a message naming the kind.
    reply(ServiceMessageCodec::commandReply(
        kExitFailed, std::string(ServiceMessageCodec::nameOf(request.kind)) +
                         " is not available while the application runs; use its window or quit it first\n"));
  });
}

}  // namespace qx
