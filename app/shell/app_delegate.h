#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/mount_manager.h"

namespace qx {

class CredentialsManagerKeyMaterial;
class DirectoryEncryptor;
class EncryptionProgressUi;
class QXAccessManagerDelegate;
class QXFileKeyDatabase;
class QXSecuredFileHandler;
class SecuredFileHandlerUi;

// The application's spine without any widget: checks the account, loads the key cache, mounts
// the secure folder and, on every way out, runs the unmount sequence first. The front end (the
// terminal now) supplies what it shows through FrontEnd and drives the main run loop.
class AppDelegate : public MountManager::Delegate {
 public:
  struct FrontEnd {
    SecuredFileHandlerUi* fileUi = nullptr;        // required
    QXAccessManagerDelegate* accessUi = nullptr;   // password prompts; none: locked stays locked
    std::shared_ptr<EncryptionProgressUi> encryptionProgress;
    std::function<void(const std::string& title, const std::string& text)> alert;
    // Ends the main run loop; the process then exits with `status`.
    std::function<void(int status)> terminate;
  };

  explicit AppDelegate(FrontEnd frontEnd);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Main thread, once: false with a message for the user when the application cannot start.
  bool setupApplication(std::string* message);
  // Unmounts (writing everything back) and then ends the run.
  void quit();
  // Unmounts, signs out and ends the run.
  void signOut();

  MountManager* mountManager() { return mountManager_.get(); }

  // MountManager::Delegate.
  void didMountCallback() override;
  void mountFailedCallback(const std::string& message) override;
  void finalizeUnmountCallback() override;
  bool showOpenFiles(const std::string& message) override;
  void unmountMonitorExpired(const std::string& alertText) override;
  std::function<void()> quitOperation() override;

 private:
  MountManager::Services mountServices();
  void terminate(int status);

  FrontEnd frontEnd_;
  std::unique_ptr<CredentialsManagerKeyMaterial> material_;
  std::shared_ptr<QXFileKeyDatabase> keyCache_;
  std::unique_ptr<QXSecuredFileHandler> fileHandler_;
  std::unique_ptr<DirectoryEncryptor> encryptor_;
  std::unique_ptr<MountManager> mountManager_;
  std::atomic<bool> leaving_{false};
  std::atomic<int> exitStatus_{0};
  std::mutex messageMutex_;
  std::string lastOpenFilesMessage_;
};

}  // namespace qx
