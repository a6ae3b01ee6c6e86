/*
 * Finds which processes hold a path by walking /proc. For each numeric entry it opens the process
 * folder once and checks the cwd and root links, every fd link, the map_files links, and, only
 * when map_files was refused, the file names in maps. Matching is component-wise on lexically
 * normalised paths, so "/R/A" does not hold "/R/AB". Beside this it strips or appends path
 * prefixes, maps a thread id to its group through the status file, and reads the group's comm as
 * the process name.
 */
#include "app/fs/file_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/util/log.h"
#include "common/util/paths.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

constexpr const char* kPreferencesFileName = "com.quelvix.Quelvix.plist";

// Drops trailing slashes but keeps the root.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Component-wise: "/R/A" holds "/R/A" and "/R/A/x" but not "/R/AB".
bool isAtOrBelow(std::string_view target, std::string_view base) {
  // The root needs its own case: the general test would demand a '/' right after the base, so "/x"
  // would fail.
  if (base == "/") return !target.empty() && target.front() == '/';
  if (target.size() < base.size() || target.compare(0, base.size(), base) != 0) return false;
  return target.size() == base.size() || target[base.size()] == '/';
}

// RAII for descriptors opened during the scan.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<std::string> readLinkAt(int dirFd, const char* name) {
  // Starts at PATH_MAX and doubles while the target fills the whole buffer, since readlinkat may
  // then have truncated it. Gives up at 1 MiB.
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirFd, name, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (std::size_t{1} << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> readAt(int dirFd, const char* name) {
  const Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool isPermissionError(int error) {
  return error == EACCES || error == EPERM;
}

// True when a link in the folder `sub` of a process folder resolves at or below `base`.
// `denied` reports links that exist but may not be read.
bool linksHold(int procFd, const char* sub, std::string_view base, bool& denied) {
  const int fd = ::openat(procFd, sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // denied reflects only permission errors; a folder that is missing for any other reason counts
    // as not holding.
    denied = isPermissionError(errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool held = false;
  // readdir is safe on a stream that no other thread uses.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    // Skips "." and "..", which are folders, not links.
    if (entry->d_name[0] == '.') continue;
    const auto target = readLinkAt(::dirfd(dir), entry->d_name);
    if (!target) {
      // A link that cannot be read sets denied only for a permission error, and the scan moves on
      // to the next entry either way.
      if (isPermissionError(errno)) denied = true;
      continue;
    }
    if (isAtOrBelow(*target, base)) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

// The mapped file names of /proc/<pid>/maps: each begins at the first "/" of its line; the
// kernel writes a newline in a name as "\012".
bool mapsHold(int procFd, std::string_view base) {
  const auto maps = readAt(procFd, "maps");
  if (!maps) return false;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; npos then ends the loop after it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    // For example, "7f00-7f10 r-xp 00000000 08:01 42 /R/A/lib.so" gives "/R/A/lib.so". Each "\012"
    // is turned back into a newline so the name compares with the real path.
    std::string name(line.substr(slash));
    for (std::size_t at = name.find("\\012"); at != std::string::npos;
         at = name.find("\\012", at + 1)) {
      name.replace(at, 4, "\n");
    }
    if (isAtOrBelow(name, base)) return true;
  }
  return false;
}

bool processHolds(int procFd, std::string_view base) {
  for (const char* link : {"cwd", "root"}) {
    if (const auto target = readLinkAt(procFd, link); target && isAtOrBelow(*target, base))
      return true;
  }
  bool denied = false;
  if (linksHold(procFd, "fd", base, denied)) return true;
  // map_files needs privileges an ordinary user lacks; maps names the same files.
  denied = false;
  if (linksHold(procFd, "map_files", base, denied)) return true;
  return denied && mapsHold(procFd, base);
}

std::optional<std::string> readProcFile(pid_t pid, const char* name) {
  const Fd procFd(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd.valid()) return std::nullopt;
  return readAt(procFd.get(), name);
}

}  // namespace

std::optional<std::set<pid_t>> FileProvider::getFilePids(const std::string& path) {
  if (path.empty()) {
    Log::write(Log::Level::Error, "Invalid parameter not satisfying: %s", "path && [path length]");
    assert(!path.empty());
    return std::nullopt;
  }
  if (path.front() != '/') {
    Log::write(Log::Level::Error, "%s: path is not absolute: %s", __func__, path.c_str());
    return std::nullopt;
  }
  // For example, "/R/A/../B/" normalises to "/R/B/" and then, without its trailing slash, becomes
  // the base "/R/B".
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  const std::string_view base = withoutTrailingSlashes(normal);

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    Log::write(Log::Level::Error, "%s: failed to read /proc errno:%d", __func__, errno);
    return std::nullopt;
  }
  std::set<pid_t> pids;
  while (const dirent* entry = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Non-numeric entries such as "self" or "sys" fail the full-string parse and are skipped. A
    // process that exits before openat is skipped by the next check.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    // Later lookups go through this descriptor, so a reused pid cannot mix in another process.
    const Fd procFd(::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd.valid()) continue;
    if (processHolds(procFd.get(), base)) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::string FileProvider::getRelativePath(const std::string& path, const std::string& base) {
  const std::string_view prefix = withoutTrailingSlashes(base);
  // For example, base "/R/A/" becomes "/R/A", so "/R/A/b" gives "/b" while "/R/AB" is returned
  // unchanged. An empty or root base strips nothing.
  if (prefix.empty() || prefix == "/" || !isAtOrBelow(path, prefix)) return path;
  return path.substr(prefix.size());
}

std::optional<std::string> FileProvider::getRealFilePath(const std::string& path,
                                                         const std::string& base,
                                                         const std::string& /*searchLocation*/) {
  // searchLocation is ignored; only whether path and base are empty decides the result.
  if (path.empty() || base.empty()) return std::nullopt;
  return path;
}

std::string FileProvider::getPreferencesFilePath() {
  return Preferences::standardPath();
}

std::string FileProvider::getExportedPreferencesFilePath() {
  if (const auto runtime = Paths::runtimeDir())
    return *runtime + "/quelvix/" + kPreferencesFileName;
  return Paths::applicationCacheFolder() + "/" + kPreferencesFileName;
}

std::string FileProvider::getFilePathWithTrailingSlash(const std::string& path) {
  if (path.empty()) return {};
  // For example, "/" normalises to "/", loses its slash in the loop and gets it back on return, so
  // the root stays "/"; "a/b" gives "a/b/".
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  return normal + "/";
}

std::optional<pid_t> FileProvider::threadGroupId(pid_t tid) {
  if (tid <= 0) return std::nullopt;
  const auto status = readProcFile(tid, "status");
  if (!status) return std::nullopt;
  // The newline ties the match to the start of a line. Adding 6 skips "\nTgid:", and strtol skips
  // the whitespace before the number.
  const std::size_t at = status->find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  const char* begin = status->c_str() + at + 6;
  char* end = nullptr;
  const long tgid = std::strtol(begin, &end, 10);
  if (end == begin || tgid <= 0) return std::nullopt;
  return static_cast<pid_t>(tgid);
}

std::optional<std::string> FileProvider::processName(pid_t pid) {
  // Reads the comm of the group, not of the thread, so a renamed thread reports its process's
  // name. Unlike AccessorResolver, the letter case is kept.
  const auto group = threadGroupId(pid);
  if (!group) return std::nullopt;
  auto name = readProcFile(*group, "comm");
  if (!name) return std::nullopt;
  if (!name->empty() && name->back() == '\n') name->pop_back();
  return name;
}

}  // namespace qx
