// quelvix-view-host: mounts the decrypted view with the real working-copy engine, decrypter and
// key manager of the signed-in user (HOME, QUELVIX_SECRET_STORE, QUELVIX_DEPLOYMENT), for tests.
// Prints "MOUNTED" once the view serves; unmounts and exits 0 on SIGTERM, SIGINT, SIGHUP or when
// standard input reaches its end. With --locked, plain access waits for a password prompt that
// nobody answers and is refused at its deadline (--prompt-deadline-ms, 2000 by default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fs/quelvix_fs.h"
#include "app/fs/quelvix_fuse.h"
#include "app/syncback/fake_file_events_manager.h"
#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/secured_file_handler_ui.h"
#include "app/syncback/sync_back_for_fuse.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_offline_access_manager.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/log.h"

namespace qx {
namespace {

// 2 means the arguments were wrong (the usage is printed); 1 means any failure after parsing.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitMisuse = 2;

const char* kUsage =
    "usage: quelvix-view-host --storage DIR --mount DIR --cache DIR [--debug N] [--fuse-debug]\n"
    "                         [--locked [--prompt-deadline-ms N]]\n";

// A session locked behind a password prompt that nobody answers: every caller joins the pending
// prompt and is refused when its deadline passes, so no request waits longer than one deadline.
class UnansweredPrompt {
 public:
  explicit UnansweredPrompt(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  // If no prompt is pending (now at or past until_), a new one starts. Callers that come while one
  // is pending share its deadline. With a 2000 ms deadline, a call at t=0 sets until_ to 2 s, a
  // call at 1.5 s waits 0.5 s, and a call at 2.1 s starts a new prompt ending at 4.1 s. It always
  // returns true (locked), earlier only once close() ran.
  bool locked() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until_) until_ = now + deadline_;  // no prompt pending: show one
    const auto until = until_;
    answered_.wait_until(lock, until, [this] { return closed_; });
    return true;
  }
  // Leaving: nobody waits any longer.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    answered_.notify_all();
  }

 private:
  const std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::condition_variable answered_;
  // Starts at the clock's epoch, so the first call always opens a prompt.
  std::chrono::steady_clock::time_point until_{};
  bool closed_ = false;
};

// Alerts become log lines (titles only: messages may name files); nothing waits for a person.
class HostUi : public SecuredFileHandlerUi {
 public:
  HostUi(std::string storage, std::string mount) : storage_(std::move(storage)), mount_(std::move(mount)) {}
  AlertResponse runAlert(const nlohmann::json& alert) override {
    Log::write(Log::Level::Warning, "alert: %s", alert.value("title", std::string()).c_str());
    return {};
  }
  Answer ask(const nlohmann::json&) override { return Answer::Continue; }
  void pushProgress(const DecryptionProgressModel&) override {}
  bool openFile(const std::string&) override { return false; }
  void revealFile(const std::string&) override {}
  bool isSignedIn() override { return CredentialsManager::isLoggedIn(); }
  bool isLockedForFileAccess() override { return QXAccessManager::defaultManager().lockStatus(); }
  std::string supportEmail() override { return {}; }
  std::string secureFolderPath() override { return mount_; }
  // Maps a path only at a component boundary: with storage "/s", "/s/a" becomes mount+"/a" and
  // "/s" becomes mount, while "/sx/a" is returned unchanged.
  std::string reportedPathForStoragePath(const std::string& path) override {
    if (path.compare(0, storage_.size(), storage_) == 0 &&
        (path.size() == storage_.size() || path[storage_.size()] == '/')) {
      return mount_ + path.substr(storage_.size());
    }
    return path;
  }
  bool registeredCopyHasChanges(const std::string&) override { return false; }
  bool writeBack(const std::string&, const std::string&) override { return false; }
  bool isOpen(const std::string&) override { return false; }
  void registerSyncBack(const std::string&, const std::string&) override {}

 private:
  std::string storage_, mount_;
};

struct Arguments {
  std::string storage, mount, cache;
  int debug = 0;
  bool fuseDebug = false;
  bool locked = false;
  long promptDeadlineMs = 2000;
};

// The value lambda consumes the next argument and fails if there is none. Numbers must be entirely
// decimal and within range (debug 0–10, deadline 0–600000 ms). Any unknown flag fails, and all
// three folders are required.
bool parse(int argc, char** argv, Arguments* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string number;
    if (a == "--storage") {
      if (!value(&out->storage)) return false;
    } else if (a == "--mount") {
      if (!value(&out->mount)) return false;
    } else if (a == "--cache") {
      if (!value(&out->cache)) return false;
    } else if (a == "--debug") {
      if (!value(&number)) return false;
      char* end = nullptr;
      const long n = std::strtol(number.c_str(), &end, 10);
      if (end == number.c_str() || *end != '\0' || n < 0 || n > 10) return false;
      out->debug = static_cast<int>(n);
    } else if (a == "--fuse-debug") {
      out->fuseDebug = true;
    } else if (a == "--locked") {
      out->locked = true;
    } else if (a == "--prompt-deadline-ms") {
      if (!value(&number)) return false;
      char* end = nullptr;
      const long n = std::strtol(number.c_str(), &end, 10);
      if (end == number.c_str() || *end != '\0' || n < 0 || n > 600000) return false;
      out->promptDeadlineMs = n;
    } else {
      return false;
    }
  }
  return !out->storage.empty() && !out->mount.empty() && !out->cache.empty();
}

