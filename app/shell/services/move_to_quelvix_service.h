#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/operation_queue.h"

namespace qx {

// "Move to Quelvix": moves files and folders into the secure folder. An item is copied through
// the mounted view under a hidden name, every file's container is checked in storage, the copy
// takes the item's name without replacing anything, and only then is the original deleted. A
// move that fails leaves the original as it was and nothing new in the secure folder.
class MoveToQuelvixService {
 public:
  static constexpr const char* kTemporaryPrefix = ".quelvix-move-";
  static constexpr const char* kAlertTitle = "Please Try Again";

  // Read once per batch.
  struct Locations {
    std::string secureFolder;    // the view's mount point
    std::string storageRoot;     // where the view keeps the containers
    std::string syncBackFolder;  // working copies
    std::string localFileCache;
  };

  struct Progress {
    std::string item;  // the path being moved
    std::size_t itemsDone = 0;
    std::size_t itemsTotal = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    bool finished = false;  // the item's move ended, well or not
  };

  // Everything outside the service; all but the first are called on the move thread. An empty
  // member is skipped where that is safe, and fails the move where it is not (view, containers).
  struct Ports {
    std::function<bool()> isLockedForFileAccess;
    // Nested: each batch suspends once and resumes once.
    std::function<void()> suspendConflictedCopyQueue;
    std::function<void()> resumeConflictedCopyQueue;
    std::function<Locations()> locations;
    // True when the open folder is the mounted view, where written files become containers.
    std::function<bool(int folderFd)> isView;
    // The stored container behind a regular file of the view (absolute paths); nullopt when none.
    std::function<std::optional<std::string>(const std::string& viewPath)> containerPathFor;
    std::function<bool(const std::string& containerPath, std::uint64_t* plainSize)> containerParses;
    // {"title", "message", "buttons"}; must return without waiting for the user.
    std::function<void(const nlohmann::json& alert)> alert;
    // A few times a second at most, and once with `finished` when an item's copy ends.
    std::function<void(const Progress&)> progress;
  };

  // The application's ports: the access manager, the conflicted-copy queue, the environment's
  // folders and mapping, a FUSE check and the container parser. Alerts and progress belong to
  // the front end.
  static Ports standardPorts(std::function<void(const nlohmann::json&)> alert,
                             std::function<void(const Progress&)> progress = {});
  // Header only: the plain size the metadata declares. An empty container is the stored form of
  // an empty file.
  static bool readContainerPlainSize(const std::string& containerPath, std::uint64_t* plainSize);

  explicit MoveToQuelvixService(Ports ports);
  // A running move stops between files and rolls back; waiting batches are dropped.
  ~MoveToQuelvixService();
  MoveToQuelvixService(const MoveToQuelvixService&) = delete;
  MoveToQuelvixService& operator=(const MoveToQuelvixService&) = delete;

  // Returns at once; the items move in order on the service's own thread and the batch stops at
  // the first failure. Ignored while locked for file access.
  void moveToQuelvixServiceForPaths(const std::vector<std::string>& paths);
  // Tests and shutdown; not from a port.
  void waitUntilIdle();

 private:
  void runBatch(const std::vector<std::string>& paths, const OperationHandle& self);

  Ports ports_;
  OperationQueue queue_;  // last: stops before the ports go
};

}  // namespace qx
