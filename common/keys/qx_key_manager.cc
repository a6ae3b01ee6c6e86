/*
 * Runs key lookups: each entry point builds a QXKeyRequest and hands it to runOnWorker, which
 * queues it on the shared operation queue and keeps that worker's run loop turning until the
 * request ends, times out or the worker stops. obtainKeyForRequest checks the access lock, reads
 * the key cache, counts the access, and then either answers from the cache and queues a background
 * server report or falls through to obtainKeyFromServerForRequest, which builds and starts the
 * server call. Collaborators come through Services; each member used here is checked before it is
 * called.
 */
#include "common/keys/qx_key_manager.h"

#include <mutex>

#include "common/keys/qx_file_key_database.h"
#include "common/runtime/run_loop.h"
#include "common/server/quelvix_request.h"
#include "common/server/credentials_manager.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_device_blocking.h"
#include "common/server/qx_error_handler.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/base64.h"
#include "common/util/log.h"

namespace qx {
namespace {

// Flags of QXAccessManager::registerAccess: user activity and one offline key access.
constexpr int kRegisterKeyAccess = QXAccessManager::kAccessAutoLogoff | 2;
constexpr int kModeNotify = QXAccessManager::kModeNotify;
constexpr int kModePrompt = QXAccessManager::kModePrompt;

// libcurl's "operation timed out", the code the request layer gives its own time-outs.
constexpr long kTimedOutCode = 28;

// Errors raised by the manager itself, rather than by the server, all carry code -1 in the Quelvix
// domain and differ only in their description.
Error lookupError(const std::string& description) { return Error::make(kQuelvixErrorDomain, -1, description); }

}  // namespace

// Each member resolves its process-wide singleton when called, not here, so a default cache
// replaced later is still the one each lookup gets.
QXKeyManager::Services QXKeyManager::Services::standard() {
  Services s;
  s.isLocked = [](int mode) {
    return QXAccessManager::defaultManager().isLocked(mode, kPromptTimeoutSeconds);
  };
  s.registerAccess = [](int flags) { QXAccessManager::defaultManager().registerAccess(flags); };
  s.keyCache = [] { return QXFileKeyDatabase::defaultCache(); };
  s.consumer = [] { return QuelvixConsumer::builtInConsumer(); };
  // A token is returned only when both the token and its secret are stored; either one missing
  // reads as signed out.
  s.token = []() -> std::optional<QuelvixToken> {
    auto token = CredentialsManager::getToken();
    auto secret = CredentialsManager::getSecret();
    if (!token || !secret) return std::nullopt;
    return QuelvixToken(*token, *secret);
  };
  s.logOfflineEvent = [](const std::string& serialized) {
    QXOfflineAuditTrailReporter::defaultReporter()->logOfflineEvent(serialized,
                                                                   QXOfflineAuditTrailReporter::kOfflineKeyUse);
  };
  s.blockIfNecessary = [](const Error& error) { return QXDeviceBlocking::blockIfNecessary(error); };
  s.alertForError = [](const Error& error) -> std::optional<nlohmann::json> {
    auto alert = QXErrorHandler::getAlertForError(error);
    if (!alert) return std::nullopt;
    return alert->toJson();
  };
  return s;
}

QXKeyManager& QXKeyManager::keyManager() {
  // Never destroyed: background reports may still run while static destruction begins.
  static QXKeyManager* manager = new QXKeyManager(Services::standard());
  return *manager;
}

QXKeyManager::QXKeyManager(Services services)
    : services_(std::move(services)), keyRequests_("qx-key-requests", kMaxConcurrentLookups) {}

// Blocks until every queued lookup and report has run, so no worker uses the manager after it is
// gone.
QXKeyManager::~QXKeyManager() { keyRequests_.waitUntilAllOperationsAreFinished(); }

bool QXKeyManager::decryptorForFileParser(const QuelvixFileParser& parser, QXKeyManagerDelegate* delegate) {
  return keyManager().obtainKeyForFileParser(parser, delegate);
}

std::string QXKeyManager::fingerprintBase64FromData(ByteView bytes) { return Base64::encodeUrl(bytes); }

void QXKeyManager::runOnWorker(const std::shared_ptr<QXKeyRequest>& keyRequest,
                               std::function<bool(const std::shared_ptr<QXKeyRequest>&)> start, bool wait) {
  // The completion block only sets a flag local to this operation, and the loop below runs until
  // that flag is set or kLookupDeadline passes.
  auto handle = keyRequests_.addOperation([keyRequest, start = std::move(start)] {
    RunLoop loop = RunLoop::current();
    bool done = false;
    // A flag, not stop(): the operation itself runs inside the worker's loop, which must go on.
    keyRequest->setCompletionBlock([&done](const std::optional<Error>&) { done = true; });
    start(keyRequest);
    // If start already ended the request, the loop is never entered.
    if (done || keyRequest->isFinished()) return;
    // runUntil returns false on the deadline or when the worker stops; the isFinished check keeps
    // a request that ended just then from also being failed.
    if (!loop.runUntil([&] { return done; }, kLookupDeadline) && !keyRequest->isFinished()) {
      // The worker is being stopped, or the server never answered: end the lookup here so the
      // caller is answered and nothing calls back later.
      // It counts as a transport failure: the server never answered, so a use served from the
      // cache is still queued for the audit trail.
      if (auto* call = keyRequest->obtainKeyRequest()) call->cancel();
      keyRequest->didFailWithError(
          Error::make(QuelvixRequest::kTransportErrorDomain, kTimedOutCode, "The key request did not finish."));
    }
    // Cleared before returning because the block refers to done, which lives only in this
    // operation's frame.
    keyRequest->setCompletionBlock(nullptr);
  });
  // With wait false the caller returns as soon as the operation is queued.
  if (wait) handle.waitUntilFinished();
}

bool QXKeyManager::obtainKeyForFileParser(const QuelvixFileParser& parser, QXKeyManagerDelegate* delegate) {
  // An empty fingerprint is refused before anything is queued, so there is no lookup, access count
  // or report.
  if (parser.dna().empty()) {
    Log::write(Log::Level::Error, "NIL FingerPrint");
    return false;
  }
  auto keyRequest = std::make_shared<QXKeyRequest>(*this, QXKeyRequest::FileInfo::fromParser(parser), delegate, false);
  // The caller blocks until the worker has seen the request to its end; success is then read from
  // the request's error.
  runOnWorker(keyRequest, [this](const std::shared_ptr<QXKeyRequest>& r) { return obtainKeyForRequest(r); }, true);
  return !keyRequest->requestError().has_value();
}

std::optional<Error> QXKeyManager::cacheKeyForParserSynchrounous(const QuelvixFileParser& parser) {
  if (parser.dna().empty()) {
    Log::write(Log::Level::Error, "NIL FingerPrint");
    return lookupError("NIL FingerPrint");
  }
  auto keyRequest = std::make_shared<QXKeyRequest>(*this, QXKeyRequest::FileInfo::fromParser(parser), nullptr, false);
  // Goes straight to the server with operation CACHE, skipping the lock check, cache read and
  // access count of obtainKeyForRequest.
  runOnWorker(
      keyRequest, [this](const std::shared_ptr<QXKeyRequest>& r) { return obtainKeyFromServerForRequest(r, true); },
      true);
  return keyRequest->requestError();
}

bool QXKeyManager::obtainKeyForRequest(const std::shared_ptr<QXKeyRequest>& keyRequest) {
  const auto& file = *keyRequest->fileParser();
  const std::string fingerprint = fingerprintBase64FromData(file.dna);
  QXKeyManagerDelegate* delegate = keyRequest->delegate();
  // A delegate that shows UI alerts lets the access check prompt; with no delegate, or one without
  // alerts, it only notifies.
  const int mode = delegate && delegate->shouldShowUiAlerts() ? kModePrompt : kModeNotify;
  if (services_.isLocked && services_.isLocked(mode)) {
    keyRequest->runOnLoopDidFailWithError(lookupError("Access to secure files is locked."));
    return false;
  }
  // The access is counted after the cache was read: counting first would spend the last
  // permitted offline access before its own read, which the reading key then refuses.
  std::optional<std::string> keyText;
  // A missing cache, or a keeper that refuses reading, leaves keyText empty, so the lookup goes to
  // the server.
  if (auto cache = services_.keyCache ? services_.keyCache() : nullptr) {
    keyText = cache->getFileKeyForFingerprint(fingerprint);
  }
  // Counted whether or not the cache held the key, including when the lookup then goes to the
  // server.
  if (services_.registerAccess) services_.registerAccess(kRegisterKeyAccess);
  if (keyText) {
    Bytes reply = QuelvixObtainKey::createResponseFromKey(*keyText);
    // A cached text that yields an empty reply is treated as a miss, and the key is fetched from
    // the server instead.
    if (!reply.empty()) {
      Log::write(Log::Level::Info, "Key %s served from the cache", fingerprint.c_str());
      keyRequest->runOnLoopDidFinishLoadingData(reply, false);
      // The use is still reported to the server by a separate queued operation marked
      // keyWasCached, without delaying this answer.
      runKeyRequestInBackgroundForFileParser(file, true);
      return true;
    }
  }
  return obtainKeyFromServerForRequest(keyRequest, false);
}

bool QXKeyManager::runKeyRequestInBackgroundForFileParser(const QXKeyRequest::FileInfo& file, bool keyWasCached) {
  auto keyRequest = std::make_shared<QXKeyRequest>(*this, file, nullptr, keyWasCached);
  runOnWorker(
      keyRequest, [this](const std::shared_ptr<QXKeyRequest>& r) { return obtainKeyFromServerForRequest(r, false); },
      false);
  return true;
}

bool QXKeyManager::obtainKeyFromServerForRequest(const std::shared_ptr<QXKeyRequest>& keyRequest,
                                                 bool forCachingOnly) {
  // Missing consumer or token services fall back to a default consumer and no token.
  auto call = std::make_unique<QuelvixObtainKey>(services_.consumer ? services_.consumer() : QuelvixConsumer(),
                                                 services_.token ? services_.token() : std::nullopt);
  if (!call->hasUsableToken()) {
    // Without a token nothing can be asked; the caller must hear that rather than wait for a key.
    keyRequest->runOnLoopDidFailWithError(lookupError("not signed in"));
    return false;
  }
  const auto& file = *keyRequest->fileParser();
  call->setDelegate(keyRequest.get());
  // "operation" tells the server whether the key is being read now (READ) or only fetched for
  // caching (CACHE).
  QuelvixObtainKey::Parameters parameters = {
      {"header", std::to_string(file.headerVersion)},
      {"md", Base64::encodeUrl(file.metaData)},
      {"path", file.reportedFilePath},
      {"operation", forCachingOnly ? "CACHE" : "READ"},
  };
  // The request takes ownership of the call, so raw stays valid only as long as the request keeps
  // it.
  QuelvixObtainKey* raw = call.get();
  keyRequest->setObtainKeyRequest(std::move(call));
  // Only starts the call; its answer arrives later on this worker's run loop, which runOnWorker
  // keeps turning.
  raw->executeWithFingerprint(fingerprintBase64FromData(file.dna), std::move(parameters));
  return true;
}

void QXKeyManager::waitUntilIdle() { keyRequests_.waitUntilAllOperationsAreFinished(); }

// Counts queued and running operations, background reports included.
std::size_t QXKeyManager::pendingOperationCount() const { return keyRequests_.operationCount(); }

}  // namespace qx
