/*
 * Builds the shell's long-lived parts and joins them through callbacks. The constructor creates
 * the file UI wrapper, the secured file handler, the service manager, the app delegate and the
 * mount manager. The delegate and mount manager receive bundles of lambdas (ports, steps, mount
 * services) that close over this object's members. Account state (key cache, key material,
 * directory encryptor) is created later by loadAccount through the loadKeyCache step, so makeView
 * and secureStorage rely on it having run first. Much of the work is posted to the main run loop.
 * The destructor tears the parts down in dependency order.
 */
#include "app/shell/application_components.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>

#include "app/platform/process_table.h"
#include "app/platform/service_message_codec.h"
#include "app/shell/cache_copies_file_handler_ui.h"
#include "app/shell/environment_helper.h"
#include "app/shell/finder_helper.h"
#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/secured_file_handler_ui.h"
#include "app/shell/services/service_manager.h"
#include "app/shell/watchdog_helper.h"
#include "app/syncback/directory_encryptor.h"
#include "app/syncback/dropbox_helper.h"
#include "app/syncback/file_conflict_handler.h"
#include "app/syncback/fake_file_events_manager.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_offline_access_manager.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/server/deployment.h"
#include "common/server/desktop_login_manager.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_notification_manager.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/server/qx_user_settings_updater.h"
#include "common/util/file_util.h"
#include "common/util/paths.h"
#include "common/util/log.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// How long a plain access waits for a password prompt before it is refused.
constexpr int kPromptDeadlineSeconds = 30;

// The unmount watchdog, shortened where a run must reach its forced unmount quickly (tests).
MountManager::Options mountOptions() {
  // Options start from MountManager's defaults; the environment variable can only override the
  // watchdog.
  MountManager::Options options;
  // An unset or empty variable keeps the default.
  if (const char* text = std::getenv("QUELVIX_UNMOUNT_WATCHDOG_SECONDS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    // strtol with the end check accepts only a string that is entirely decimal. For example, "90"
    // gives 90 s, while "90s" stops at 's' and is rejected.
    const long seconds = std::strtol(text, &end, 10);
    // Zero, negatives and anything above 86400 (one day) are rejected, so the watchdog is never
    // zero or unbounded.
    if (*end == '\0' && seconds > 0 && seconds <= 24 * 3600) {
      options.watchdog = std::chrono::seconds(seconds);
    } else {
      // A rejected value only logs a warning and keeps the default; startup continues.
      Log::write(Log::Level::Warning, "QUELVIX_UNMOUNT_WATCHDOG_SECONDS=%s is not a number of seconds; ignored", text);
    }
  }
  return options;
}

}  // namespace

// The order matters: fileUi_ exists before fileHandler_ takes a reference to it, and services_
// references both. mountManager_ is built last, so the port lambdas guard against it being null.
ApplicationComponents::ApplicationComponents(FrontEnd frontEnd) : frontEnd_(std::move(frontEnd)) {
  EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
  DropboxHelper::Ports dropboxPorts;
  // These lambdas look up the paths on each call, so a later change to the secure folder path is
  // picked up.
  dropboxPorts.launcherPath = [] { return EnvironmentHelper::resourcePath("QuelvixAppLauncher"); };
  dropboxPorts.securePath = [] { return EnvironmentHelper::defaultHelper().getSecureFolderPath(); };
  DropboxHelper::setDefaultPorts(dropboxPorts);

  QXSecuredFileHandler::Options handlerOptions;
  handlerOptions.localFileCacheFolder = environment.getPathForLocalFileCache();
  fileUi_ = std::make_unique<CacheCopiesFileHandlerUi>(*frontEnd_.fileUi);
  fileHandler_ = std::make_unique<QXSecuredFileHandler>(*fileUi_, QXKeyManager::keyManager(), handlerOptions);
  QXSecuredFileHandler* handler = fileHandler_.get();
  // The lambda captures a raw handler pointer. The destructor resets services_ before
  // fileHandler_, so the pointer outlives the services that call it.
  auto alert = [handler](const nlohmann::json& a) { handler->postAlert(a); };
  services_ = std::make_unique<ServiceManager>(*fileHandler_, *fileUi_, MoveToQuelvixService::standardPorts(alert),
                                               ShareWithQuelvixService::standardPorts(alert));

  // ports() and steps() run before mountManager_ is assigned. This is why isMounted and
  // mountedPath check mountManager_ for null.
  delegate_ = std::make_unique<AppDelegate>(*frontEnd_.shell, ports(), steps(), Preferences::standard());
  // The mount manager is given the delegate's raw pointer, so it must be destroyed first, as the
  // destructor does.
  mountManager_ = std::make_unique<MountManager>(mountServices(), delegate_.get(), mountOptions());
}

