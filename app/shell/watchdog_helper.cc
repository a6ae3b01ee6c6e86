/*
 * Installs and drives the watchdog systemd user unit and runs the bundled recovery and clean-up
 * scripts. The setters store the two paths and the auto-start flag under mutex_; each action
 * copies what it needs under the lock and then works outside it, so slow commands never hold the
 * lock. startWatchdog writes the configuration file, fills the unit template into the user unit
 * folder, then reloads systemd and enables the unit; every step runs even after an earlier one
 * failed, and the result is true only when all succeeded.
 */
#include "app/shell/watchdog_helper.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "app/platform/command_runner.h"
#include "app/shell/environment_helper.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatchdogScript = "QuelvixWatchdog";
constexpr const char* kRecoveryScript = "QuelvixMountRecovery";
constexpr const char* kCleanupScript = "QuelvixMountCleanup";
constexpr const char* kUnitTemplate = "com.quelvix.agent.service";
constexpr const char* kProgramPlaceholder = "@QUELVIX_WATCHDOG@";
constexpr auto kSystemctlDeadline = 30s;
// Recovery may wait for a busy unmount.
constexpr auto kRecoveryDeadline = 120s;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Logs which of the three outcomes failed (not started, timed out, non-zero status) and returns
// result.ok().
bool runLogged(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  const auto result = CommandRunner::run(argv, deadline);
  if (!result.started) {
    Log::write(Log::Level::Error, "Could not run %s (errno %d)", argv.front().c_str(), result.error);
  } else if (result.timedOut) {
    Log::write(Log::Level::Error, "%s did not finish in time", argv.front().c_str());
  } else if (result.exitStatus != 0) {
    // Only the first two words of argv are logged; for a systemctl call the second is "--user".
    Log::write(Log::Level::Warning, "%s %s ended with status %d", argv.front().c_str(),
               argv.size() > 1 ? argv[1].c_str() : "", result.exitStatus);
  }
  return result.ok();
}

// A path usable as one line of the configuration file and as a script argument.
bool isPlainPath(const std::string& path) {
  // The path must be absolute and free of newline and NUL; a newline would start a new key line in
  // the configuration file, and a NUL would cut c_str() short.
  return !path.empty() && path.front() == '/' && path.find('\n') == std::string::npos &&
         path.find('\0') == std::string::npos;
}

}  // namespace

WatchdogHelper& WatchdogHelper::defaultHelper() {
  // Allocated and never deleted, so the object stays usable during static destruction.
  static WatchdogHelper* helper = new WatchdogHelper();
  return *helper;
}

// Missing resources are only logged here; construction never fails.
WatchdogHelper::WatchdogHelper() { checkDependencies(); }

void WatchdogHelper::setSecurePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  securePath_ = path;
}

void WatchdogHelper::setStoragePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  storagePath_ = path;
}

void WatchdogHelper::setAutoStart(bool autoStart) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoStart_ = autoStart;
}

std::string WatchdogHelper::installedUnitPath() {
  return Paths::configHome() + "/systemd/user/" + kUnitName;
}

std::string WatchdogHelper::configurationPath() {
  return Paths::configHome() + "/quelvix/watchdog.conf";
}

std::string WatchdogHelper::unitText(const std::string& templateText,
                                     const std::string& watchdogPath) {
  // One quoted word for systemd: quotes and backslashes escaped, "%" and "$" doubled so that
  // neither specifiers nor variables are expanded in the path.
  std::string quoted = "\"";
  for (char c : watchdogPath) {
    if (c == '"' || c == '\\') quoted += '\\';
    // Worked example: a"b%$c becomes a\"b%%$$c; "%" and "$" are appended twice, once here and once
    // below.
    if (c == '%' || c == '$') quoted += c;
    quoted += c;
  }
  quoted += '"';
  std::string text = templateText;
  // Only the first placeholder is replaced; a template without it comes back unchanged.
  const auto at = text.find(kProgramPlaceholder);
  if (at != std::string::npos) text.replace(at, std::string(kProgramPlaceholder).size(), quoted);
  return text;
}

bool WatchdogHelper::checkDependencies() {
  bool ok = true;
  // Every resource is checked even after one is missing, so each gap is logged.
  for (const char* name : {kUnitTemplate, kWatchdogScript, kRecoveryScript, kCleanupScript}) {
    if (!exists(EnvironmentHelper::resourcePath(name))) {
      Log::write(Log::Level::Error, "Missing %s", EnvironmentHelper::resourcePath(name).c_str());
      ok = false;
    }
  }
  if (!ok) Log::write(Log::Level::Error, "%s check package integrity", __func__);
  return ok;
}

