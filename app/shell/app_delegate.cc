#include "app/shell/app_delegate.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/platform/process_table.h"
#include "app/shell/environment_helper.h"
#include "app/shell/finder_helper.h"
#include "app/shell/watchdog_helper.h"
#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/secured_file_handler_ui.h"
#include "app/syncback/directory_encryptor.h"
#include "app/syncback/dropbox_helper.h"
#include "app/syncback/fake_file_events_manager.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_offline_access_manager.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/log.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// How long a plain access waits for a password prompt before it is refused.
constexpr int kPromptDeadlineSeconds = 30;

// The unmount watchdog, shortened where a run must reach its forced unmount quickly (tests).
MountManager::Options mountOptions() {
  MountManager::Options options;
  if (const char* text = std::getenv("QUELVIX_UNMOUNT_WATCHDOG_SECONDS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end == '\0' && seconds > 0 && seconds <= 24 * 3600) {
      options.watchdog = std::chrono::seconds(seconds);
    } else {
      Log::write(Log::Level::Warning, "QUELVIX_UNMOUNT_WATCHDOG_SECONDS=%s is not a number of seconds; ignored", text);
    }
  }
  return options;
}

}  // namespace

AppDelegate::AppDelegate(FrontEnd frontEnd) : frontEnd_(std::move(frontEnd)) {}

AppDelegate::~AppDelegate() {
  // The mount goes first: its engine uses the handler, the key cache and the material.
  mountManager_.reset();
  encryptor_.reset();
  fileHandler_.reset();
  QXKeyManager::keyManager().waitUntilIdle();
  if (auto reporter = QXOfflineAuditTrailReporter::defaultReporter();
      reporter && !reporter->waitUntilIdle(std::chrono::seconds(60))) {
    Log::write(Log::Level::Warning, "offline uses are still being reported");
  }
  QXAccessManager::defaultManager().setDelegate(nullptr);
  keyCache_.reset();
  QXFileKeyDatabase::resetDefaultCache();
}

bool AppDelegate::setupApplication(std::string* message) {
  auto email = CredentialsManager::getEmail();
  if (!CredentialsManager::isLoggedIn() || !email) {
    *message = "Nobody is signed in. Run `quelvix signin` first.";
    return false;
  }
  material_ = std::make_unique<CredentialsManagerKeyMaterial>();
  if (!material_->encryptionKeySalt() || !material_->publicKey() || !material_->publicKeyId()) {
    *message = "The account's key material has not been received. Sign out and sign in again.";
    return false;
  }
  EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
  DropboxHelper::Ports dropboxPorts;
  dropboxPorts.launcherPath = [] { return EnvironmentHelper::resourcePath("QuelvixAppLauncher"); };
  dropboxPorts.securePath = [] { return EnvironmentHelper::defaultHelper().getSecureFolderPath(); };
  DropboxHelper::setDefaultPorts(dropboxPorts);
  if (!environment.getDropboxFolderPath()) {
    *message = "Please Setup Dropbox: no Dropbox folder was found (~/.dropbox/info.json, ~/.dropbox/host.db or "
               "~/Dropbox).";
    return false;
  }

  QXAccessManager& access = QXAccessManager::defaultManager();
  access.setOfflineAccessPolicy(QXOfflineAccessManager::defaultManager());
  if (frontEnd_.accessUi != nullptr) access.setDelegate(frontEnd_.accessUi);
  QXFileKeyDatabase::loadDefaultCacheForUser(*email, &access);
  keyCache_ = QXFileKeyDatabase::defaultCache();

  QXSecuredFileHandler::Options handlerOptions;
  handlerOptions.localFileCacheFolder = environment.getPathForLocalFileCache();
  fileHandler_ = std::make_unique<QXSecuredFileHandler>(*frontEnd_.fileUi, QXKeyManager::keyManager(), handlerOptions);

  DirectoryEncryptor::Collaborators encryptorParts;
  encryptorParts.isIgnoredFile = [](const std::string& path) { return DropboxHelper::isIgnoredFile(path); };
  encryptorParts.encrypt = DirectoryEncryptor::encryptWithWriter(*material_, keyCache_.get());
  encryptorParts.progressUi = frontEnd_.encryptionProgress;
  encryptor_ = std::make_unique<DirectoryEncryptor>(encryptorParts);

  mountManager_ = std::make_unique<MountManager>(mountServices(), this, mountOptions());
  if (!mountManager_->startMount()) {
    *message = "The Quelvix folder could not be opened.";
    return false;
  }
  return true;
}

