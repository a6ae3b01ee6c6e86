#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

namespace qx {

// Process lookup and path helpers of the view. Stateless; safe from any thread. None of these
// calls resolves paths through the file system, so they may be used on the mount point itself
// without sending requests to the view.
class FileProvider {
 public:
  // Processes that hold `path` or anything below it: an open descriptor, the working folder, the
  // root folder or a file mapping. `path` must be absolute and canonical (symbolic links are not
  // resolved here). Processes that cannot be inspected (another user's, or gone during the scan)
  // count as not holding. nullopt when the path is relative or /proc cannot be read; an empty
  // path is a caller bug (asserts in debug builds, nullopt otherwise).
  static std::optional<std::set<pid_t>> getFilePids(const std::string& path);

  // `path` with the leading `base` removed: "/R/A/b" under "/R/A" gives "/b", "/R/A" gives "".
  // The base must match whole components exactly; a path outside it is returned unchanged.
  static std::string getRelativePath(const std::string& path, const std::string& base);

  // Storage is case-sensitive, so the path already has its real letter case: returns `path`.
  // nullopt when `path` or `base` is empty.
  static std::optional<std::string> getRealFilePath(const std::string& path,
                                                    const std::string& base,
                                                    const std::string& searchLocation);

  // $XDG_CONFIG_HOME/quelvix/com.quelvix.Quelvix.plist
  static std::string getPreferencesFilePath();
  // $XDG_RUNTIME_DIR/quelvix/com.quelvix.Quelvix.plist, else the same name in the cache folder.
  static std::string getExportedPreferencesFilePath();

  // The lexically normalised path ending in exactly one "/" ("/a/./b/" -> "/a/b/", "/" -> "/").
  // An empty path stays empty: "/" would make every path look like it lies below it.
  static std::string getFilePathWithTrailingSlash(const std::string& path);

  // The thread group (process) a thread id belongs to; nullopt when the thread is gone.
  static std::optional<pid_t> threadGroupId(pid_t tid);
  // Command name of the process that `pid` (a process or one of its threads) belongs to; the
  // group's name, since a thread may rename itself. nullopt when it is gone.
  static std::optional<std::string> processName(pid_t pid);
};

}  // namespace qx
