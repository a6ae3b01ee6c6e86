/*
 * Test double for the user-interface interface: every call that shows or changes something is
 * appended to a public vector under `mutex`, and each query answers from a public field the test
 * sets beforehand. A test configures fields such as `answer`, `canOpen`, `changedCopies` or
 * `beforeKeyLookup`, runs the code under test, then reads the recorded vectors or calls
 * `alertsTitled`. `runAlert` is the only call that signals `changed`, so a test can wait on it for
 * an alert to arrive from another thread.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/shell/services/secured_file_handler_ui.h"

namespace qx::testing {

// Test stand-in for the user interface: records what it is shown and answers as configured.
class RecordingSecuredFileHandlerUi : public SecuredFileHandlerUi {
 public:
  AlertResponse runAlert(const nlohmann::json& alert) override {
    std::lock_guard<std::mutex> lock(mutex);
    alerts.push_back(alert);
    changed.notify_all();
    // Always reports the first button; the suppression flag echoes `suppressAlerts`, so a test can
    // simulate the box being ticked.
    return {1, suppressAlerts};
  }
  Answer ask(const nlohmann::json& question) override {
    std::lock_guard<std::mutex> lock(mutex);
    questions.push_back(question);
    return answer;
  }
  void pushProgress(const DecryptionProgressModel& model) override {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back(model);
  }
  bool openFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(path);
    return canOpen;
  }
  void revealFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    revealed.push_back(path);
  }
  bool isSignedIn() override { return signedIn; }
  bool isLockedForFileAccess() override { return locked; }
  std::string supportEmail() override { return "support@example.com"; }
  std::string secureFolderPath() override { return secureFolder; }
  std::string reportedPathForStoragePath(const std::string& path) override {
    // The hook runs before any lock is taken, so it may block this worker while the test still
    // reads or changes the recorded state.
    if (beforeKeyLookup) beforeKeyLookup(path);
    // The path must contain '/'; the fixed folder name is prefixed to the last slash and file
    // name, so "/store/d/a.txt" reports the folder followed by "/a.txt".
    return "/Quelvix" + path.substr(path.rfind('/'));
  }
  bool registeredCopyHasChanges(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    // True only for paths the test placed in `changedCopies`.
    return changedCopies.count(path) > 0;
  }
  bool writeBack(const std::string& plain, const std::string& container) override {
    std::lock_guard<std::mutex> lock(mutex);
    writtenBack.push_back({plain, container});
    return writeBackSucceeds;
  }
  bool isOpen(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    return openCopies.count(path) > 0;
  }
  void registerSyncBack(const std::string& plain, const std::string& container) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered.push_back({plain, container});
  }

  // Alerts whose title is `title`.
  std::vector<nlohmann::json> alertsTitled(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& a : alerts) {
      // An alert without a "title" compares as the empty string, so it only matches an empty
      // `title`.
      if (a.value("title", "") == title) out.push_back(a);
    }
    return out;
  }

  // Guards the recorded vectors and the sets the locked methods read.
  std::mutex mutex;
  // Notified only by `runAlert`, after the alert is stored.
  std::condition_variable changed;
  std::vector<nlohmann::json> alerts;
  std::vector<nlohmann::json> questions;
  std::vector<DecryptionProgressModel> progress;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  std::vector<std::pair<std::string, std::string>> writtenBack;
  std::vector<std::pair<std::string, std::string>> registered;
  std::set<std::string> changedCopies;
  std::set<std::string> openCopies;
  // Defaults let a batch proceed: continue on questions, files open, write-backs succeed, signed
  // in and unlocked.
  Answer answer = Answer::Continue;
  bool suppressAlerts = false;
  bool canOpen = true;
  bool writeBackSucceeds = true;
  bool signedIn = true;
  bool locked = false;
  std::string secureFolder;
  // Runs on the decrypting thread just before the key lookup; a test may hold workers there.
  std::function<void(const std::string& path)> beforeKeyLookup;
};

}  // namespace qx::testing
