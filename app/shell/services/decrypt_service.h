#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/secured_file_handler_ui.h"
#include "common/runtime/operation_queue.h"

namespace qx {

// The "Decrypt" command and the opening of containers: accepts batches of container paths and
// decrypts them on a queue at most 10 wide.
class DecryptService {
 public:
  static constexpr int kMaxConcurrentDecryptions = 10;
  static constexpr std::size_t kLargeBatch = 500;

  DecryptService(QXSecuredFileHandler& handler, SecuredFileHandlerUi& ui);
  // Drops what waits, waits for what runs.
  ~DecryptService();
  DecryptService(const DecryptService&) = delete;
  DecryptService& operator=(const DecryptService&) = delete;

  // Types DecryptInPlace and OpenInCache; false when the batch was refused or the user stopped.
  bool decryptServiceForPaths(const std::vector<std::string>& paths, std::uint32_t type);
  void decryptPath(const std::string& path, std::uint32_t type);
  // Drops the queued decryptions (running ones finish) and ends the batch once they did.
  void cancelAllDecryptOperationsService();
  // Tests and shutdown; not from the queue itself.
  void waitUntilIdle();

 private:
  QXSecuredFileHandler& handler_;
  SecuredFileHandlerUi& ui_;
  OperationQueue keyRequestQueue_;
};

}  // namespace qx
