/*
 * Runs the application headless. It parses options, refuses root for a home folder owned by
 * another user, and takes the per-user instance lock; when another process holds the lock, the
 * files are handed to that process instead. Otherwise it blocks the stop signals and reads them
 * through a signalfd on a SignalWatcher thread. It builds ApplicationComponents with terminal
 * front ends, opens a service socket for other processes, and runs the main RunLoop until it is
 * stopped. Callbacks from other threads post to the main loop instead of calling the delegate
 * directly. After the loop, notifications, the configuration listener and the server are stopped
 * before the components go out of scope.
 */
#include "app/ui/terminal/terminal_application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/platform/instance_lock.h"
#include "app/platform/service_socket_client.h"
#include "app/platform/service_socket_server.h"
#include "app/shell/instance_request_handler.h"
#include "app/shell/application_components.h"
#include "app/ui/terminal/terminal_access_prompt.h"
#include "app/ui/terminal/terminal_encryption_progress.h"
#include "app/ui/terminal/terminal_options.h"
#include "app/ui/terminal/terminal_key_commands.h"
#include "app/ui/terminal/terminal_secured_file_handler_ui.h"
#include "app/ui/terminal/terminal_shell_ui.h"
#include "common/runtime/run_loop.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

const char* kHeadlessUsage =
    "usage: quelvix --headless [FILE.quelvix...]\n"
    "\n"
    "Opens the Quelvix folder inside the Dropbox folder as the decrypted view and serves it until\n"
    "SIGTERM, SIGINT (Ctrl-C) or SIGHUP; then every change is written back, the view unmounted and\n"
    "the encrypted folder put back in place. Sign in first with `quelvix signin`. Exit status 0\n"
    "after a clean stop (also when another instance already runs), 1 on failure, 2 on misuse.\n"
    "Containers named on the command line are opened once the folder is open; when an instance\n"
    "already runs they are handed to it.\n";

// Reads the stop signals on a thread of its own and asks the main loop to leave; a second signal
// while leaving is only logged (the unmount must not be cut short).
class SignalWatcher {
 public:
  SignalWatcher(int signalFd, std::function<void()> onSignal) : signalFd_(signalFd), onSignal_(std::move(onSignal)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { body(); });
  }
  ~SignalWatcher() {
    // One byte on the pipe wakes the poll in body, which returns on any pipe event. join then
    // waits for the thread before the descriptors are closed.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void body() {
    for (;;) {
      struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked first, so shutdown wins even when a signal is pending at the same
      // time.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        struct signalfd_siginfo info {};
        // A short read of the siginfo record is skipped, and polling resumes.
        if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
        Log::write(Log::Level::Info, "signal %u: leaving", info.ssi_signo);
        // Runs on this thread for each signal read; the callback given by run only posts
        // systemQuit to the main loop.
        onSignal_();
      }
    }
  }
  int signalFd_;
  std::function<void()> onSignal_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Root may run it only for root's own files: mounting another user's folder as root would
// leave root-owned containers and copies behind.
bool homeBelongsToUs(std::ostream& err) {
  if (::geteuid() != 0) return true;
  struct stat st {};
  // Root passes only when the home folder's owner is uid 0; a failed stat is refused too.
  if (::stat(Paths::home().c_str(), &st) == 0 && st.st_uid == 0) return true;
  err << "quelvix: refusing to run as root for a home folder that belongs to another user\n";
  return false;
}

// Another instance runs: it gets the files (or is asked to show itself); only when it does not
// answer is this reported, and only this process ends.
int handOver(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  ServiceMessageCodec::Request request;
  // With no files the running instance is asked to show itself; otherwise it is asked to open
  // them.
  request.kind = files.empty() ? ServiceMessageCodec::Kind::Show : ServiceMessageCodec::Kind::OpenFiles;
  request.paths = files;
  auto result = ServiceSocketClient().request(request, std::chrono::seconds(5));
  // A reply with an "error" key is treated like no answer, and so is a request that gets no answer
  // within 5 seconds.
  if (result.status == ServiceSocketClient::Status::Answered && !result.reply.contains("error")) {
    out << (files.empty() ? "Quelvix is already running for this user.\n"
                          : "Quelvix is already running for this user; the files were handed to it.\n");
    return kExitOk;
  }
  err << "Quelvix Is Already Running: another instance holds " << InstanceLock::standardPath()
      << " but does not answer. Please quit all other instances of Quelvix before running Quelvix again.\n";
  return kExitFailed;
}

}  // namespace

