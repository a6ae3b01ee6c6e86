#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format/quelvix_file_parser.h"
#include "common/keys/qx_key_manager_delegate.h"
#include "common/keys/qx_key_request.h"
#include "common/runtime/operation_queue.h"
#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_token.h"
#include "common/util/error.h"

namespace qx {

class QXFileKeyDatabase;

// Turns a parsed container into a decryption engine: from the key cache when it holds the key
// (and the access policy allows reading), else from the server. Every lookup runs on a worker of
// a 10-wide queue whose RunLoop receives the server's answer; the synchronous entry points
// return once the delegate has been answered. A key served from the cache is still reported to
// the server ("READ") in the background; when that report cannot be sent it is queued for replay.
class QXKeyManager {
 public:
  static constexpr int kMaxConcurrentLookups = 10;
  // The longest a worker waits for the server's answer (the request's own time-out is shorter).
  static constexpr std::chrono::seconds kLookupDeadline{120};
  // The longest a lookup waits for the user to answer a password prompt.
  static constexpr int kPromptTimeoutSeconds = 60;

  // The collaborators of a lookup; standard() wires the process-wide ones.
  struct Services {
    // Access check with a mode of QXAccessManager::isLocked (2 may prompt); true = refuse.
    std::function<bool(int mode)> isLocked;
    // QXAccessManager::registerAccess flags.
    std::function<void(int flags)> registerAccess;
    std::function<std::shared_ptr<QXFileKeyDatabase>()> keyCache;
    std::function<QuelvixConsumer()> consumer;
    // The stored token; nullopt when signed out.
    std::function<std::optional<QuelvixToken>()> token;
    // Queues a key use that could not be reported (serialised request).
    std::function<void(const std::string& serializedRequest)> logOfflineEvent;
    // True when the error blocked the device.
    std::function<bool(const Error& error)> blockIfNecessary;
    // The "AlertView" for an error; nullopt when none could be prepared.
    std::function<std::optional<nlohmann::json>(const Error& error)> alertForError;

    static Services standard();
  };

  // The process-wide manager (standard services), created on first use.
  static QXKeyManager& keyManager();

  explicit QXKeyManager(Services services);
  // Waits for the lookups and reports in flight.
  ~QXKeyManager();
  QXKeyManager(const QXKeyManager&) = delete;
  QXKeyManager& operator=(const QXKeyManager&) = delete;

  // Opens a file through the process-wide manager; see obtainKeyForFileParser.
  static bool decryptorForFileParser(const QuelvixFileParser& parser, QXKeyManagerDelegate* delegate);
  // Base64url without padding.
  static std::string fingerprintBase64FromData(ByteView bytes);

  // Blocks until the lookup ended; the delegate has then had exactly one of keyObtained or
  // errorInGettingKey (on the worker). True when the lookup ended without error. A parser
  // without a fingerprint: "NIL FingerPrint", false, nothing queued.
  bool obtainKeyForFileParser(const QuelvixFileParser& parser, QXKeyManagerDelegate* delegate);
  // Fetches the key with operation "CACHE" and stores it; no lock check, no cache lookup.
  // Blocks until done; the error, or nullopt.
  std::optional<Error> cacheKeyForParserSynchrounous(const QuelvixFileParser& parser);

  // The steps, on a worker thread.
  bool obtainKeyForRequest(const std::shared_ptr<QXKeyRequest>& keyRequest);
  // Queues an unattended "READ" report; always true.
  bool runKeyRequestInBackgroundForFileParser(const QXKeyRequest::FileInfo& file, bool keyWasCached);
  bool obtainKeyFromServerForRequest(const std::shared_ptr<QXKeyRequest>& keyRequest, bool forCachingOnly);

  // Waits until no lookup or background report is queued or running (a one-shot process calls
  // it before exiting, so no report is lost).
  void waitUntilIdle();
  std::size_t pendingOperationCount() const;

  const Services& services() const { return services_; }

 private:
  // Queues one lookup whose body starts it; its worker then runs its loop until the request
  // finished. Returns the request so the caller may wait for it.
  void runOnWorker(const std::shared_ptr<QXKeyRequest>& keyRequest,
                   std::function<bool(const std::shared_ptr<QXKeyRequest>&)> start, bool wait);

  Services services_;
  OperationQueue keyRequests_;
};

}  // namespace qx
