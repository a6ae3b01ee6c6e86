#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/platform/shutdown_inhibitor.h"
#include "app/shell/app_delegate.h"
#include "app/shell/instance_request_handler.h"
#include "app/shell/mount_manager.h"
#include "app/shell/shell_ui.h"

namespace qx {

class CacheCopiesFileHandlerUi;
class CredentialsManagerKeyMaterial;
class DirectoryEncryptor;
class EncryptionProgressUi;
class QXAccessManagerDelegate;
class QXFileKeyDatabase;
class QXSecuredFileHandler;
class QXUserSettingsUpdater;
class ServiceManager;
class SecuredFileHandlerUi;

// The real objects behind the application's ports: key cache, decryption machinery, encryptor,
// mount manager and the server's periodic work, wired into one AppDelegate. Created and
// destroyed on the main run loop.
class ApplicationComponents {
 public:
  struct FrontEnd {
    ShellUi* shell = nullptr;                      // required
    SecuredFileHandlerUi* fileUi = nullptr;        // required
    QXAccessManagerDelegate* accessUi = nullptr;   // password prompts; none: locked stays locked
    std::shared_ptr<EncryptionProgressUi> encryptionProgress;
  };

  explicit ApplicationComponents(FrontEnd frontEnd);
  ~ApplicationComponents();
  ApplicationComponents(const ApplicationComponents&) = delete;
  ApplicationComponents& operator=(const ApplicationComponents&) = delete;

  // Checks what the application cannot start without; false with a message for the user.
  bool canStart(std::string* message);
  AppDelegate& delegate() { return *delegate_; }
  MountManager& mountManager() { return *mountManager_; }
  ServiceManager& serviceManager() { return *services_; }
  // Told {"securePath": …} when the folder opens and {} when it closes (any thread).
  void setConfigurationListener(std::function<void(const nlohmann::json& record)> listener);
  // What the socket's handler needs from the running application.
  InstanceRequestHandler::Ports instancePorts();
  // The one-shot decryption, run by the application for another process.
  bool decryptTo(const std::string& container, std::string plain, bool force, std::string* message);

 private:
  AppDelegate::Ports ports();
  AccountManager::Steps steps();
  MountManager::Services mountServices();
  bool loadAccount(const std::string& email);

  FrontEnd frontEnd_;
  std::unique_ptr<CredentialsManagerKeyMaterial> material_;
  std::shared_ptr<QXFileKeyDatabase> keyCache_;
  std::unique_ptr<CacheCopiesFileHandlerUi> fileUi_;
  std::unique_ptr<QXSecuredFileHandler> fileHandler_;
  std::unique_ptr<ServiceManager> services_;
  std::unique_ptr<DirectoryEncryptor> encryptor_;
  std::optional<std::string> signedOutEmail_;  // the account queue only
  std::unique_ptr<QXUserSettingsUpdater> userSettings_;  // main run loop only
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<MountManager> mountManager_;
  ShutdownInhibitor shutdownDelay_;
  std::mutex listenerMutex_;
  std::function<void(const nlohmann::json&)> configurationListener_;
};

}  // namespace qx
