/*
 * Replays one queued offline key use. executeWithEntry checks the entry's type, stores the entry
 * and delegate, and queues run() on the shared replay queue. run() parses the serialized key
 * request and sends it with this object as its delegate. It then runs the worker's loop until a
 * delegate callback, or run itself, calls finish(). finish() acts only once: it hands the outcome
 * to the reporter, sets finished_, which ends the wait, and then runs the completion block.
 */
#include "common/server/qx_offline_audit_trail_reporter_request.h"

#include "common/runtime/run_loop.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/log.h"

namespace qx {

namespace {

// Uses code -1, which keeps failures such as not being signed in or an interrupted replay apart
// from kUnreadableEntryCode (-2).
Error replayError(const std::string& description) {
  return Error::make(kQuelvixErrorDomain, -1, description);
}

// Accepts 1 to 128 ASCII letters, digits, '-' and '_'. For example, "AbC-_9" passes, while "a/b"
// or a 129-character string fails.
bool isFingerprintText(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Created on the first call, thread-safely as a function-local static, with at most
// kMaxConcurrentReplays workers.
OperationQueue& QXOfflineAuditTrailReporterRequest::reportOperationQueue() {
  // Never destroyed: replays may still be finishing when static destruction begins.
  static OperationQueue* queue = new OperationQueue("qx-audit-replay", kMaxConcurrentReplays);
  return *queue;
}

std::string QXOfflineAuditTrailReporterRequest::serializeKeyRequest(
    const std::string& fingerprint, const std::map<std::string, std::string>& parameters,
    Clock::WallTime timestamp) {
  // The timestamp goes through QuelvixObtainKey's own formatter, so parseSerializedRequest reads
  // the text back to the same second.
  nlohmann::json object = {{"fingerprint", fingerprint},
                           {"parameters", parameters},
                           {"timestamp", QuelvixObtainKey::formatSerializationDate(timestamp)}};
  // An indent of -1 gives compact single-line text; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QXOfflineAuditTrailReporterRequest::~QXOfflineAuditTrailReporterRequest() = default;

bool QXOfflineAuditTrailReporterRequest::executeWithEntry(nlohmann::json entry,
                                                          QXOfflineAuditTrailReporter* delegate) {
  const auto type = entry.find("type");
  // A missing or non-integer "type" becomes -1, so it is refused and logged like any other unknown
  // type.
  const long typeValue = type != entry.end() && type->is_number_integer() ? type->get<long>() : -1;
  if (typeValue != QXOfflineAuditTrailReporter::kOfflineKeyUse) {
    const auto event = entry.find("serializedEvent");
    Log::write(
        Log::Level::Warning, "Not reporting event of unknown type = %ld, event = %s", typeValue,
        event != entry.end() && event->is_string() ? event->get<std::string>().c_str() : "(none)");
    return false;
  }
  entry_ = std::move(entry);
  delegate_ = delegate;
  // This requires the replay to be owned by a shared_ptr already. The captured copy keeps it alive
  // until run() returns, even after the reporter drops its own.
  auto self = shared_from_this();
  reportOperationQueue().addOperation([self] { self->run(); });
  return true;
}

void QXOfflineAuditTrailReporterRequest::run() {
  const auto event = entry_.find("serializedEvent");
  std::optional<Error> failure = event != entry_.end() && event->is_string()
                                     ? executeSerializedRequest(event->get<std::string>())
                                     : Error::make(kQuelvixErrorDomain, kUnreadableEntryCode,
                                                   "The queued event has no serialized request.");
  if (failure) {
    finish(std::move(failure));
    return;
  }
  // runUntil returns false only when the loop stops before finished_ becomes true.
  const bool answered = RunLoop::current().runUntil([this] { return finished_; });
  // The request belongs to this worker's loop: released here, whoever drops the replay last.
  obtainKeyRequest_.reset();
  // The worker is being stopped (process exit): the entry stays for the next report.
  if (!answered && !finished_) finish(replayError("The replay was interrupted."));
}

// A parse or send failure yields kUnreadableEntryCode, while missing credentials yield
// replayError's -1, so the reporter can tell an unreadable entry from a temporary failure.
std::optional<Error> QXOfflineAuditTrailReporterRequest::executeSerializedRequest(
    const std::string& text) {
  // The fingerprint becomes a path segment of the URL: only base64url text may get there.
  auto queued = QuelvixObtainKey::parseSerializedRequest(text);
  if (!queued || !isFingerprintText(queued->fingerprint)) {
    return Error::make(kQuelvixErrorDomain, kUnreadableEntryCode, "The queued key request is not readable.");
  }
  obtainKeyRequest_ = std::make_unique<QuelvixObtainKey>();
  if (!obtainKeyRequest_->setConsumerAndToken()) return replayError("not signed in");
  // The delegate must be set before the request executes, so that its callbacks reach this replay.
  obtainKeyRequest_->setDelegate(this);
  if (!obtainKeyRequest_->executeSerializedRequest(text)) {
    return Error::make(kQuelvixErrorDomain, kUnreadableEntryCode, "The queued key request is not readable.");
  }
  return std::nullopt;
}

void QXOfflineAuditTrailReporterRequest::quelvixRequestDidFailWithError(QuelvixRequest&,
                                                                        const Error& error) {
  Log::write(Log::Level::Warning, "Audit trail key fetch request failed: %s (%ld)",
             error.domain.c_str(), error.code);
  finish(error);
}

// The body is ignored. Any status other than 200 becomes an error whose code is that status; for
// example, 403 gives code 403.
void QXOfflineAuditTrailReporterRequest::quelvixRequestDidFinishLoadingData(QuelvixRequest& request,
                                                                            const Bytes&, bool) {
  if (request.statusCode() != 200) {
    finish(Error::make(kQuelvixErrorDomain, request.statusCode(), "Unexpected reply status."));
    return;
  }
  finish(std::nullopt);
}

void QXOfflineAuditTrailReporterRequest::finish(std::optional<Error> error) {
  if (finished_) return;
  requestError_ = std::move(error);
  auto self = shared_from_this();  // the reporter drops its reference inside
  if (delegate_) delegate_->requestComplete(*this, requestError_);
  // finished_ is set only after the reporter has handled the outcome, and setting it is what ends
  // run()'s wait.
  finished_ = true;
  if (completion_) completion_();
}

}  // namespace qx
