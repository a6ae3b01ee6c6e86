#include "app/syncback/dropbox_helper.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/platform/command_runner.h"
#include "app/syncback/dropbox_ignored_names.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/thread.h"
#include "common/server/credentials_manager.h"
#include "common/util/json_text.h"
#include "common/util/log.h"
#include "common/util/paths.h"

#ifndef QX_RESOURCE_DIR
#define QX_RESOURCE_DIR ""
#endif

namespace qx {

namespace {

constexpr const char* kInstallURL = "https://www.dropbox.com/install";

std::mutex& defaultPortsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by defaultPortsMutex(); `created` once defaultHelper() built the instance.
struct DefaultPortsState {
  DropboxHelper::Ports ports;
  bool created = false;
};

DefaultPortsState& defaultPortsState() {
  static DefaultPortsState* state = new DefaultPortsState;
  return *state;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

void fillDefaults(DropboxHelper::Ports& ports) {
  if (!ports.runLauncher) {
    ports.runLauncher = [](const std::vector<std::string>& argv) {
      const auto result = CommandRunner::run(argv);
      if (!result.started) {
        Log::write(Log::Level::Error, "Could not run %s (errno %d)", argv.front().c_str(), result.error);
      } else if (result.timedOut) {
        Log::write(Log::Level::Error, "%s did not finish in time", argv.front().c_str());
      }
      return result.ok();
    };
  }
  if (!ports.launcherPath) ports.launcherPath = [] { return DropboxHelper::defaultLauncherPath(); };
  if (!ports.securePath) ports.securePath = [] { return std::optional<std::string>(); };
  if (!ports.namedSetting) {
    ports.namedSetting = [](const std::string& name) { return CredentialsManager::getStringForKey(name); };
  }
  if (!ports.clientInstalled) {
    ports.clientInstalled = [] {
      return CommandRunner::findOnPath("dropbox").has_value() ||
             exists(Paths::home() + "/.dropbox-dist/dropboxd");
    };
  }
}

}  // namespace

DropboxHelper& DropboxHelper::defaultHelper() {
  // Never destroyed: a restart may be pending until the process ends.
  static DropboxHelper* helper = [] {
    std::lock_guard<std::mutex> guard(defaultPortsMutex());
    auto& state = defaultPortsState();
    state.created = true;
    return new DropboxHelper(state.ports);
  }();
  return *helper;
}

bool DropboxHelper::setDefaultPorts(Ports ports) {
  std::lock_guard<std::mutex> guard(defaultPortsMutex());
  auto& state = defaultPortsState();
  if (state.created) return false;
  state.ports = std::move(ports);
  return true;
}

std::string DropboxHelper::defaultLauncherPath() {
  const char* resources = std::getenv("QUELVIX_RESOURCES");
  if (resources != nullptr && resources[0] != '\0') return std::string(resources) + "/QuelvixAppLauncher";
  return std::string(QX_RESOURCE_DIR) + "/QuelvixAppLauncher";
}

DropboxHelper::DropboxHelper(Ports ports) : ports_(std::move(ports)) {
  fillDefaults(ports_);
  dropboxControllerPath_ = ports_.launcherPath();
  if (!checkDependencies()) {
    Log::write(Log::Level::Error, "Could not find %s! check package integrity", dropboxControllerPath_.c_str());
  }
  thread_ = std::make_unique<Thread>("DropboxHelper");
}

DropboxHelper::~DropboxHelper() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    continueDropboxTask_.invalidate();
    ++timerGeneration_;
  }
  thread_->join();
}

bool DropboxHelper::checkDependencies() const {
  return !dropboxControllerPath_.empty() && exists(dropboxControllerPath_);
}

bool DropboxHelper::isDropboxInstalled() const { return ports_.clientInstalled(); }

