#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/fs/accessor.h"

namespace qx {

// Who issued a view request. The kernel passes the calling THREAD's id; the accessor is that
// thread's group (process), named by the group's comm in lower case, since any thread may rename
// itself. Lookups are cached for a short time: every request of a busy program would otherwise
// read /proc two or three times. Thread-safe; the lock covers only the cache maps, never I/O.
class AccessorResolver {
 public:
  static constexpr std::chrono::milliseconds kDefaultLifetime{3000};

  explicit AccessorResolver(std::chrono::steady_clock::duration lifetime = kDefaultLifetime,
                            pid_t ownPid = ::getpid());
  AccessorResolver(const AccessorResolver&) = delete;
  AccessorResolver& operator=(const AccessorResolver&) = delete;

  // tid 0 (kernel work, callers from other pid namespaces) and vanished threads are ghosts with
  // an empty name; this process's threads are `own` whatever their name.
  Accessor resolve(pid_t tid);
  void clear();

  // Field 22 of /proc/PID/stat (start time in clock ticks since boot); tells a reused pid apart.
  static std::optional<std::uint64_t> processStartTime(pid_t pid);
  // The group's comm, lower-cased ASCII; nullopt when the process is gone.
  static std::optional<std::string> lowerCaseCommandName(pid_t tgid);

 private:
  using Clock = std::chrono::steady_clock;
  struct Group {
    pid_t tgid = 0;
    std::uint64_t startTime = 0;
    Clock::time_point expires;
  };
  struct Name {
    std::string name;
    Clock::time_point expires;
  };
  using NameKey = std::pair<pid_t, std::uint64_t>;

  std::optional<Group> cachedGroup(pid_t tid, Clock::time_point now);
  std::optional<std::string> cachedName(const NameKey& key, Clock::time_point now);
  void store(pid_t tid, const Group& group, const NameKey& key, const std::string& name, Clock::time_point now);

  const Clock::duration lifetime_;
  const pid_t ownPid_;
  std::mutex mutex_;  // the two maps only
  std::unordered_map<pid_t, Group> groups_;
  std::map<NameKey, Name> names_;
};

}  // namespace qx