ApplicationComponents::~ApplicationComponents() {
  // Releases any hold taken by the mounted port before the delegate its callback reaches is
  // destroyed.
  shutdownDelay_.release();
  // The mount goes first: its engine uses the handler, the key cache and the material.
  mountManager_.reset();
  // The delegate and services go before the monitor and handler because both refer to the handler
  // and file UI.
  delegate_.reset();
  services_.reset();
  // Same release as flushAndReleaseMonitor, without the flush.
  if (auto monitor = fileUi_->monitor()) {
    monitor->releaseMonitor();
    fileUi_->setMonitor(nullptr);
  }
  userSettings_.reset();
  encryptor_.reset();
  fileHandler_.reset();
  // With the handler gone, pending key work is drained before the key cache is dropped.
  QXKeyManager::keyManager().waitUntilIdle();
  // Waits up to 60 seconds for pending audit reports; on timeout it only logs and teardown
  // continues.
  if (auto reporter = QXOfflineAuditTrailReporter::defaultReporter();
      reporter && !reporter->waitUntilIdle(std::chrono::seconds(60))) {
    Log::write(Log::Level::Warning, "offline uses are still being reported");
  }
  // Clears the delegate that loadAccount may have set to the front end's access UI.
  QXAccessManager::defaultManager().setDelegate(nullptr);
  // Drops this object's reference first, then the database's default cache.
  keyCache_.reset();
  QXFileKeyDatabase::resetDefaultCache();
}

// Checks run in this order: signed in with an email, key material complete, Dropbox folder found.
// The first failure writes message and returns false, so message must be non-null.
bool ApplicationComponents::canStart(std::string* message) {
  if (!CredentialsManager::isLoggedIn() || !CredentialsManager::getEmail()) {
    *message = "Nobody is signed in. Run `quelvix signin` first.";
    return false;
  }
  CredentialsManagerKeyMaterial material;
  if (!material.encryptionKeySalt() || !material.publicKey() || !material.publicKeyId()) {
    *message = "The account's key material has not been received. Sign out and sign in again.";
    return false;
  }
  if (!EnvironmentHelper::defaultHelper().getDropboxFolderPath()) {
    *message = "Please Setup Dropbox: no Dropbox folder was found (~/.dropbox/info.json, ~/.dropbox/host.db or "
               "~/Dropbox).";
    return false;
  }
  return true;
}

bool ApplicationComponents::loadAccount(const std::string& email) {
  QXAccessManager& access = QXAccessManager::defaultManager();
  access.setOfflineAccessPolicy(QXOfflineAccessManager::defaultManager());
  if (frontEnd_.accessUi != nullptr) access.setDelegate(frontEnd_.accessUi);
  // The offline policy and delegate are set first because loading receives the access manager.
  const bool loaded = QXFileKeyDatabase::loadDefaultCacheForUser(email, &access);
  // Material and encryptor are built whatever loaded reports; the return value only passes the
  // load result on.
  keyCache_ = QXFileKeyDatabase::defaultCache();
  material_ = std::make_unique<CredentialsManagerKeyMaterial>();

  DirectoryEncryptor::Collaborators encryptorParts;
  encryptorParts.isIgnoredFile = [](const std::string& path) { return DropboxHelper::isIgnoredFile(path); };
  // The writer uses material_ and keyCache_, so both must stay alive as long as encryptor_.
  encryptorParts.encrypt = DirectoryEncryptor::encryptWithWriter(*material_, keyCache_.get());
  encryptorParts.progressUi = frontEnd_.encryptionProgress;
  encryptor_ = std::make_unique<DirectoryEncryptor>(encryptorParts);
  return loaded;
}

