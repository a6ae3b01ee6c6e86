#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/services/decryption_progress_model.h"

namespace qx {

// What the decryption machinery needs from the user interface and the rest of the
// application. Calls may arrive on any thread; none of them may wait for a worker.
class SecuredFileHandlerUi {
 public:
  struct AlertResponse {
    int button = 1;          // 1-based: the first button is 1
    bool suppressed = false;  // the "Do not show more errors" box was ticked
  };
  enum class Answer { Continue, Cancel };

  virtual ~SecuredFileHandlerUi() = default;

  // Shows {"title", "message", "buttons", and optionally "details", "image",
  // "suppressionButton"} and returns the pressed button. Only called on the UI loop.
  virtual AlertResponse runAlert(const nlohmann::json& alert) = 0;
  // A yes/no question before a large batch ({"title", "message", "buttons"}).
  virtual Answer ask(const nlohmann::json& question) = 0;
  virtual void pushProgress(const DecryptionProgressModel& model) = 0;
  // Opens the file in its default application; false when none takes it.
  virtual bool openFile(const std::string& path) = 0;
  virtual void revealFile(const std::string& path) = 0;

  virtual bool isSignedIn() = 0;
  virtual bool isLockedForFileAccess() = 0;
  virtual std::string supportEmail() = 0;
  // The secure folder (the mount point); empty when none.
  virtual std::string secureFolderPath() = 0;
  // The path of a container as it is named inside Dropbox (storage root mapped to the secure
  // folder); reported to the server with each key use.
  virtual std::string reportedPathForStoragePath(const std::string& path) = 0;

  // Plain copies in the local file cache that are written back into their containers.
  virtual bool registeredCopyHasChanges(const std::string& plainPath) = 0;
  virtual bool writeBack(const std::string& plainPath, const std::string& containerPath) = 0;
  virtual bool isOpen(const std::string& plainPath) = 0;
  virtual void registerSyncBack(const std::string& plainPath, const std::string& containerPath) = 0;
};

}  // namespace qx
