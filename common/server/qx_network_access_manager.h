#pragma once

#include <chrono>
#include <string>

namespace qx {

// Whether the network reaches the deployment's probe host: a TCP connect with a short
// time-out, the answer kept for one access heartbeat so frequent callers cost one connect.
class QXNetworkAccessManager {
 public:
  static constexpr std::chrono::seconds kCacheLifetime{10};
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};

  // Thread-safe; callers arriving during a probe wait for its answer.
  static bool isOnline();
  // Forgets the cached answer.
  static void invalidateCache();
  // One uncached probe: true when a TCP connection to host:port opens within `timeout`.
  static bool probe(const std::string& host, int port, std::chrono::milliseconds timeout);
};

}  // namespace qx
