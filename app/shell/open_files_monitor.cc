/*
 * Builds the text shown when open handles block an unmount, lists the other processes that hold a
 * path, and decides whether a path counts as open given a set of ignored process names. The two
 * message helpers are static and read no shared state. setIgnoredApplicationList and isOpen share
 * ignored_ under mutex_, and both sides are lower-cased, so matching ignores case. Process ids and
 * names come from FileProvider.
 */
#include "app/shell/open_files_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/fs/file_provider.h"

namespace qx {
namespace {

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string OpenFilesMonitor::openFilesMessage(const FileDescriptorManager::Records& records, std::size_t* count) {
  // count is optional and is set before anything else, so it carries the number even in the empty
  // case.
  if (count != nullptr) *count = records.size();
  if (records.empty()) {
    return "Please close all applications that have open Quelvix files in order to shut down. If you have "
           "Terminal running, please close it.";
  }
  std::string message = "Please close all files below to finish shutting down.\n\n";
  bool systemApplication = false;
  int number = 0;
  for (const auto& [id, record] : records) {
    (void)id;
    // A record without an app name is shown as "System Application", and any such line adds the
    // closing note.
    const std::string app = record.app.value_or("System Application");
    if (app == "System Application") systemApplication = true;
    // Example: a first record for "/v/a/b.txt" held by "Editor" gives the line "1) b.txt
    // (Editor)".
    message += std::to_string(++number) + ") " + lastComponent(record.path) + " (" + app + ")\n";
  }
  if (systemApplication) {
    message += "\nPlease note:\nSystem Application can be open Terminal windows or other system related windows.";
  }
  return message;
}

std::vector<std::string> OpenFilesMonitor::holdersOf(const std::string& path) {
  std::vector<std::string> holders;
  const auto pids = FileProvider::getFilePids(path);
  if (!pids) return holders;
  const pid_t self = ::getpid();
  for (pid_t pid : *pids) {
    // This process's own holds are never reported.
    if (pid == self) continue;
    // A process whose name cannot be read still appears, as "?" with its pid.
    holders.push_back(FileProvider::processName(pid).value_or("?") + " (" + std::to_string(pid) + ")");
  }
  return holders;
}

void OpenFilesMonitor::setIgnoredApplicationList(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignored_.clear();
  for (auto& name : names) ignored_.insert(lower(std::move(name)));
}

bool OpenFilesMonitor::isOpen(const std::string& path) const {
  const auto pids = FileProvider::getFilePids(path);
  // When the holders cannot be read, the path is treated as open, so callers keep waiting rather
  // than assume it is free.
  if (!pids) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (pid_t pid : *pids) {
    const auto name = FileProvider::processName(pid);
    if (!name) continue;  // gone meanwhile
    // One holder outside the ignored set is enough; its name is lowered the same way
    // setIgnoredApplicationList stored the entries.
    if (ignored_.count(lower(*name)) == 0) return true;
  }
  return false;
}

}  // namespace qx
