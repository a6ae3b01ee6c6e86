#pragma once

#include <string>

namespace qx {

// The one-shot file commands the view tests run as the sync client. Each returns the exit status:
// 0 on success, 1 on failure with "dropbox-standin: WHAT: REASON" on standard error.
class FileCommands {
 public:
  // The bytes of `path` on standard output.
  static int cat(const std::string& path);
  // The names in `dir`, sorted, one per line ("." and ".." left out).
  static int ls(const std::string& dir);
  // Copies `from` to `to` (created or replaced).
  static int cp(const std::string& from, const std::string& to);
  // Reads all of `from`, then writes it over the existing `to` (open, write all, close), as a
  // download of a new version does.
  static int replace(const std::string& from, const std::string& to);
};

}  // namespace qx
