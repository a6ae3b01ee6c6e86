#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/run_loop.h"

namespace qx {

// Recognises the conflicted copies that the Dropbox client makes of containers and removes the
// ones holding the same plain content as their base container; secures plain files that the
// Dropbox client put into the storage root; owns the rule for choosing a free "conflicted copy"
// name.
//
// Paths handed to the instance members are view paths ("/Docs/a.docx.quelvix"). Deletions and
// copies "through the view" address the secure folder path joined with the view path.
class FileConflictHandler {
 public:
  struct Collaborators {
    // Loop for the 5 s hops; default RunLoop::main().
    std::optional<RunLoop> mainLoop;
    // Whether the decrypted view is mounted; absent = not mounted.
    std::function<bool()> isMounted;
    // True when the storage container is open or has a working copy with unsaved changes.
    std::function<bool(const std::string& storageContainerPath)> isInUse;
    // Storage container that backs a view path; default storageRoot + viewPath + ".quelvix".
    std::function<std::string(const std::string& viewPath)> storageContainerForViewPath;
  };

  // How long a reported path waits before it is checked or secured (Dropbox may still write).
  static constexpr double kHandlingDelaySeconds = 5.0;

  static FileConflictHandler& defaultManager();

  FileConflictHandler();
  explicit FileConflictHandler(Collaborators collaborators);
  ~FileConflictHandler();
  FileConflictHandler(const FileConflictHandler&) = delete;
  FileConflictHandler& operator=(const FileConflictHandler&) = delete;

  // Storage root (where the containers live) and secure folder path (the mount point).
  void setRoots(const std::string& storageRoot, const std::string& securePath);
  void setCollaborators(Collaborators collaborators);

  // The four conflict patterns, in the order they are tried.
  static const std::vector<std::string>& conflictPatterns();
  // The first of the four conflict patterns that matches the last path component (searched
  // without regard to case), as its pattern text; nullopt when none does.
  static std::optional<std::string> isConflictedCopy(const std::string& path);
  // The path of the base container the copy conflicts with, without the container extension.
  static std::string getOriginalNameForConflict(const std::string& path, const std::string& pattern);

  // Reports from filesystem threads; each path is handled once until its handling ended.
  void handleConflictedCopy(const std::string& path);
  void handleClearFileFromDropbox(const std::string& path);

  // Nested: as many resumptions as suspensions restart the queue.
  void suspendConflictedCopyQueue();
  void resumeConflictedCopyQueue();
  bool isConflictedCopyQueueSuspended() const;

  // Blocks until both queues are idle (tests, shutdown). Not from the queues themselves.
  void waitUntilIdle();
  // Whether a path is between its report and the end of its handling.
  bool isConflictedCopyPending(const std::string& path) const;
  bool isWaitingForEncryption(const std::string& path) const;

  // True when both containers parse and hold the same plain content (clear-file identifier
  // unmasked by each header's user, else the fingerprint).
  static bool fileFingerPrintMatch(const std::string& containerA, const std::string& containerB);

  // A name in path's folder where nothing exists: path itself, else
  // "<stem> (conflicted copy yyyy-MM-dd[ N])<ext>" with today's local date.
  static std::string chooseNonConflictingDestination(const std::string& path);
  // Moves `from` onto the first free name for `desired` without ever replacing an entry; a name
  // taken in between makes it choose again. Returns the name used; nullopt on another error
  // (errno kept).
  static std::optional<std::string> moveToNonConflictingDestination(const std::string& from,
                                                                    const std::string& desired);
  // Copies `from` into a hidden temporary sibling of `desired`, then moves it onto the first free
  // name the same way. The temporary never survives. Returns the name used, nullopt on error.
  static std::optional<std::string> copyToNonConflictingDestination(const std::string& from,
                                                                    const std::string& desired);

  // Copies the content of the regular file `source` into `destination` (created, or truncated
  // unless `mustBeNew`, where an existing destination fails), fsyncs it and gives it the source's
  // permission bits. A destination this call created is removed again on failure.
  static bool copyItemByHandle(const std::string& source, const std::string& destination,
                               bool mustBeNew = false);
  static constexpr std::size_t kCopyBufferSize = 1u << 20;

  // A hidden temporary name beside `path`: ".~<random>~<name>".
  static std::string temporarySiblingOf(const std::string& path);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qx
