#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/util/bytes.h"

namespace qx {

// The one HTTP client of the process: a libcurl multi handle driven by a single transport
// thread. Exchanges are started and cancelled from any thread; completions run on the
// transport thread and must only hand the result on (QuelvixRequest posts it to its loop).
class HttpTransport {
 public:
  struct Request {
    std::string method;  // "GET", "POST", ...
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty or when the method is POST
    // Connect time-out, and the longest time without any byte moving.
    std::chrono::milliseconds timeout{8000};
    std::optional<std::string> caFile;  // trusted in addition to the system store
  };
  struct Response {
    long status = 0;
    Bytes body;
    int transportCode = 0;  // libcurl's code; 0 when a reply arrived
    std::string transportMessage;
  };
  using Completion = std::function<void(Response&&)>;

  // Replies larger than this fail as transport errors rather than exhaust memory.
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

  // Created on first use; its thread lives until the process ends.
  static HttpTransport& shared();

  // Starts an exchange; `completion` runs once on the transport thread unless the exchange is
  // cancelled before it finishes. Returns the exchange's id (never 0).
  std::uint64_t start(Request request, Completion completion);
  // Drops the exchange; its completion is not called if it has not started yet.
  void cancel(std::uint64_t id);

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

 private:
  HttpTransport();
  ~HttpTransport() = delete;  // lives until the process ends
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace qx