bool DropboxHelper::isDropboxConnected() const {
  const auto text = ports_.namedSetting("cloud_account");
  if (!text) return false;
  // Server-set text: bounded parse, and "type" must be a string to count.
  const auto account = JsonText::parseObject(*text);
  if (!account) return false;
  const auto type = account->find("type");
  return type != account->end() && type->is_string() && type->get_ref<const std::string&>() == "dropbox";
}

bool DropboxHelper::isQuelvixFolderExists() const {
  const auto path = ports_.securePath();
  return path && !path->empty() && exists(*path);
}

bool DropboxHelper::isIgnoredFile(std::string_view path) { return DropboxIgnoredNames::contains(path); }

void DropboxHelper::pauseDropboxTask(std::int64_t seconds) { controlDropboxTask(seconds, true); }

void DropboxHelper::resumeDropboxTask(std::int64_t seconds) { controlDropboxTask(seconds, false); }

bool DropboxHelper::isContinueDropboxTaskOnRunLoop() const {
  std::lock_guard<std::mutex> guard(lock_);
  return isContinueDropboxTaskOnRunLoop_;
}

std::optional<Clock::MonotonicTime> DropboxHelper::restartDate() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!isContinueDropboxTaskOnRunLoop_) return std::nullopt;
  return continueDropboxTask_.fireDate();
}

void DropboxHelper::controlDropboxTask(std::int64_t seconds, bool pause) {
  if (seconds < 0) seconds = 0;
  // The lock is only ever held for bookkeeping, never across a launcher run, so waiting for it is
  // short; a resume is never dropped (a lost "resume 15" after "resume 3600" would keep the
  // client stopped for an hour).
  std::lock_guard<std::mutex> guard(lock_);
  if (isContinueDropboxTaskOnRunLoop_) {
    if (continueDropboxTask_.isValid()) {
      continueDropboxTask_.fireAfter(std::chrono::seconds(seconds));
    } else {
      // The restart has started firing and waits for the lock: it no longer counts, a new one
      // replaces it, and the client stays stopped.
      armRestartLocked(seconds);
    }
    return;
  }
  if (!pause) return;
  // The stop is queued before any restart can be (both run on the helper's thread, in order).
  thread_->loop().post([this] { stopDropbox(); });
  armRestartLocked(seconds);
  isContinueDropboxTaskOnRunLoop_ = true;
}

void DropboxHelper::armRestartLocked(std::int64_t seconds) {
  continueDropboxTask_.invalidate();
  const std::uint64_t generation = ++timerGeneration_;
  continueDropboxTask_ = thread_->loop().addTimer(std::chrono::seconds(seconds), false,
                                                  [this, generation] { continueDropboxCallback(generation); });
}

void DropboxHelper::continueDropboxCallback(std::uint64_t generation) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != timerGeneration_ || !isContinueDropboxTaskOnRunLoop_) return;
    isContinueDropboxTaskOnRunLoop_ = false;
    continueDropboxTask_ = TimerHandle();
  }
  // Queued rather than run here, so it follows a stop that was posted but has not run yet; a
  // pause arriving meanwhile queues its stop behind this start.
  thread_->loop().post([this] { startDropbox(); });
}

bool DropboxHelper::startDropbox() {
  if (!autoStart_) return false;
  return runLauncherAction("start", "Starting Dropbox..", "Starting Dropbox done..");
}

bool DropboxHelper::stopDropbox() {
  return runLauncherAction("stop", "Stopping Dropbox..", "Stopping Dropbox done..");
}

bool DropboxHelper::runLauncherAction(const char* action, const char* before, const char* after) {
  std::lock_guard<std::mutex> guard(launcherMutex_);
  Log::write("%s", before);
  const bool ok = ports_.runLauncher({dropboxControllerPath_, "app=Dropbox", std::string("action=") + action});
  Log::write("%s", after);
  return ok;
}

void DropboxHelper::openDropboxInstallURL() const {
  if (!CommandRunner::start({"xdg-open", kInstallURL})) {
    Log::write(Log::Level::Warning, "Could not open %s", kInstallURL);
  }
}

}  // namespace qx