MountManager::Services AppDelegate::mountServices() {
  MountManager::Services s;
  s.paths = [](std::string* message) -> std::optional<MountManager::Paths> {
    EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
    auto secure = environment.getSecureFolderPath();
    if (!secure) {
      *message = "The secure folder could not be found in the Dropbox folder.";
      return std::nullopt;
    }
    auto root = environment.getPathForApplicationSupportDirectory();
    if (!root.ok()) {
      *message = root.message;
      return std::nullopt;
    }
    WatchdogHelper::defaultHelper().setSecurePath(*secure);
    WatchdogHelper::defaultHelper().setStoragePath(*root.path);
    return MountManager::Paths{*root.path, *secure};
  };
  s.restartFinder = [] { FinderHelper::defaultHelper().restartFinder(); };
  s.closeFinderWindows = [] { FinderHelper::defaultHelper().closeFinderWindows(); };
  s.restartWatchdog = [] { WatchdogHelper::defaultHelper().restartWatchdog(); };
  s.stopWatchdog = [] { WatchdogHelper::defaultHelper().stopWatchdog(); };
  s.startRecovery = [] { WatchdogHelper::defaultHelper().startRecovery(); };
  s.enforceRecovery = [] { WatchdogHelper::defaultHelper().enforceRecovery(); };
  s.startCleanup = [] { WatchdogHelper::defaultHelper().startCleanup(); };
  s.stopDropbox = [] { return DropboxHelper::defaultHelper().stopDropbox(); };
  s.startDropbox = [] { return DropboxHelper::defaultHelper().startDropbox(); };
  s.isDropboxRunning = [] { return !ProcessTable::processesNamedWithPrefix("dropbox").empty(); };
  s.secureStorage = [this](const std::string& root) { encryptor_->scanAndEncryptDirectory(root, true); };
  s.publishConfiguration = [](const nlohmann::json& record) {
    EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
    if (record.contains("securePath")) {
      Preferences::standard().setString("secure_folder_path", record["securePath"].get<std::string>());
      Preferences::standard().flush();
      environment.loadExportedQuelvixPreferences();
    } else {
      environment.unloadExportedQuelvixPreferences();
    }
  };
  s.startReplays = [](ViewSession& view) {
    QuelvixFS* fs = &view.fs();
    FakeFileEventsManager& events = FakeFileEventsManager::defaultManager();
    events.start(view.settings().mountPath, view.mountDevice(),
                 [fs](const std::string& path) { return fs->quelvixifyPath(path); });
    events.startHeartBeat();
  };
  s.stopReplays = [] {
    FakeFileEventsManager& events = FakeFileEventsManager::defaultManager();
    events.stopHeartBeat();
    events.stop();
  };
  s.makeView = [this](const MountManager::Paths& paths) {
    EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
    ViewSession::Settings settings;
    settings.rootPath = paths.rootPath;
    settings.mountPath = paths.mountPath;
    settings.syncBackFolder = environment.getPathForSyncBackFolder();
    settings.collaborators.decrypter = fileHandler_.get();
    settings.collaborators.material = material_.get();
    settings.collaborators.keyStore = keyCache_.get();
    settings.collaborators.recoveryPath = environment.getPathForSyncBackFolder() + " Recovered";
    settings.ports.isLocked = [](int kind) {
      return QXAccessManager::defaultManager().isLocked(kind, kPromptDeadlineSeconds);
    };
    settings.ports.registerAccess = [] { QXAccessManager::defaultManager().registerAccess(1); };
    MountManager* manager = mountManager_.get();
    settings.ports.isBusy = [manager] { return manager->isBusy(); };
    settings.ports.events = &FakeFileEventsManager::defaultManager();
    auto view = std::make_unique<ViewSession>(std::move(settings));
    fileHandler_->setCorruptionDelegate(&view->engine());
    return view;
  };
  return s;
}

void AppDelegate::didMountCallback() {
  if (auto paths = mountManager_->currentPaths()) {
    Log::write(Log::Level::Info, "The Quelvix folder is open at %s", paths->mountPath.c_str());
  }
}

void AppDelegate::mountFailedCallback(const std::string& message) {
  if (frontEnd_.alert) frontEnd_.alert("Quelvix could not open your Quelvix folder", message);
  terminate(1);
}

void AppDelegate::finalizeUnmountCallback() {
  if (fileHandler_) fileHandler_->setCorruptionDelegate(nullptr);
}

bool AppDelegate::showOpenFiles(const std::string& message) {
  std::lock_guard<std::mutex> lock(messageMutex_);
  if (message != lastOpenFilesMessage_) {
    Log::line(Log::Level::Warning, message);
    lastOpenFilesMessage_ = message;
  }
  return false;
}

void AppDelegate::unmountMonitorExpired(const std::string& alertText) {
  if (frontEnd_.alert) frontEnd_.alert("Shutting Down...", alertText);
}

std::function<void()> AppDelegate::quitOperation() {
  return [this] { terminate(exitStatus_.load()); };
}

void AppDelegate::quit() {
  if (leaving_.exchange(true)) return;
  if (!mountManager_) {
    terminate(0);
    return;
  }
  mountManager_->startUnmount([this] { terminate(exitStatus_.load()); });
}

void AppDelegate::signOut() {
  if (leaving_.exchange(true)) return;
  auto finish = [this] {
    RunLoop::main().post([this] {
      CredentialsManager::clearAccessCredentials();
      terminate(exitStatus_.load());
    });
  };
  if (!mountManager_) {
    finish();
    return;
  }
  mountManager_->startUnmount(finish);
}

void AppDelegate::terminate(int status) {
  exitStatus_ = status;
  if (frontEnd_.terminate) frontEnd_.terminate(status);
}

}  // namespace qx