void ApplicationComponents::setConfigurationListener(std::function<void(const nlohmann::json&)> listener) {
  // publishConfiguration holds the same mutex while calling the listener, so replacing it never
  // overlaps a call.
  std::lock_guard<std::mutex> lock(listenerMutex_);
  configurationListener_ = std::move(listener);
}

// Each lambda captures this, so the handler using these ports must not outlive this object.
InstanceRequestHandler::Ports ApplicationComponents::instancePorts() {
  InstanceRequestHandler::Ports p;
  p.mountedSecurePath = [this]() -> std::optional<std::string> {
    // A path is reported only when mounted and the mount paths are known.
    if (!mountManager_->isMounted()) return std::nullopt;
    auto paths = mountManager_->currentPaths();
    if (!paths) return std::nullopt;
    return paths->mountPath;
  };
  p.openFile = [this](const std::string& path) { return delegate_->openFile(path); };
  p.show = [] { Log::write(Log::Level::Info, "Quelvix is running"); };
  p.signOut = [this] { delegate_->signOut(); };
  p.lock = [] { QXAccessManager::defaultManager().lock(); };
  // Reports success when isLocked returns false for these arguments.
  p.unlock = [] { return !QXAccessManager::defaultManager().isLocked(2, 120); };
  p.status = [this] {
    // With no email the line reads "Signed in as nobody.".
    std::string text = "Signed in as " + CredentialsManager::getEmail().value_or("nobody") + ".\n";
    auto paths = mountManager_->isMounted() ? mountManager_->currentPaths() : std::nullopt;
    text += paths ? "The Quelvix folder is open at " + paths->mountPath + ".\n" : "The Quelvix folder is closed.\n";
    text += QXAccessManager::defaultManager().lockStatus() ? "Access is locked.\n" : "Access is open.\n";
    return text;
  };
  p.decrypt = [this](const std::string& container, const std::string& plain, bool force, std::string* message) {
    return decryptTo(container, plain, force, message);
  };
  return p;
}

bool ApplicationComponents::decryptTo(const std::string& container, std::string plain, bool force,
                                      std::string* message) {
  // With no plain name given, the name is the container minus its eight-character ".quelvix"
  // suffix. For example, "a/report.pdf.quelvix" becomes "a/report.pdf".
  if (plain.empty()) {
    if (!EnvironmentHelper::isFileEncrypted(container)) {
      *message = container + " has no \".quelvix\" extension; name the plain file\n";
      return false;
    }
    plain = container.substr(0, container.size() - std::string(".quelvix").size());
  }
  struct stat st {};
  // lstat counts a dangling symlink as existing. Without force, any existing entry stops the
  // decrypt.
  if (!force && ::lstat(plain.c_str(), &st) == 0) {
    *message = plain + " exists; add --force to replace it\n";
    return false;
  }
  // Decryption writes to a work path and is renamed in afterwards, so plain only ever appears
  // complete.
  const std::string work = FileConflictHandler::temporarySiblingOf(plain);
  const bool ok = fileHandler_->decryptSecuredFile(container, SecuredFileDecrypting::DecryptToPath,
                                                   {{"decryptedFilePath", work}}, false);
  // A failed decrypt removes whatever was written to the work path.
  if (!ok) {
    ::unlink(work.c_str());
    *message = "could not decrypt " + container + "\n";
    return false;
  }
  // force uses rename, which replaces the target. Otherwise renameNoReplace keeps a file created
  // after the lstat check from being overwritten.
  const bool moved = force ? ::rename(work.c_str(), plain.c_str()) == 0 : FileUtil::renameNoReplace(work, plain);
  if (!moved) {
    ::unlink(work.c_str());
    *message = "could not write " + plain + "\n";
    return false;
  }
  // Syncs the directory so the rename itself is durable.
  FileUtil::fsyncDirectoryOf(plain);
  *message = "Decrypted " + container + " into " + plain + "\n";
  return true;
}

