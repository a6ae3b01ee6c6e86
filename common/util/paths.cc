/*
 * Derives user folders from HOME, the XDG variables and the password database, joins relative
 * paths under a base without leaving it, and creates folders with restrictive modes.
 * ensureDirectory and ensurePrivateDirectory share one routine that creates missing parents at
 * 0700; the two differ only in how they judge a folder that already exists.
 */
#include "common/util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/util/log.h"

namespace qx {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // Relative XDG values are invalid and must be ignored.
  if (v != nullptr && v[0] == '/') return v;
  return fallback;
}

}  // namespace

std::string Paths::home() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return h;
  // When HOME is unset or empty, the password entry for the real user id is used, and "/" when
  // even that gives nothing.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string Paths::dataHome() { return envOr("XDG_DATA_HOME", home() + "/.local/share"); }
std::string Paths::cacheHome() { return envOr("XDG_CACHE_HOME", home() + "/.cache"); }
std::string Paths::configHome() { return envOr("XDG_CONFIG_HOME", home() + "/.config"); }

std::optional<std::string> Paths::runtimeDir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || v[0] != '/') return std::nullopt;
  struct stat st {};
  // Accepted only when it is a folder owned by the current user.
  if (stat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
  return std::string(v);
}

std::string Paths::applicationCacheFolder() { return cacheHome() + "/com.quelvix.Quelvix"; }

std::optional<std::string> Paths::joinUnder(const std::string& base, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= lets the text after the last slash be handled as a part, even when it is empty.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // For "a/../../x", "a" is pushed, the first ".." pops it and the second finds nothing to pop,
    // so the result is nullopt.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  // Trailing slashes are dropped but a lone "/" stays, and the join below adds no second slash
  // after it.
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const auto& part : parts) {
    if (out != "/") out.push_back('/');
    out += part;
  }
  return out;
}

namespace {

enum class Existing { Tighten, Refuse };

bool makeDirectory(const std::string& path, unsigned mode, Existing existing) {
  if (path.empty()) return false;
  // Each missing folder is created with its final mode, so it is never open to others even for
  // a moment; missing parents get owner-only access as well.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // Starting the search at 1 skips the root slash, so "/a/b/c" tries "/a" and "/a/b"; parents
    // that already exist are accepted as they are.
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      Log::write(Log::Level::Warning, "Cannot create the folder %s: %s", parent.c_str(), std::strerror(errno));
      return false;
    }
  }
  bool created = false;
  if (::mkdir(path.c_str(), mode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    Log::write(Log::Level::Warning, "Cannot create the folder %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log::write(Log::Level::Warning, "%s is not a folder", path.c_str());
    return false;
  }
  const bool ours = st.st_uid == ::getuid();
  // Only bits for others beyond mode count: with mode 0700, a 0755 folder gives 0055 and is open;
  // with mode 0750, a 0750 folder gives 0 and is not.
  const bool open = (st.st_mode & 0077 & ~mode) != 0;
  // These checks apply only to a folder that existed before this call.
  if (existing == Existing::Refuse && !created) {
    if (!ours) {
      Log::write(Log::Level::Error, "The folder %s belongs to another user; not using it", path.c_str());
      return false;
    }
    if (open) {
      Log::write(Log::Level::Error, "The folder %s is open to other users; not using it", path.c_str());
      return false;
    }
  }
  // A new folder: the umask can only have taken bits away. An existing one of ours that others
  // can reach is tightened, and a failure to do so is a failure.
  if ((created || (ours && open)) && (st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    Log::write(Log::Level::Warning, "Cannot set the mode of %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool Paths::ensureDirectory(const std::string& path, unsigned mode) {
  return makeDirectory(path, mode, Existing::Tighten);
}

bool Paths::ensurePrivateDirectory(const std::string& path) {
  return makeDirectory(path, 0700, Existing::Refuse);
}

}  // namespace qx
