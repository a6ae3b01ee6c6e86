/*
 * Gives a test its own empty directory from mkdtemp and points HOME and XDG_CACHE_HOME at it, so
 * code deriving paths from those variables writes there; the destructor removes the whole tree.
 * cacheFolder and databasePath only build paths and create nothing.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qx {

// A private HOME and XDG_CACHE_HOME for one test, removed afterwards.
class TempCacheHome {
 public:
  TempCacheHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-keys-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  }
  ~TempCacheHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempCacheHome(const TempCacheHome&) = delete;
  TempCacheHome& operator=(const TempCacheHome&) = delete;

  const std::string& root() const { return root_; }
  std::string cacheFolder() const { return root_ + "/cache/com.quelvix.Quelvix"; }
  std::string databasePath() const { return cacheFolder() + "/FileKeys.sqlite"; }

 private:
  std::string root_;
};

}  // namespace qx
