#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/util/error.h"

namespace qx {

class QXOfflineAuditTrailReporter;

// One replay of a queued offline key use: the queued key request is sent again, with the time of
// the offline use as "timestamp" (Unix seconds), on a worker of a shared 5-wide queue whose
// run loop receives the reply. The reporter learns the outcome through requestComplete().
//
// The serialised key request is also written here, so the key request that queues a use and the
// replay that reads it agree on one format:
//   {"fingerprint": base64url text, "parameters": {"header","md","path","operation"},
//    "timestamp": the time of the use, e.g. "Monday, March 4, 2024 at 9:15:30 AM Coordinated
//    Universal Time"}
// The time is always written in UTC and English, so a change of locale or time zone between the
// offline use and the replay cannot make it unreadable or shift it.
class QXOfflineAuditTrailReporterRequest
    : public QuelvixRequestDelegate,
      public std::enable_shared_from_this<QXOfflineAuditTrailReporterRequest> {
 public:
  static constexpr int kMaxConcurrentReplays = 5;

  struct SerializedKeyRequest {
    std::string fingerprint;
    std::map<std::string, std::string> parameters;
    Clock::WallTime timestamp;
  };

  // The queue every replay runs on (at most 5 at once).
  static OperationQueue& reportOperationQueue();

  // The text the key request queues for a use served from the cache while offline.
  static std::string serializeKeyRequest(const std::string& fingerprint,
                                         const std::map<std::string, std::string>& parameters,
                                         Clock::WallTime timestamp);
  // nullopt unless it is an object with a fingerprint text, a parameters object of texts and a
  // readable timestamp.
  static std::optional<SerializedKeyRequest> parseSerializedKeyRequest(const std::string& text);
  // The full date-and-time text of the serialised form (whole seconds, UTC), and back. The
  // reader also takes "GMT", "UTC" and "GMT+hh:mm" zones.
  static std::string formatTimestamp(Clock::WallTime time);
  static std::optional<Clock::WallTime> parseTimestamp(const std::string& text);

  QXOfflineAuditTrailReporterRequest() = default;
  ~QXOfflineAuditTrailReporterRequest() override;

  // Queues the replay of `entry` ({"type", "serializedEvent"}) for `delegate`. False, and
  // nothing queued, for an entry whose type is not an offline key use.
  bool executeWithEntry(nlohmann::json entry, QXOfflineAuditTrailReporter* delegate);

  const nlohmann::json& entry() const { return entry_; }
  const std::optional<Error>& requestError() const { return requestError_; }
  // Runs after the reporter handled the outcome, on the replay's worker.
  void setCompletionBlock(std::function<void()> completion) { completion_ = std::move(completion); }

  // QuelvixRequestDelegate, on the replay's worker.
  void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) override;
  void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                          bool cacheResult) override;

 private:
  // On the worker: sends the queued request; an error when it cannot be sent.
  std::optional<Error> executeSerializedRequest(const std::string& text);
  void run();
  void finish(std::optional<Error> error);

  nlohmann::json entry_;
  std::unique_ptr<QuelvixRequest> obtainKeyRequest_;
  QXOfflineAuditTrailReporter* delegate_ = nullptr;
  std::optional<Error> requestError_;
  std::function<void()> completion_;
  bool finished_ = false;
};

}  // namespace qx
