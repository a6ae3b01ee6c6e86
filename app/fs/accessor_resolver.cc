#include "app/fs/accessor_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/fs/file_provider.h"

namespace qx {
namespace {

// Above this many entries, expired ones are dropped on the next insert.
constexpr std::size_t kPruneThreshold = 4096;

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) {  // /proc/PID/stat is far shorter; refuse anything odd
      ::close(fd);
      return std::nullopt;
    }
  }
}

}  // namespace

AccessorResolver::AccessorResolver(std::chrono::steady_clock::duration lifetime, pid_t ownPid)
    : lifetime_(lifetime), ownPid_(ownPid) {}

std::optional<std::uint64_t> AccessorResolver::processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  // After ')' comes field 3; field 22 is 19 fields further on.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::string> AccessorResolver::lowerCaseCommandName(pid_t tgid) {
  if (tgid <= 0) return std::nullopt;
  auto name = readSmallFile("/proc/" + std::to_string(tgid) + "/comm");
  if (!name) return std::nullopt;
  if (!name->empty() && name->back() == '\n') name->pop_back();
  if (name->size() > 256) name->resize(256);
  for (char& c : *name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::optional<AccessorResolver::Group> AccessorResolver::cachedGroup(pid_t tid, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = groups_.find(tid);
  if (it == groups_.end() || it->second.expires <= now) return std::nullopt;
  return it->second;
}

std::optional<std::string> AccessorResolver::cachedName(const NameKey& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(key);
  if (it == names_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.name;
}

void AccessorResolver::store(pid_t tid, const Group& group, const NameKey& key, const std::string& name,
                             Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (groups_.size() > kPruneThreshold) {
    for (auto it = groups_.begin(); it != groups_.end();) it = it->second.expires <= now ? groups_.erase(it) : ++it;
  }
  if (names_.size() > kPruneThreshold) {
    for (auto it = names_.begin(); it != names_.end();) it = it->second.expires <= now ? names_.erase(it) : ++it;
  }
  groups_[tid] = group;
  auto& entry = names_[key];
  // A name found earlier by another thread stays until it expires, so one process has one name.
  if (entry.expires <= now) entry = Name{name, group.expires};
}

Accessor AccessorResolver::resolve(pid_t tid) {
  Accessor accessor;
  if (tid <= 0) return accessor;
  // Per request, never cached: the group and its name are shared by every thread of it.
  accessor.tid = tid;
  const auto now = Clock::now();
  auto group = cachedGroup(tid, now);
  if (!group) {
    const auto tgid = FileProvider::threadGroupId(tid);
    if (!tgid) {
      // Gone already: nothing about it can be known any more.
      accessor.pid = tid;
      return accessor;
    }
    const auto start = processStartTime(*tgid);
    if (!start) {
      accessor.pid = *tgid;
      accessor.own = *tgid == ownPid_;
      return accessor;
    }
    group = Group{*tgid, *start, now + lifetime_};
  }
  accessor.pid = group->tgid;
  accessor.own = group->tgid == ownPid_;
  const NameKey key{group->tgid, group->startTime};
  if (auto name = cachedName(key, now)) {
    accessor.name = std::move(*name);
    return accessor;
  }
  auto name = lowerCaseCommandName(group->tgid);
  if (!name) return accessor;  // exited meanwhile: a ghost unless it is our own
  accessor.name = *name;
  if (lifetime_ > Clock::duration::zero()) store(tid, *group, key, *name, now);
  return accessor;
}

void AccessorResolver::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.clear();
  names_.clear();
}

}  // namespace qx