int TerminalApplication::run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err, bool desktop) {
  auto options = TerminalOptions::parse(args, {}, {}, err);
  if (!options) {
    err << kHeadlessUsage;
    return kExitMisuse;
  }
  if (options->help()) {
    out << kHeadlessUsage;
    return kExitOk;
  }
  if (!TerminalOptions::deploymentUsable(err) || !homeBelongsToUs(err)) return kExitFailed;

  // Files to open, made absolute here: the running instance has another working folder.
  std::vector<std::string> files;
  for (const auto& path : options->positional) {
    std::error_code ec;
    // Example: "x.quelvix" run from /home/u/docs becomes "/home/u/docs/x.quelvix". The result is
    // lexically normalised, so "a/./b/../c" becomes "a/c".
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
      err << "quelvix: " << path << ": not a usable path\n";
      return kExitMisuse;
    }
    files.push_back(absolute.lexically_normal().string());
  }

  InstanceLock instance;
  // The lock lives in instance until run returns, so it is held through the loop and the
  // components' shutdown.
  switch (instance.acquire()) {
    case InstanceLock::Result::Acquired:
      break;
    case InstanceLock::Result::HeldByAnother:
      return handOver(files, out, err);
    case InstanceLock::Result::Failed:
      err << "quelvix: the instance lock " << InstanceLock::standardPath() << " could not be taken\n";
      return kExitFailed;
  }

  // Blocked before any thread starts, so every thread inherits the mask and only the watcher
  // takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Reads exactly the blocked set; if it cannot be created the signals stay blocked and run fails.
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    err << "quelvix: signalfd failed\n";
    return kExitFailed;
  }
  RunLoop::setMain();
  Log::setMirrorToStderr(true);

  int status = kExitOk;
  {
    // An exit request from the shell UI is carried to the main loop, which records the code and
    // stops. status is returned only after every component is gone.
    TerminalShellUi shellUi([&status](int code) {
      RunLoop::main().post([&status, code] {
        status = code;
        RunLoop::main().stop();
      });
    }, desktop);
    TerminalSecuredFileHandlerUi fileUi;
    // false: a password is never read from standard input in this mode; prompts go to the
    // terminal.
    TerminalAccessPrompt accessUi(in, err, false);
    ApplicationComponents::FrontEnd frontEnd;
    frontEnd.shell = &shellUi;
    frontEnd.fileUi = &fileUi;
    frontEnd.accessUi = &accessUi;
    frontEnd.encryptionProgress = std::make_shared<TerminalEncryptionProgress>();
    ApplicationComponents app(frontEnd);
    std::string message;
    // When the components cannot start, no server, watcher or loop is created; the message goes to
    // standard error with failure status.
    if (!app.canStart(&message)) {
      err << "quelvix: " << message << "\n";
      status = kExitFailed;
    } else {
      AppDelegate& delegate = app.delegate();
      InstanceRequestHandler::Ports ports = app.instancePorts();
      // prepare-offline requests from other processes run in this instance with the folders
      // appended to the arguments. The command's standard output and standard error are both
      // captured into output.
      ports.prepareOffline = [](const std::vector<std::string>& arguments, const std::vector<std::string>& folders,
                                std::string* output) {
        std::vector<std::string> words = arguments;
        words.insert(words.end(), folders.begin(), folders.end());
        std::ostringstream text;
        const int code = TerminalKeyCommands::prepareOfflineInInstance(words, text, text);
        *output = text.str();
        return code;
      };
      InstanceRequestHandler requests(app.serviceManager(), std::move(ports));
      ServiceSocketServer server(
          [&requests](const ServiceMessageCodec::Request& request, ServiceSocketServer::Reply reply) {
            requests.handle(request, std::move(reply));
          });
      // A server that fails to start is only logged; the folder is served anyway.
      if (server.start() != ServiceSocketServer::StartResult::Started) {
        Log::write(Log::Level::Warning, "the service socket could not be opened: other programs cannot reach Quelvix");
      }
      // Subscribers (the file-manager plug-in) learn when the folder opens and closes.
      app.setConfigurationListener([&server](const nlohmann::json& record) { server.broadcast(record); });
      // Declared after the server and request handler, so it is destroyed, and its thread joined,
      // before them.
      SignalWatcher watcher(signalFd, [&delegate] { RunLoop::main().post([&delegate] { delegate.systemQuit(); }); });
      if (desktop) {
        shellUi.startDesktopNotifications([&delegate](const nlohmann::json& userInfo) {
          RunLoop::main().post([&delegate, userInfo] { delegate.activateNotification(userInfo); });
        });
      }
      // Posted before the loop runs, so launch happens on the loop thread. The files open only
      // after applicationDidFinishLaunching, in command-line order.
      RunLoop::main().post([&delegate, files] {
        delegate.applicationDidFinishLaunching();
        for (const auto& path : files) delegate.openFile(path);
      });
      RunLoop::main().run();
      // Once the loop ends, notifications and broadcasts are cut off before the server closes.
      shellUi.stopDesktopNotifications();
      app.setConfigurationListener(nullptr);
      server.stop();
    }
  }
  ::close(signalFd);
  return status;
}

}  // namespace qx