AppDelegate::Ports ApplicationComponents::ports() {
  AppDelegate::Ports p;
  p.isLoggedIn = [] { return CredentialsManager::isLoggedIn(); };
  p.email = [] { return CredentialsManager::getEmail(); };
  p.clearAllCredentials = [] { return CredentialsManager::clearAll(); };
  // The null check covers calls made before the constructor assigns mountManager_.
  p.isMounted = [this] { return mountManager_ && mountManager_->isMounted(); };
  p.mounted = [this] {
    AppDelegate* delegate = delegate_.get();
    // While mounted, shutdownDelay_ holds a callback that posts systemShutdown to the main run
    // loop. unmounted and the destructor release it.
    shutdownDelay_.hold([delegate] { RunLoop::main().post([delegate] { delegate->systemShutdown(); }); });
  };
  p.unmounted = [this] {
    // The view's engine is gone: no corrupt working copy can be reported to it any more.
    fileHandler_->setCorruptionDelegate(nullptr);
    shutdownDelay_.release();
  };
  p.mountedPath = [this]() -> std::optional<std::string> {
    auto paths = mountManager_ ? mountManager_->currentPaths() : std::nullopt;
    if (!paths) return std::nullopt;
    return paths->mountPath;
  };
  p.startUnmount = [this](std::function<void()> completion) { mountManager_->startUnmount(std::move(completion)); };
  p.startShutdownUnmount = [this](std::function<void()> completion) {
    mountManager_->startShutdownUnmount(std::move(completion));
  };
  p.isContainerInSecureFolder = [](const std::string& path) {
    return EnvironmentHelper::defaultHelper().isFileInSecureFolder(path);
  };
  p.viewPathOfContainer = [](const std::string& path) {
    // Removes the last eight characters, the length of ".quelvix"; a path of eight characters or
    // fewer comes back unchanged.
    static const std::size_t kExtension = std::string(".quelvix").size();
    return path.size() > kExtension ? path.substr(0, path.size() - kExtension) : path;
  };
  p.decrypt = [this](const std::vector<std::string>& paths, std::uint32_t type) {
    ServiceManager* services = services_.get();
    // The paths are copied into the posted task, which runs on the main run loop through a raw
    // services pointer.
    RunLoop::main().post([services, paths, type] { services->decryptServiceForPaths(paths, type); });
  };
  p.showLinkShareResult = [this](const nlohmann::json& data) { services_->showSuccessfulLinkShareAlertWithData(data); };
  // Plain access waits kPromptDeadlineSeconds for a password prompt.
  p.isLocked = [](int kind) { return QXAccessManager::defaultManager().isLocked(kind, kPromptDeadlineSeconds); };
  p.serverOrigins = [] {
    const Deployment deployment = Deployment::load();
    // Web host first, then API host.
    return std::vector<std::string>{deployment.webHost, deployment.apiHost};
  };
  p.openWithDesktopLogin = [](const std::string& path) { DesktopLoginManager::defaultManager().openURL(path); };
  p.setDropboxPath = [](const std::string& path) { EnvironmentHelper::defaultHelper().setDropboxFolderPath(path); };
  p.revealLocalFileCache = [this] {
    frontEnd_.shell->revealFile(EnvironmentHelper::defaultHelper().getPathForLocalFileCache());
  };
  return p;
}

