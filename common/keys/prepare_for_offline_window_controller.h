#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/keys/key_cacher_for_offline_access.h"

namespace qx {

// What the "prepare for offline" window shows, without any widget code: the terminal front end
// draws it as a progress line, the Qt window with real widgets. All calls arrive on the main
// thread (through the controller's main-thread dispatcher).
class PrepareForOfflineWindowView {
 public:
  virtual ~PrepareForOfflineWindowView() = default;
  virtual void centreWindow() {}
  virtual void setStatusText(const std::string& text) = 0;
  virtual void setPrepareButton(const std::string& title, bool enabled) = 0;
  virtual void setCancelButton(const std::string& title, bool enabled) = 0;
  // Indeterminate progress ignores the range and value.
  virtual void setProgress(bool indeterminate, bool animating, double maximum, double value) = 0;
  virtual void reloadTable() = 0;
  virtual void closeWindow() = 0;
};

// The logic of the window that makes the user's files available offline: collects the roots,
// runs a KeyCacherForOfflineAccess over them and turns its reports into texts, button states,
// progress and the status table.
class PrepareForOfflineWindowController : public KeyCacherForOfflineAccessDelegate {
 public:
  static constexpr const char* kScanningText = "Scanning for encrypted files in your Dropbox folder...";
  static constexpr const char* kDownloadingText = "Downloading offline access keys...";
  static constexpr const char* kSomeUnavailableText = "Some files on your Dropbox folder may be unavailable offline";
  static constexpr const char* kAllAvailableText = "The files on your Dropbox folder are available offline";
  static constexpr const char* kCancellingText = "Cancelling...";
  static constexpr const char* kCancelTitle = "Cancel";
  static constexpr const char* kCloseTitle = "Close";
  static constexpr const char* kEnablingTitle = "Enabling...";
  static constexpr const char* kTryAgainTitle = "Try Again";
  static constexpr const char* kScanAgainTitle = "Scan Again";

  struct Row {
    std::string key;    // "KeyColumn"
    std::string value;  // "ValueColumn"
    bool red = false;   // the header of the error rows (sRGB 1, 0, 0)
  };

  struct Services {
    // The folders to scan (Dropbox folder, the decrypted view's mount point), each when known.
    std::function<std::vector<std::string>()> roots;
    // Runs work on the main thread, not waiting.
    std::function<void(std::function<void()>)> onMain;
    // Runs work in the background, not waiting.
    std::function<void(std::function<void()>)> inBackground;
    std::function<bool()> isSignedIn;
    // The text shown for a fetch error.
    std::function<std::string(const nlohmann::json& error)> errorMessage;
    std::function<std::unique_ptr<KeyCacherForOfflineAccess>()> makeCacher;
  };

  PrepareForOfflineWindowController(Services services, PrepareForOfflineWindowView* view);
  // Stops the cacher and waits for updates running on other threads; updates still queued for
  // the main thread then do nothing. Do not destroy the controller from inside a view call.
  ~PrepareForOfflineWindowController() override;
  PrepareForOfflineWindowController(const PrepareForOfflineWindowController&) = delete;
  PrepareForOfflineWindowController& operator=(const PrepareForOfflineWindowController&) = delete;

  // The window appeared: with no root it closes at once; otherwise the scan starts.
  void windowDidLoad();
  void prepareButtonPressed();
  void cancelButtonPressed();

  // The status table.
  std::vector<Row> rows() const;
  std::uint32_t encryptedFilesFound() const;
  std::uint32_t keysCached() const;
  std::size_t errorCount() const;
  bool isClosed() const;
  // Finished (fetching complete, cancelled or closed).
  bool isIdle() const;

  // KeyCacherForOfflineAccessDelegate (any thread; forwarded to the main thread).
  void setItemsAndUpdate(const nlohmann::json& items) override;
  void scanComplete() override;
  void fetchingKeysComplete() override;
  void cancelComplete() override;
  void closeComplete() override;

 private:
  // Shared with every posted update, so an update that runs after the controller is gone
  // finds it closed instead of touching freed memory.
  class Lifeline;

  void resetCounters();
  void fetchingKeysCompleteOnMain();
  // Runs `update` on the main thread (or here without a dispatcher) while the controller lives.
  void onMain(std::function<void()> update);

  Services services_;
  PrepareForOfflineWindowView* view_;
  std::shared_ptr<Lifeline> lifeline_;
  // Shared with a background cancel(), which may still run when the controller is gone.
  std::shared_ptr<KeyCacherForOfflineAccess> cacher_;
  std::vector<std::string> roots_;
  std::string cancelTitle_ = kCancelTitle;

  mutable std::mutex mutex_;  // the counters are set from fetch threads' snapshots
  std::uint32_t found_ = 0;
  std::uint32_t cached_ = 0;
  nlohmann::json errors_ = nlohmann::json::array();
  bool closed_ = false;
  bool idle_ = true;
};

}  // namespace qx
