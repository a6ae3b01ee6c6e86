/*
 * Closes or restarts the file manager by running a bundled launcher executable, which
 * EnvironmentHelper::resourcePath locates. Each request is a single CommandRunner run with "app="
 * and "action=" arguments and a 60-second limit. One process-wide instance is created on first
 * use. Its constructor only checks that the launcher exists: it logs an error when the launcher is
 * missing but does not fail.
 */
#include "app/shell/finder_helper.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/platform/command_runner.h"
#include "app/shell/environment_helper.h"
#include "common/util/log.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncher = "QuelvixAppLauncher";
constexpr auto kDeadline = 60s;

// Returns true only when the run reports ok. On failure it logs the exit status, the errno and
// whether the deadline passed, and the caller gets false with no retry.
bool launch(const char* app, const char* action) {
  const std::string launcher = EnvironmentHelper::resourcePath(kLauncher);
  const auto result =
      CommandRunner::run({launcher, std::string("app=") + app, std::string("action=") + action}, kDeadline);
  if (!result.ok()) {
    Log::write(Log::Level::Warning, "%s app=%s action=%s failed (status %d, errno %d%s)", kLauncher, app,
               action, result.exitStatus, result.error, result.timedOut ? ", timed out" : "");
  }
  return result.ok();
}

}  // namespace

FinderHelper& FinderHelper::defaultHelper() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static FinderHelper* helper = new FinderHelper();
  return *helper;
}

// The result of checkDependencies is dropped, so construction succeeds even when the launcher is
// missing; the first launch then fails and is logged.
FinderHelper::FinderHelper() { checkDependencies(); }

bool FinderHelper::checkDependencies() {
  const std::string launcher = EnvironmentHelper::resourcePath(kLauncher);
  struct stat st{};
  if (::stat(launcher.c_str(), &st) != 0) {
    Log::write(Log::Level::Error, "Could not find %s! check package integrity", launcher.c_str());
    return false;
  }
  return true;
}

bool FinderHelper::restartFinder() {
  Log::write(Log::Level::Info, "Restarting Finder..");
  const bool ok = launch("Finder", "restart");
  Log::write(Log::Level::Info, "Restarting Finder done..");
  return ok;
}

bool FinderHelper::closeFinderWindows() {
  Log::write(Log::Level::Info, "Closing Finder windows");
  // Both launches run even when the first one fails; the result is true only when both succeed.
  const bool preview = launch("Preview", "stop");
  const bool finder = launch("Finder", "close");
  Log::write(Log::Level::Info, "Closing Finder windows done..");
  return preview && finder;
}

}  // namespace qx
