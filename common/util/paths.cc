#include "common/util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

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
  if (stat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
  return std::string(v);
}

std::string Paths::applicationCacheFolder() { return cacheHome() + "/com.quelvix.Quelvix"; }

std::optional<std::string> Paths::joinUnder(const std::string& base, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const auto& part : parts) {
    if (out != "/") out.push_back('/');
    out += part;
  }
  return out;
}

bool Paths::ensureDirectory(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != mode && st.st_uid == getuid()) chmod(path.c_str(), mode);
  return true;
}

}  // namespace qx
