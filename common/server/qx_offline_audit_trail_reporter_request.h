#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/keys/quelvix_obtain_key.h"
#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/util/error.h"

namespace qx {

class QXOfflineAuditTrailReporter;

// One replay of a queued offline key use: the queued key request (QuelvixObtainKey's serialised
// form) is sent again with the time of the offline use as "timestamp" (Unix seconds), on a worker
// of a shared 5-wide queue whose run loop receives the reply. The reporter learns the outcome
// through requestComplete().
class QXOfflineAuditTrailReporterRequest
    : public QuelvixRequestDelegate,
      public std::enable_shared_from_this<QXOfflineAuditTrailReporterRequest> {
 public:
  static constexpr int kMaxConcurrentReplays = 5;
  // The code of the error for a queued entry that cannot be replayed as it stands.
  static constexpr long kUnreadableEntryCode = -2;

  // The queue every replay runs on (at most 5 at once).
  static OperationQueue& reportOperationQueue();

  // The text QuelvixObtainKey::serializeRequestForLaterWithTimestamp gives for a request with
  // these fields, for callers that queue a use without having sent one.
  static std::string serializeKeyRequest(const std::string& fingerprint,
                                         const std::map<std::string, std::string>& parameters,
                                         Clock::WallTime timestamp);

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
  std::unique_ptr<QuelvixObtainKey> obtainKeyRequest_;
  QXOfflineAuditTrailReporter* delegate_ = nullptr;
  std::optional<Error> requestError_;
  std::function<void()> completion_;
  bool finished_ = false;
};

}  // namespace qx