// weakly_canonical accepts paths that do not exist yet; on an error the input is returned
// unchanged.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Waits on the blocked signals and on standard input; tells the main loop to end, also when the
// view was unmounted from outside. Never touches the view.
class StopWatcher {
 public:
  // The wake pipe lets the destructor stop the thread from outside; if the pipe cannot be made,
  // both ends are -1 and the thread ends only through a signal, standard input or a lost mount.
  StopWatcher(int signalFd, const QuelvixFuse& fuse) : signalFd_(signalFd), fuse_(fuse) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // The wake byte tells run() to return without stopping the main loop, since the main thread is
  // already leaving, and join comes before the pipe ends are closed.
  ~StopWatcher() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool viewLost() const { return viewLost_; }

 private:
  void run() {
    bool stdinOpen = true;
    for (;;) {
      struct pollfd fds[3] = {{signalFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
      // The 500 ms timeout makes the mount check below run at least twice a second even when no
      // descriptor is ready.
      const int n = ::poll(fds, 3, 500);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) return;  // the main thread is already leaving
      if (fds[0].revents & POLLIN) {
        struct signalfd_siginfo info {};
        (void)!::read(signalFd_, &info, sizeof info);
        Log::write(Log::Level::Info, "signal %u: unmounting", info.ssi_signo);
        break;
      }
      if (fds[2].revents != 0) {
        char buffer[256];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          Log::write(Log::Level::Info, "standard input closed: unmounting");
          break;
        }
      }
      if (!fuse_.isMounted()) {
        viewLost_ = true;
        Log::write(Log::Level::Warning, "the view was unmounted from outside");
        break;
      }
    }
    // Whichever reason ended the loop, stopping is posted to the main RunLoop, so
    // RunLoop::main().run() in serve() returns on its own thread.
    RunLoop::main().post([] { RunLoop::main().stop(); });
  }

  int signalFd_;
  const QuelvixFuse& fuse_;
  int wake_[2] = {-1, -1};
  // Atomic because the watcher thread writes it and the main thread reads it after run() returns.
  std::atomic<bool> viewLost_{false};
  std::thread thread_;
};

