#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/runtime/clock.h"

namespace qx {

// Which container a working copy was filled from (or last written to), so a container replaced
// from elsewhere is noticed before the copy is written over it.
struct ContainerStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::int64_t size = 0;
  friend bool operator==(const ContainerStamp&, const ContainerStamp&) = default;
};

// One pair: a container (target) and its working copy (source). Owned through shared_ptr by the
// database's maps and by every open handle, so a release always reaches its own pair.
//
// The plain fields are guarded by the database mutex. `contentLock` orders work on the copy's
// bytes: exclusive for filling, write-back, truncation, refresh, rename and removal; shared for
// writes. Lock order: contentLock before the database mutex.
class FuseSyncBackDatabaseEntry {
 public:
  FuseSyncBackDatabaseEntry(std::string source, std::string target)
      : sourcePath(std::move(source)), targetPath(std::move(target)), lastAccess(Clock::now()) {}

  std::string sourcePath;
  std::string targetPath;
  bool needsSync = false;
  std::int32_t referenceCount = 0;
  Clock::WallTime lastAccess;
  bool decrypted = false;  // the copy holds established content (filled, created or emptied)
  bool corrupted = false;
  // Handles opened for writing; a refresh from a newer container never runs under them.
  std::int32_t writers = 0;
  // The empty copy exists on disk (made by the first open, under contentLock).
  bool sourceCreated = false;
  // The container's plain size could not be read: reads, writes and truncation fail.
  bool unreadable = false;
  // No longer in the maps (its name was taken or removed) while handles still use it.
  bool detached = false;
  enum class OnLastRelease { Discard, WriteToConflictName, WriteBackOrConflictName };
  OnLastRelease onLastRelease = OnLastRelease::Discard;
  std::optional<ContainerStamp> filledFrom;

  std::atomic<std::uint64_t> writeGeneration{0};
  std::shared_mutex contentLock;
};

}  // namespace qx
