#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/services/decryption_progress_model.h"
#include "app/shell/services/qx_secure_file_decryption_request.h"
#include "app/shell/services/secured_file_handler_ui.h"
#include "app/syncback/secured_file_decrypting.h"
#include "app/syncback/sync_back_corruption_delegate.h"
#include "common/keys/qx_key_manager.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/timer_handle.h"

namespace qx {

// Turns containers into plain files outside the decrypted view: beside the container
// (DecryptInPlace), into the local file cache (OpenInCache) or into a given working copy
// (DecryptToPath). Plain bytes reach a name a user could read only after the container's MAC
// verified. Also keeps the bookkeeping of a decryption batch and its progress and summary.
class QXSecuredFileHandler : public SecuredFileDecrypting {
 public:
  static constexpr const char* kTemporaryFilesFolderName = "Quelvix Temporary Files";
  static constexpr double kCloseWindowDelaySeconds = 1.0;
  static constexpr int kLargeBatch = 500;

  struct Options {
    // Where alerts and the close timer run; default RunLoop::main().
    std::optional<RunLoop> uiLoop;
    // Default: Paths::applicationCacheFolder() + "/Quelvix Temporary Files".
    std::string localFileCacheFolder;
    // Targets under it (working copies) get no progress window; default the data folder.
    std::string applicationSupportFolder;
  };

  // Everything of the current batch, copied.
  struct BatchState {
    std::vector<std::string> filePathsToDecrypt;
    std::vector<std::string> filePathsThatFailed;
    int totalItems = 0;
    int decryptedItems = 0;
    int failedItems = 0;
    std::size_t liveRequests = 0;
    bool showUpgradeRequiredMessage = false;
    bool suppressAlerts = false;
    bool cancelled = false;
    bool windowVisible = false;
  };

  explicit QXSecuredFileHandler(SecuredFileHandlerUi& ui, QXKeyManager& keyManager = QXKeyManager::keyManager(),
                                Options options = {});
  ~QXSecuredFileHandler() override;
  QXSecuredFileHandler(const QXSecuredFileHandler&) = delete;
  QXSecuredFileHandler& operator=(const QXSecuredFileHandler&) = delete;

  // May be null; told about working copies that could not be produced.
  void setCorruptionDelegate(SyncBackCorruptionDelegate* delegate);

  bool decryptSecuredFile(const std::string& path, std::uint32_t type, const nlohmann::json& attributes,
                          bool showAlerts) override;
  // Parses the header and obtains the engine (synchronously); true when the request holds one.
  bool processRequest(QXSecureFileDecryptionRequest& request, bool showAlerts);

  // The plain copy of a container in the local file cache; nullopt when the path cannot be
  // placed under it.
  std::optional<std::string> getClearFilePathInLocalCacheForFile(const std::string& path) const;
  // "a.pdf (conflicted copy 2014-01-01)" -> "a (conflicted copy 2014-01-01).pdf"; any other name
  // is returned unchanged.
  static std::string getFileNameWithFixedExtension(const std::string& name);
  // Reads "desiredFileName", "encryptedFileName", "shouldOverride"; returns the map with
  // "clearFilePath" set, or without it when no target can be chosen without asking.
  static nlohmann::json chooseCleanFileNameForEncryptedFile(const nlohmann::json& map);

  // On the UI loop: shows the alert unless another one is showing or errors may not be shown.
  SecuredFileHandlerUi::AlertResponse runAlert(const nlohmann::json& alert);
  // From any thread: runs the alert on the UI loop later; never waits.
  void postAlert(nlohmann::json alert);

  // Batch bookkeeping, on the calling thread.
  void addRequest(const QXSecureFileDecryptionRequest& request);
  void removeRequest(const QXSecureFileDecryptionRequest& request, std::optional<bool> succeeded);
  // Accepts the paths that are neither pending nor containers inside the secure folder, counts
  // them into the batch and returns them in order.
  std::vector<std::string> acceptPaths(const std::vector<std::string>& paths, const std::string& secureFolder);
  std::size_t pendingPathCount() const;
  // After the queued decryptions were cancelled: forgets every path that is not being decrypted
  // and closes the batch when nothing runs any more.
  void cancelPendingPaths();
  // On the UI loop: hides the progress, shows the summary and resets the batch. Does nothing
  // while decryptions of the batch remain.
  void closeProgressWindow();

  BatchState batchState() const;

 private:
  struct Alive {};
  bool runRequest(QXSecureFileDecryptionRequest& request, bool showAlerts);
  bool decryptFile(QXSecureFileDecryptionRequest& request, Decryptor& decryptor, bool showAlerts);
  bool reuseOpenCacheCopy(const std::string& plain, const std::string& container);
  void noteFailure(const std::string& path);
  void scheduleCloseLocked();
  void resetBatchLocked();
  DecryptionProgressModel modelLocked() const;

  SecuredFileHandlerUi& ui_;
  QXKeyManager& keyManager_;
  RunLoop uiLoop_;
  std::string localFileCacheFolder_;
  std::string applicationSupportFolder_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // Batch decryptions are CPU-bound: more at once than there are cores only makes every thread
  // (the UI loop's too) wait longer for a core. Key requests before them still run in parallel.
  std::counting_semaphore<256> decryptionSlots_;

  mutable std::mutex mutex_;  // the batch: everything below up to the alert flag
  SyncBackCorruptionDelegate* corruptionDelegate_ = nullptr;
  std::vector<const QXSecureFileDecryptionRequest*> fileDecryptionRequests_;
  std::vector<std::string> filePathsToDecrypt_;
  std::set<std::string> pendingSet_;
  std::vector<std::string> filePathsThatFailed_;
  int totalItems_ = 0;
  int decryptedItems_ = 0;
  int failedItems_ = 0;
  bool showUpgradeRequiredMessage_ = false;
  bool suppressAlerts_ = false;
  bool cancelled_ = false;
  bool windowVisible_ = false;
  std::string currentItem_;
  TimerHandle closeWindowTimer_;

  std::mutex isAlertShowingLock_;
  bool isAlertShowing_ = false;
};

}  // namespace qx
