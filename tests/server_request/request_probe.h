#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/server/quelvix_request.h"

namespace qx::test {

// What one request reported, gathered on the worker thread that executed it.
struct RequestOutcome {
  bool completed = false;  // a "QuelvixServer..." notification arrived in time
  int delegateCalls = 0;
  bool failed = false;
  Error error;
  Bytes data;
  bool cacheResult = false;
  std::vector<std::string> events;  // "delegate" and notification names, in arrival order
  nlohmann::json userInfo;          // of the notification
  bool everyCallbackOnWorker = true;
  bool senderWasRequest = true;
  std::string text() const { return std::string(data.begin(), data.end()); }
  nlohmann::json json() const { return nlohmann::json::parse(text(), nullptr, false); }
};

struct ProbeOptions {
  bool executeTwice = false;           // a second execute() while the first is in flight
  bool releaseDelegate = false;        // destroy the delegate right after execute()
  bool cancelAndExecuteAgain = false;  // cancel the first exchange, start a second one
  std::chrono::seconds deadline{30};
};

// Creates a QuelvixRequest on a worker thread with its own run loop, lets `setup` fill it in,
// executes it there and waits for the notification that ends every exchange.
RequestOutcome runRequest(const std::function<void(QuelvixRequest&)>& setup,
                          ProbeOptions options = {});

}  // namespace qx::test
