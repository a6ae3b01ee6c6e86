#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/fs/file_descriptor_manager.h"

namespace qx {

// What keeps a view from being unmounted, in words for the user and for the log, and whether a
// file outside the view is still open in some program.
class OpenFilesMonitor {
 public:
  // The unmount window's text for the registered handles; `count` gets their number.
  static std::string openFilesMessage(const FileDescriptorManager::Records& records, std::size_t* count);
  // "name (pid)" of every other process holding something below `path` (descriptors, working
  // folders, root folders, mappings); empty when none or /proc cannot be read.
  static std::vector<std::string> holdersOf(const std::string& path);

  // Names (lower case) whose holding a file does not count as open.
  void setIgnoredApplicationList(std::vector<std::string> names);
  // True when a process not in the ignored list holds `path`, or when that cannot be told.
  bool isOpen(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ignored_;
};

}  // namespace qx
