/*
 * Tells whether the deployment's probe host accepts a TCP connection, trying each resolved address
 * with a non-blocking connect bounded by a poll time-out. isOnline keeps the answer under one
 * mutex for kCacheLifetime, and invalidateCache makes the next call probe again.
 */
#include "common/server/qx_network_access_manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "common/runtime/clock.h"
#include "common/server/server_settings.h"

namespace qx {
namespace {

struct Cache {
  std::mutex mutex;
  std::optional<bool> online;
  Clock::MonotonicTime checked;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// A non-blocking connect either succeeds at once or reports EINPROGRESS; poll then waits for
// writability, and SO_ERROR tells whether the connection really opened. Any other error, or a
// time-out, gives false. The socket is closed in every case, because only reachability is asked.
bool connectOne(const addrinfo* ai, std::chrono::milliseconds timeout) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool QXNetworkAccessManager::probe(const std::string& host, int port,
                                   std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  // Addresses are tried in resolver order and the loop stops at the first that connects, so a host
  // that fails on IPv6 can still be reached over IPv4.
  for (const addrinfo* ai = list; ai && !ok; ai = ai->ai_next) ok = connectOne(ai, timeout);
  freeaddrinfo(list);
  return ok;
}

bool QXNetworkAccessManager::isOnline() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto now = Clock::monotonicNow();
  // A cached answer is used only while it is younger than kCacheLifetime; otherwise the probe runs
  // with the lock held, so callers arriving meanwhile wait for its answer.
  if (c.online && now - c.checked < kCacheLifetime) return *c.online;
  auto address = ServerSettings::defaultSettings().deployment().probeAddress();
  // A deployment without a probe address counts as offline.
  c.online = address && probe(address->first, address->second, kConnectTimeout);
  // The time is taken after the probe, so a probe that lasts up to the 2 s time-out does not
  // shorten the cache life.
  c.checked = Clock::monotonicNow();
  return *c.online;
}

void QXNetworkAccessManager::invalidateCache() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.online.reset();
}

}  // namespace qx