AccountManager::Steps ApplicationComponents::steps() {
  AccountManager::Steps s;
  s.loadKeyCache = [this](const std::string& email) { return loadAccount(email); };
  s.isDropboxConnected = [] { return DropboxHelper::defaultHelper().isDropboxConnected(); };
  s.startUserSettingsUpdates = [this](bool fetchNow) {
    // The updater belongs to the main run loop (its timer and requests live there).
    RunLoop::main().post([this, fetchNow] {
      // The email is read when the posted task runs. If nobody is signed in by then, nothing
      // starts.
      auto email = CredentialsManager::getEmail();
      if (!email) return;
      // The updater is created once and reused across later starts.
      if (!userSettings_) userSettings_ = std::make_unique<QXUserSettingsUpdater>();
      userSettings_->startPeriodicUpdatesForUser(*email, fetchNow);
    });
  };
  s.stopUserSettingsUpdates = [this] {
    // Posted to the main run loop like the start; it does nothing if no updater was ever created.
    RunLoop::main().post([this] {
      if (userSettings_) userSettings_->stopPeriodicUpdates();
    });
  };
  s.createLocalFileCache = [] {
    return Paths::ensurePrivateDirectory(EnvironmentHelper::defaultHelper().getPathForLocalFileCache());
  };
  s.setUpMonitor = [this] {
    SyncBackDirectoryMonitor::Collaborators parts;
    ShellUi* shell = frontEnd_.shell;
    parts.notify = [shell](const std::string& title, const std::string& text) {
      // Alerts are shown on the main run loop with a single OK button and no completion.
      RunLoop::main().post([shell, title, text] { shell->showAlert({title, text, {"OK"}}, nullptr); });
    };
    auto monitor = std::make_shared<SyncBackDirectoryMonitor>(std::move(parts));
    // If setup fails the step returns false and leaves fileUi_'s monitor untouched.
    if (!monitor->setupSyncBackForDirectory(EnvironmentHelper::defaultHelper().getPathForLocalFileCache(),
                                            SyncBackDirectoryMonitor::kPersistenceIdentifier)) {
      return false;
    }
    fileUi_->setMonitor(std::move(monitor));
    return true;
  };
  s.startMonitor = [this] {
    if (auto monitor = fileUi_->monitor()) monitor->startMonitoring();
  };
  s.flushAndReleaseMonitor = [this]() -> std::size_t {
    // Returns 0 without a monitor. Otherwise it flushes, then releases and detaches, returning
    // what the flush reported.
    auto monitor = fileUi_->monitor();
    if (!monitor) return 0;
    const std::size_t kept = monitor->flushAndClearSyncBackCache();
    monitor->releaseMonitor();
    fileUi_->setMonitor(nullptr);
    return kept;
  };
  s.cancelAllDecrypts = [this] { services_->cancelAllDecryptOperationsService(); };
  s.startAuditReporting = [] {
    if (auto reporter = QXOfflineAuditTrailReporter::defaultReporter()) reporter->startPeriodicReporting();
  };
  s.stopAuditReporting = [] {
    if (auto reporter = QXOfflineAuditTrailReporter::defaultReporter()) reporter->stopPeriodicReporting();
  };
  s.dropboxState = [] {
    // Only NoFolder and Ready are produced here.
    if (!EnvironmentHelper::defaultHelper().getDropboxFolderPath()) return AccountManager::DropboxState::NoFolder;
    return AccountManager::DropboxState::Ready;
  };
  s.startDropbox = [] { DropboxHelper::defaultHelper().startDropbox(); };
  s.startMount = [this] { return mountManager_->startMount(); };
  s.stopAlertPolling = [] { QXNotificationManager::defaultManager().stopPoll(); };
  s.clearAccessCredentials = [this] {
    // The email is saved before the credentials are cleared, so deleteKeyCache can still find that
    // user's cache file.
    signedOutEmail_ = CredentialsManager::getEmail();
    CredentialsManager::clearAccessCredentials();
  };
  s.closeKeyCache = [this] {
    // Pending key work finishes before the cache is dropped.
    QXKeyManager::keyManager().waitUntilIdle();
    keyCache_.reset();
    QXFileKeyDatabase::resetDefaultCache();
  };
  s.deleteKeyCache = [this] {
    QXKeyManager::keyManager().waitUntilIdle();
    keyCache_.reset();
    QXFileKeyDatabase::resetDefaultCache();
    // Nothing is removed unless clearAccessCredentials saved an email; removal errors are ignored.
    if (signedOutEmail_) {
      std::error_code ignored;
      std::filesystem::remove(QXFileKeyDatabase::cacheLocationForUser(*signedOutEmail_), ignored);
    }
  };
  return s;
}

