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

  // Creates the folder and its missing parents, each with its mode from the start (`mode` for
  // the folder, 0700 for parents); an existing folder of the user's that grants others more than
  // `mode` is tightened. False (and a log line) when any of it fails.
  static bool ensureDirectory(const std::string& path, unsigned mode = 0700);
  // The same for a folder of secrets or caches (mode 0700), except that an existing folder that
  // is not the user's, or that others can reach, is refused as it is: it may have been tampered
  // with already.
  static bool ensurePrivateDirectory(const std::string& path);
};

}  // namespace qx
