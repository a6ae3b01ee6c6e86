#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Locations derived from HOME and the XDG variables, and safe joining of untrusted paths.
class Paths {
 public:
  static std::string home();
  static std::string dataHome();    // $XDG_DATA_HOME or ~/.local/share
  static std::string cacheHome();   // $XDG_CACHE_HOME or ~/.cache
  static std::string configHome();  // $XDG_CONFIG_HOME or ~/.config
  // $XDG_RUNTIME_DIR when set and usable, else nullopt.
  static std::optional<std::string> runtimeDir();

  // The application's cache folder: <cacheHome>/com.quelvix.Quelvix
  static std::string applicationCacheFolder();

  // Joins `path` (which may begin with "/" or hold "..") under `base`; nullopt when the result
  // would leave `base`.
  static std::optional<std::string> joinUnder(const std::string& base, std::string_view path);

  // Creates the folder and its parents; the last component gets `mode`.
  static bool ensureDirectory(const std::string& path, unsigned mode = 0700);
};

}  // namespace qx
