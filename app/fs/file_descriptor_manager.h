#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/util/thread_safe_mutable_dictionary.h"

namespace qx {

// One open handle of the view.
struct FileDescriptorRecord {
  std::string path;                // view path it was opened for
  pid_t pid = 0;                   // thread group id of the opener
  std::optional<std::string> app;  // display name, filled on first listing and kept

  // {"path": ..., "pid": ..., "app": ...} ("app" only once known), for log lines.
  nlohmann::json toJson() const;
};

// The handles the view has handed out: decides whether the view can be unmounted and tells the
// user which applications still hold files. Keyed by the view's own 64-bit handle id rather than
// a descriptor number, so that registering can never collide after a create or open has already
// happened. Written by filesystem threads, read by the mount manager; every operation is atomic.
class FileDescriptorManager {
 public:
  using HandleId = std::uint64_t;
  using Records = std::map<HandleId, FileDescriptorRecord>;

  // False (and the old record kept) when the id is already registered.
  bool addFileDescriptor(HandleId fd, const std::string& path, pid_t pid);
  // False when the id was not registered.
  bool removeFileDescriptor(HandleId fd);
  // A copy of every record, "app" filled in: the process's command name, or
  // "System Application" when the process is gone.
  Records getOpenFileDescriptors();
  std::size_t count() const;

 private:
  ThreadSafeMutableDictionary<HandleId, FileDescriptorRecord> fileDescriptors_;
};

}  // namespace qx
