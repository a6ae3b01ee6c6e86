/*
 * Passes every dialog, progress, file-opening and account call straight to the front end's
 * SecuredFileHandlerUi, and answers the four cache-copy calls through a SyncBackDirectoryMonitor
 * that setMonitor installs and may later clear. The monitor is guarded by a mutex and copied out
 * as a shared_ptr before each use. Swapping it from another thread therefore never frees a monitor
 * that a call is still using.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/shell/services/secured_file_handler_ui.h"
#include "app/syncback/sync_back_directory_monitor.h"

namespace qx {

// The front end's file-handler UI, with the copies opened in the local file cache handed to the
// account's cache monitor (which exists only while the account is set up).
class CacheCopiesFileHandlerUi : public SecuredFileHandlerUi {
 public:
  explicit CacheCopiesFileHandlerUi(SecuredFileHandlerUi& frontEnd) : frontEnd_(frontEnd) {}

  // A null monitor is allowed. Afterwards the cache-copy calls report no changes, a failed
  // write-back and every copy as open.
  void setMonitor(std::shared_ptr<SyncBackDirectoryMonitor> monitor);
  std::shared_ptr<SyncBackDirectoryMonitor> monitor() const;

  AlertResponse runAlert(const nlohmann::json& alert) override { return frontEnd_.runAlert(alert); }
  Answer ask(const nlohmann::json& question) override { return frontEnd_.ask(question); }
  void pushProgress(const DecryptionProgressModel& model) override { frontEnd_.pushProgress(model); }
  bool openFile(const std::string& path) override { return frontEnd_.openFile(path); }
  void revealFile(const std::string& path) override { frontEnd_.revealFile(path); }
  bool isSignedIn() override { return frontEnd_.isSignedIn(); }
  bool isLockedForFileAccess() override { return frontEnd_.isLockedForFileAccess(); }
  std::string supportEmail() override { return frontEnd_.supportEmail(); }
  std::string secureFolderPath() override { return frontEnd_.secureFolderPath(); }
  std::string reportedPathForStoragePath(const std::string& path) override {
    return frontEnd_.reportedPathForStoragePath(path);
  }

  bool registeredCopyHasChanges(const std::string& plainPath) override;
  bool writeBack(const std::string& plainPath, const std::string& containerPath) override;
  bool isOpen(const std::string& plainPath) override;
  void registerSyncBack(const std::string& plainPath, const std::string& containerPath) override;

 private:
  // A reference, so the front end is not owned and must outlive this object.
  SecuredFileHandlerUi& frontEnd_;
  mutable std::mutex mutex_;
  std::shared_ptr<SyncBackDirectoryMonitor> monitor_;
};

}  // namespace qx