MountManager::Services ApplicationComponents::mountServices() {
  MountManager::Services s;
  // The secure folder is looked up first, then the application support root. The first one missing
  // writes message and yields nullopt.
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
    // The watchdog is told both paths only once both were found.
    WatchdogHelper::defaultHelper().setSecurePath(*secure);
    WatchdogHelper::defaultHelper().setStoragePath(*root.path);
    // The root becomes rootPath and the secure folder becomes mountPath, as makeView reads them.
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
  // Dropbox counts as running when any process name starts with "dropbox".
  s.isDropboxRunning = [] { return !ProcessTable::processesNamedWithPrefix("dropbox").empty(); };
  // Needs encryptor_, which exists only after loadAccount has run.
  s.secureStorage = [this](const std::string& root) { encryptor_->scanAndEncryptDirectory(root, true); };
  s.publishConfiguration = [this](const nlohmann::json& record) {
    EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
    std::optional<std::string> secure;
    // With securePath present, it is stored, flushed and the exported preferences are reloaded;
    // without it they are unloaded.
    if (record.contains("securePath")) {
      secure = record["securePath"].get<std::string>();
      Preferences::standard().setString("secure_folder_path", *secure);
      Preferences::standard().flush();
      environment.loadExportedQuelvixPreferences();
    } else {
      environment.unloadExportedQuelvixPreferences();
    }
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // The listener hears the secure path (if any) and whether it was present, under the same mutex
    // setConfigurationListener takes.
    if (configurationListener_) configurationListener_(ServiceMessageCodec::configReply(secure, secure.has_value()));
  };
  s.startReplays = [](ViewSession& view) {
    QuelvixFS* fs = &view.fs();
    FakeFileEventsManager& events = FakeFileEventsManager::defaultManager();
    // Replayed events use the view's mount path and device, and each path is translated through
    // the view's filesystem; fs must stay valid while replays run.
    events.start(view.settings().mountPath, view.mountDevice(),
                 [fs](const std::string& path) { return fs->quelvixifyPath(path); });
    events.startHeartBeat();
  };
  s.stopReplays = [] {
    FakeFileEventsManager& events = FakeFileEventsManager::defaultManager();
    // Stops in the reverse order of startReplays: the heartbeat first, then the events.
    events.stopHeartBeat();
    events.stop();
  };
  s.makeView = [this](const MountManager::Paths& paths) {
    EnvironmentHelper& environment = EnvironmentHelper::defaultHelper();
    ViewSession::Settings settings;
    settings.rootPath = paths.rootPath;
    settings.mountPath = paths.mountPath;
    settings.syncBackFolder = environment.getPathForSyncBackFolder();
    // The collaborators are raw pointers to members, so the handler, the material and the key
    // cache must outlive the view. The latter two come from loadAccount.
    settings.collaborators.decrypter = fileHandler_.get();
    settings.collaborators.material = material_.get();
    settings.collaborators.keyStore = keyCache_.get();
    // The recovery folder is the sync-back folder path with " Recovered" appended.
    settings.collaborators.recoveryPath = environment.getPathForSyncBackFolder() + " Recovered";
    settings.ports.isLocked = [](int kind) {
      return QXAccessManager::defaultManager().isLocked(kind, kPromptDeadlineSeconds);
    };
    settings.ports.registerAccess = [] { QXAccessManager::defaultManager().registerAccess(1); };
    MountManager* manager = mountManager_.get();
    // The busy check reads the mount manager through a raw pointer captured here.
    settings.ports.isBusy = [manager] { return manager->isBusy(); };
    settings.ports.events = &FakeFileEventsManager::defaultManager();
    auto view = std::make_unique<ViewSession>(std::move(settings));
    // The handler reports corrupt copies to this view's engine until the unmounted port clears the
    // delegate.
    fileHandler_->setCorruptionDelegate(&view->engine());
    return view;
  };
  return s;
}

}  // namespace qx