// The cache folder is restricted to its owner before anything is written there. The run requires a
// signed-in user with salt, public key and key id. The handler, engine and view live in an inner
// scope, so they are gone before the process waits for the key manager and the offline reporter,
// and before the key cache is released.
int serve(const Arguments& args, int signalFd) {
  const std::string storage = absolute(args.storage);
  const std::string mount = absolute(args.mount);
  const std::string cache = absolute(args.cache);
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  ::chmod(cache.c_str(), 0700);  // working copies are plain text

  auto email = CredentialsManager::getEmail();
  if (!CredentialsManager::isLoggedIn() || !email) {
    std::fprintf(stderr, "quelvix-view-host: nobody is signed in; run `quelvix signin` first\n");
    return kExitFailed;
  }
  CredentialsManagerKeyMaterial material;
  if (!material.encryptionKeySalt() || !material.publicKey() || !material.publicKeyId()) {
    std::fprintf(stderr, "quelvix-view-host: the user's key material has not been received\n");
    return kExitFailed;
  }

  QXAccessManager& access = QXAccessManager::defaultManager();
  access.setOfflineAccessPolicy(QXOfflineAccessManager::defaultManager());
  // Loads the signed-in user's key cache with the access manager, then takes a shared reference
  // that is kept until the end of serve().
  QXFileKeyDatabase::loadDefaultCacheForUser(*email, &access);
  std::shared_ptr<QXFileKeyDatabase> keyCache = QXFileKeyDatabase::defaultCache();

  int result = kExitOk;
  {
    HostUi ui(storage, mount);
    QXSecuredFileHandler::Options handlerOptions;
    handlerOptions.localFileCacheFolder = cache + "/" + QXSecuredFileHandler::kTemporaryFilesFolderName;
    handlerOptions.applicationSupportFolder = cache;
    QXSecuredFileHandler handler(ui, QXKeyManager::keyManager(), handlerOptions);

    SyncBackForFuse::Collaborators collaborators;
    collaborators.decrypter = &handler;
    collaborators.material = &material;
    collaborators.keyStore = keyCache.get();
    collaborators.recoveryPath = cache + "/Recovered";
    SyncBackForFuse engine(cache + "/Quelvix SyncBack", collaborators);
    handler.setCorruptionDelegate(&engine);
    // Without a usable sync-back folder nothing is mounted, and the exit code is 1.
    if (!engine.usable()) {
      std::fprintf(stderr, "quelvix-view-host: the sync-back folder could not be made\n");
      result = kExitFailed;
    } else {
      // Built even when the session is not locked, so prompt.close() below works on every path.
      UnansweredPrompt prompt{std::chrono::milliseconds(args.promptDeadlineMs)};
      QuelvixFS::Ports ports;
      if (args.locked) {
        // Only with --locked does each access consult the prompt; every such call blocks until the
        // deadline or close().
        ports.isLocked = [&prompt](int) { return prompt.locked(); };
        ports.registerAccess = [] {};
      }
      // Changes are replayed under the other name, so watchers of the mount hear them.
      FakeFileEventsManager& events = FakeFileEventsManager::defaultManager();
      ports.events = &events;
      QuelvixFS fs(storage, mount, engine, ports, args.debug);
      QuelvixFuse::Options fuseOptions;
      fuseOptions.fuseDebug = args.fuseDebug;
      // QUELVIX_ACCESSOR_CACHE=0: every request looks its caller up in /proc (for bench/view).
      const char* remember = std::getenv("QUELVIX_ACCESSOR_CACHE");
      if (remember != nullptr && std::strcmp(remember, "0") == 0) {
        fuseOptions.accessorCacheLifetime = std::chrono::milliseconds(0);
      }
      QuelvixFuse fuse(fs, fuseOptions);
      const int rc = fuse.mount(mount);
      if (rc != 0) {
        std::fprintf(stderr, "quelvix-view-host: mounting on %s failed: %s\n", mount.c_str(), std::strerror(rc));
        result = kExitFailed;
      } else {
        // Events seen under the mount are passed through fs.quelvixifyPath, which maps each view
        // path to its storage name.
        events.start(mount, fuse.mountDevice(), [&fs](const std::string& viewPath) { return fs.quelvixifyPath(viewPath); });
        events.startHeartBeat();
        // Printed only after the mount and event replay are up. The flush matters because stdout
        // is usually a pipe to the test, which waits for this line.
        std::fputs("MOUNTED\n", stdout);
        std::fflush(stdout);
        bool lost = false;
        {
          // The watcher is joined when this block ends, before prompt.close(), so no stop is
          // posted after the loop has been left.
          StopWatcher watcher(signalFd, fuse);
          RunLoop::main().run();
          lost = watcher.viewLost();
        }
        // Releases requests still waiting in locked(), so they do not hold the view busy during
        // the unmount.
        prompt.close();
        // No replay may reach the mount point once the view is gone.
        events.stopHeartBeat();
        events.stop();
        // A non-zero result means the view was still busy and was unmounted by force; this is
        // logged but does not change the exit code.
        const int unmounted = fuse.unmount();
        if (unmounted != 0) {
          Log::write(Log::Level::Warning, "the view was busy and was unmounted by force (%s)",
                     std::strerror(unmounted));
        }
        // A view unmounted from outside counts as a failure, even though the process then shuts
        // down normally.
        if (lost) result = kExitFailed;
      }
      // fuse.~QuelvixFuse unmounts on any path that did not.
    }
    // Stopped, and the handler's delegate cleared, before the engine is destroyed at the end of
    // this block.
    engine.stopHeartBeat();
    handler.setCorruptionDelegate(nullptr);
  }
  // Waits until the key manager and the offline audit reporter are idle before the key cache is
  // released; the reporter gets at most 60 s, and a timeout only logs a warning.
  QXKeyManager::keyManager().waitUntilIdle();
  if (!QXOfflineAuditTrailReporter::defaultReporter()->waitUntilIdle(std::chrono::seconds(60))) {
    Log::write(Log::Level::Warning, "offline uses are still being reported");
  }
  keyCache.reset();
  // Released after the key manager is idle, so no key lookup still uses the default cache.
  QXFileKeyDatabase::resetDefaultCache();
  return result;
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  qx::Arguments args;
  if (!qx::parse(argc, argv, &args)) {
    std::fputs(qx::kUsage, stderr);
    return qx::kExitMisuse;
  }
  qx::Log::setIdentity("quelvix-view-host");
  // Blocked before any thread exists, so every thread inherits the mask and only the watcher
  // sees these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Reads the blocked signals as data; the watcher polls this descriptor.
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("quelvix-view-host: signalfd");
    return qx::kExitFailed;
  }
  // Has to run before serve(): the watcher thread posts its stop to RunLoop::main().
  qx::RunLoop::setMain();
  const int rc = qx::serve(args, signalFd);
  ::close(signalFd);
  return rc;
}