bool WatchdogHelper::writeConfiguration(const std::string& securePath,
                                        const std::string& storagePath) {
  // The storage path is optional and, when empty, omitted; the secure path is required.
  if (!isPlainPath(securePath) || (!storagePath.empty() && !isPlainPath(storagePath))) {
    Log::write(Log::Level::Error, "The watchdog cannot watch this secure folder path");
    return false;
  }
  // For secure "/s" and storage "/t" the file reads "secure_path=/s\nstorage_path=/t\n".
  std::string text = "secure_path=" + securePath + "\n";
  if (!storagePath.empty()) text += "storage_path=" + storagePath + "\n";
  const std::string path = configurationPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  // The folder is made 0700 and the file written atomically with mode 0600.
  return Paths::ensureDirectory(folder, 0700) &&
         FileUtil::writeAtomically(
             path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

bool WatchdogHelper::startWatchdog() {
  std::string securePath;
  std::string storagePath;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Disabled auto-start counts as success and writes nothing.
    if (!autoStart_) {
      Log::write(Log::Level::Info, "Watchdog start was skipped");
      return true;
    }
    securePath = securePath_;
    storagePath = storagePath_;
  }
  Log::write(Log::Level::Info, "Starting Watchdog..");
  // A missing or rejected secure path makes the result false, yet the unit is still installed and
  // started below.
  bool ok = !securePath.empty() && writeConfiguration(securePath, storagePath);
  const auto templateBytes = FileUtil::readAll(EnvironmentHelper::resourcePath(kUnitTemplate), 64 * 1024);
  if (!templateBytes) {
    Log::write(Log::Level::Error, "%s check package integrity", __func__);
    ok = false;
  } else {
    const std::string unit = unitText(std::string(templateBytes->begin(), templateBytes->end()),
                                      EnvironmentHelper::resourcePath(kWatchdogScript));
    const std::string path = installedUnitPath();
    // ok stays last in each expression so every step runs despite earlier failures; the unit file
    // is written before daemon-reload so systemd loads it, and enable --now comes after the
    // reload.
    ok = Paths::ensureDirectory(path.substr(0, path.rfind('/')), 0700) &&
         FileUtil::writeAtomically(
             path, ByteView(reinterpret_cast<const std::uint8_t*>(unit.data()), unit.size()), 0644) &&
         ok;
    ok = runLogged({"systemctl", "--user", "daemon-reload"}, kSystemctlDeadline) && ok;
    ok = runLogged({"systemctl", "--user", "enable", "--now", kUnitName}, kSystemctlDeadline) && ok;
  }
  Log::write(Log::Level::Info, "Starting Watchdog done..");
  return ok;
}

bool WatchdogHelper::stopWatchdog() {
  Log::write(Log::Level::Info, "Stopping Watchdog..");
  const bool ok = runLogged({"systemctl", "--user", "stop", kUnitName}, kSystemctlDeadline);
  Log::write(Log::Level::Info, "Stopping Watchdog done..");
  return ok;
}

bool WatchdogHelper::restartWatchdog() {
  Log::write(Log::Level::Info, "Restarting watchdog..");
  const bool stopped = stopWatchdog();
  // startWatchdog comes first in the expression so it runs even when stopping failed.
  return startWatchdog() && stopped;
}

bool WatchdogHelper::runRecovery(bool enforce) {
  std::string securePath;
  std::string storagePath;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    securePath = securePath_;
    storagePath = storagePath_;
  }
  if (securePath.empty()) {
    Log::write(Log::Level::Error, "Recovery needs the secure folder path");
    return false;
  }
  // Example argv: the script, "enforce=yes" when enforced, "secure_path=/s", then
  // "storage_path=/t" only when a storage root is set.
  std::vector<std::string> argv{EnvironmentHelper::resourcePath(kRecoveryScript)};
  if (enforce) argv.push_back("enforce=yes");
  argv.push_back("secure_path=" + securePath);
  if (!storagePath.empty()) argv.push_back("storage_path=" + storagePath);
  return runLogged(argv, kRecoveryDeadline);
}

bool WatchdogHelper::startRecovery() {
  Log::write(Log::Level::Info, "Starting Recovery..");
  const bool ok = runRecovery(false);
  Log::write(Log::Level::Info, "Recovery Done.");
  return ok;
}

bool WatchdogHelper::enforceRecovery() {
  Log::write(Log::Level::Info, "Starting Enforced Recovery..");
  const bool ok = runRecovery(true);
  Log::write(Log::Level::Info, "Enforced Recovery Done.");
  return ok;
}

bool WatchdogHelper::startCleanup() {
  std::string storagePath;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    storagePath = storagePath_;
  }
  Log::write(Log::Level::Info, "Starting cleanup..");
  bool ok = false;
  if (storagePath.empty()) {
    Log::write(Log::Level::Error, "Clean-up needs the storage root");
  } else {
    // CommandRunner::start does not wait, so true means only that the script was launched.
    ok = CommandRunner::start({EnvironmentHelper::resourcePath(kCleanupScript), "path=" + storagePath});
  }
  Log::write(Log::Level::Info, "cleanup Done.");
  return ok;
}

}  // namespace qx
