/*
 * Answers the decryption machinery's calls when no person is present. Alerts are written to the
 * log, every question is answered Continue, and progress is dropped. Sign-in, lock,
 * support-address and folder queries are passed to the credentials manager, access manager,
 * deployment and environment helper. Files are opened with the terminal shell's xdg-open helper,
 * and a revealed file is only named in the log. The write-back methods report no open or changed
 * copy, and registerSyncBack does nothing.
 */
#include "app/ui/terminal/terminal_secured_file_handler_ui.h"

#include "app/shell/environment_helper.h"
#include "app/ui/terminal/terminal_shell_ui.h"
#include "common/server/credentials_manager.h"
#include "common/server/deployment.h"
#include "common/server/qx_access_manager.h"
#include "common/util/log.h"

namespace qx {

SecuredFileHandlerUi::AlertResponse TerminalSecuredFileHandlerUi::runAlert(const nlohmann::json& alert) {
  // A missing key, or a value that is not a string, gives an empty string, so a malformed alert
  // still produces a log line instead of throwing from get.
  const auto text = [&](const char* key) {
    return alert.contains(key) && alert[key].is_string() ? alert[key].get<std::string>() : std::string();
  };
  // The log is all a headless user sees: the message and the failed items, not the title alone.
  Log::write(Log::Level::Warning, "alert: %s: %s", text("title").c_str(), text("message").c_str());
  // Entries of failedPaths that are not strings are skipped; a missing or non-array failedPaths
  // logs nothing more.
  if (alert.contains("failedPaths") && alert["failedPaths"].is_array()) {
    for (const auto& path : alert["failedPaths"]) {
      if (path.is_string()) Log::write(Log::Level::Warning, "alert: failed: %s", path.get<std::string>().c_str());
    }
  }
  return {};
}

// No one is there to answer, so the operation is always allowed to go on.
SecuredFileHandlerUi::Answer TerminalSecuredFileHandlerUi::ask(const nlohmann::json&) { return Answer::Continue; }

void TerminalSecuredFileHandlerUi::pushProgress(const DecryptionProgressModel&) {}

bool TerminalSecuredFileHandlerUi::openFile(const std::string& path) {
  return TerminalShellUi::openWithDefaultApplication(path);
}

void TerminalSecuredFileHandlerUi::revealFile(const std::string& path) {
  Log::write(Log::Level::Info, "see %s", path.c_str());
}

bool TerminalSecuredFileHandlerUi::isSignedIn() { return CredentialsManager::isLoggedIn(); }

// The access manager's lockStatus is passed through unchanged.
bool TerminalSecuredFileHandlerUi::isLockedForFileAccess() { return QXAccessManager::defaultManager().lockStatus(); }

std::string TerminalSecuredFileHandlerUi::supportEmail() { return Deployment::load().supportEmail; }

std::string TerminalSecuredFileHandlerUi::secureFolderPath() {
  // When the secure folder is unknown, an empty string is returned.
  return EnvironmentHelper::defaultHelper().getSecureFolderPath().value_or(std::string());
}

std::string TerminalSecuredFileHandlerUi::reportedPathForStoragePath(const std::string& path) {
  return EnvironmentHelper::defaultHelper().getDropboxPathForEncryptedFile(path);
}

// This method, writeBack, isOpen and the empty registerSyncBack together mean a plain copy from a
// headless run is never written back into its container.
bool TerminalSecuredFileHandlerUi::registeredCopyHasChanges(const std::string&) { return false; }

bool TerminalSecuredFileHandlerUi::writeBack(const std::string&, const std::string&) { return false; }

bool TerminalSecuredFileHandlerUi::isOpen(const std::string&) { return false; }

void TerminalSecuredFileHandlerUi::registerSyncBack(const std::string&, const std::string&) {}

}  // namespace qx
