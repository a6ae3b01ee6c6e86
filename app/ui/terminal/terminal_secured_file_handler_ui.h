#pragma once

#include "app/shell/services/secured_file_handler_ui.h"

namespace qx {

// The decryption machinery's front end in a headless run: alerts become log lines (titles only,
// since messages may name files) and nothing waits for a person.
class TerminalSecuredFileHandlerUi : public SecuredFileHandlerUi {
 public:
  AlertResponse runAlert(const nlohmann::json& alert) override;
  Answer ask(const nlohmann::json& question) override;
  void pushProgress(const DecryptionProgressModel& model) override;
  bool openFile(const std::string& path) override;
  void revealFile(const std::string& path) override;
  bool isSignedIn() override;
  bool isLockedForFileAccess() override;
  std::string supportEmail() override;
  std::string secureFolderPath() override;
  std::string reportedPathForStoragePath(const std::string& path) override;
  bool registeredCopyHasChanges(const std::string& plainPath) override;
  bool writeBack(const std::string& plainPath, const std::string& containerPath) override;
  bool isOpen(const std::string& plainPath) override;
  void registerSyncBack(const std::string& plainPath, const std::string& containerPath) override;
};

}  // namespace qx
