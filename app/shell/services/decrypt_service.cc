/*
 * Accepts batches of container paths for decryption, asks the user before large batches, and runs
 * each accepted path as its own operation on a queue that is kMaxConcurrentDecryptions wide.
 * Cancelling clears both the queue and the handler's pending paths. The destructor cancels and
 * then waits, so no operation outlives the references it captures.
 */
#include "app/shell/services/decrypt_service.h"

#include "common/util/log.h"

namespace qx {

DecryptService::DecryptService(QXSecuredFileHandler& handler, SecuredFileHandlerUi& ui)
    : handler_(handler), ui_(ui), keyRequestQueue_("qx-decrypt", kMaxConcurrentDecryptions) {}

DecryptService::~DecryptService() {
  keyRequestQueue_.cancelAllOperations();
  keyRequestQueue_.waitUntilAllOperationsAreFinished();
}

bool DecryptService::decryptServiceForPaths(const std::vector<std::string>& paths, std::uint32_t type) {
  if (type != SecuredFileDecrypting::DecryptInPlace && type != SecuredFileDecrypting::OpenInCache) {
    Log::write("Refusing decryption batch of type %u", type);
    return false;
  }
  // The question is skipped while the handler already has kLargeBatch or more pending; for
  // example, 600 paths with 10 pending ask first, but 600 paths with 600 pending do not.
  if (paths.size() > kLargeBatch && handler_.pendingPathCount() < kLargeBatch) {
    const nlohmann::json question = {
        {"title", "Would you like to continue?"},
        {"message", "This operation will decrypt " + std::to_string(paths.size()) +
                        " files, and may take up to several minutes."},
        {"buttons", {"Continue", "Cancel"}}};
    if (ui_.ask(question) != SecuredFileHandlerUi::Answer::Continue) return false;
  }
  // Checked after the question, so a lock taken while the dialog was open still stops the batch.
  if (ui_.isLockedForFileAccess()) return false;
  for (const auto& path : handler_.acceptPaths(paths, ui_.secureFolderPath())) decryptPath(path, type);
  return true;
}

void DecryptService::decryptPath(const std::string& path, std::uint32_t type) {
  // The lambda captures this, so the destructor's wait is what keeps the service alive while
  // operations run; an operation cancelled before it starts does nothing.
  keyRequestQueue_.addOperation([this, path, type](const OperationHandle& self) {
    if (self.isCancelled()) return;
    handler_.decryptSecuredFile(path, type, {{"showProgress", true}}, true);
  });
}

void DecryptService::cancelAllDecryptOperationsService() {
  keyRequestQueue_.cancelAllOperations();
  handler_.cancelPendingPaths();
}

void DecryptService::waitUntilIdle() { keyRequestQueue_.waitUntilAllOperationsAreFinished(); }

}  // namespace qx
