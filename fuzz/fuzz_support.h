#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/util/bytes.h"

namespace qx::fuzz {

// An anonymous in-memory file reachable by path (/proc/self/fd/N), so code that opens a path
// reads the fuzz input without touching a disk. Reused across runs.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // Replaces the content; false when it could not be written.
  bool set(ByteView data);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A private scratch folder for the run (mode 0700), removed at exit.
const std::string& scratchFolder();
// Drops the library's log lines: a target runs millions of times.
void silenceLog();

}  // namespace qx::fuzz
