/*
 * Drives the offline-preparation window. windowDidLoad reads the roots, creates the cacher,
 * registers itself as its delegate and starts the first scan through prepareButtonPressed. Cacher
 * reports can arrive on any thread: each handler copies counts under mutex_ and posts the view
 * work through onMain, which wraps it in the shared Lifeline so that anything running after the
 * destructor does nothing. fetchingKeysCompleteOnMain takes the final counts from the cacher's
 * snapshot and sets idle_. The cancel button first cancels the cacher and turns into Close;
 * pressing Close then closes the cacher, and closeComplete closes the window.
 */
#include "common/keys/prepare_for_offline_window_controller.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

namespace qx {

class PrepareForOfflineWindowController::Lifeline {
 public:
  // Runs `work` unless the controller is gone; the controller's destructor waits for it.
  void run(const std::function<void()>& work) {
    // The iterator points at this call's own entry. Nested runs on one thread insert the same id,
    // and erasing by iterator removes only this one.
    std::multiset<std::thread::id>::iterator entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // After end(), work is dropped without running.
      if (!alive_) return;
      entry = running_.insert(std::this_thread::get_id());
    }
    // The work runs outside the lock, so other threads can start their own runs meanwhile.
    work();
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(entry);
    idle_.notify_all();
  }

  void end() {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    alive_ = false;
    // Waits until every remaining entry belongs to the calling thread. Waiting on its own outer
    // run would never finish. E.g. running_ {T1, main} with self main waits for T1 only.
    idle_.wait(lock, [&] { return running_.size() == running_.count(self); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool alive_ = true;
  std::multiset<std::thread::id> running_;
};

PrepareForOfflineWindowController::PrepareForOfflineWindowController(Services services,
                                                                     PrepareForOfflineWindowView* view)
    : services_(std::move(services)), view_(view), lifeline_(std::make_shared<Lifeline>()) {}

PrepareForOfflineWindowController::~PrepareForOfflineWindowController() {
  // The lifeline ends before the cacher is closed, so no update can start while the cacher shuts
  // down.
  lifeline_->end();
  if (cacher_) {
    cacher_->close();  // no delegate call is in flight once it returns
    cacher_.reset();   // waits for the scan unless a background cancel still holds it
  }
}

void PrepareForOfflineWindowController::onMain(std::function<void()> update) {
  // The lambda holds the lifeline by shared_ptr, not the controller, so a queued update can still
  // check whether the controller is alive.
  auto run = [lifeline = lifeline_, update = std::move(update)] { lifeline->run(update); };
  // Without a dispatcher, the update runs at once on the calling thread, which may be a scan or
  // fetch thread.
  services_.onMain ? services_.onMain(std::move(run)) : run();
}

void PrepareForOfflineWindowController::resetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  found_ = 0;
  cached_ = 0;
  errors_ = nlohmann::json::array();
}

void PrepareForOfflineWindowController::windowDidLoad() {
  view_->centreWindow();
  view_->setStatusText("");
  resetCounters();
  // A missing roots service counts as no roots, and the window closes.
  roots_ = services_.roots ? services_.roots() : std::vector<std::string>{};
  if (roots_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    view_->closeWindow();
    return;
  }
  // The unique_ptr from makeCacher becomes shared so that a background cancel can keep the cacher
  // alive.
  cacher_ = services_.makeCacher ? std::shared_ptr<KeyCacherForOfflineAccess>(services_.makeCacher())
                                 : std::make_shared<KeyCacherForOfflineAccess>();
  cacher_->setCacherDelegate(this);
  view_->setPrepareButton(kEnablingTitle, true);
  prepareButtonPressed();
}

void PrepareForOfflineWindowController::prepareButtonPressed() {
  // There is no cacher when the window closed at once for lack of roots.
  if (!cacher_) return;
  resetCounters();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // idle_ stays false until fetchingKeysCompleteOnMain or closeComplete sets it.
    idle_ = false;
  }
  view_->reloadTable();
  cancelTitle_ = kCancelTitle;
  view_->setCancelButton(kCancelTitle, true);
  view_->setPrepareButton(kEnablingTitle, false);
  view_->setProgress(true, true, 0, 0);
  view_->setStatusText(kScanningText);
  cacher_->scanMultiplePaths(roots_);
}

void PrepareForOfflineWindowController::cancelButtonPressed() {
  // Only the first press cancels. After that, cancelTitle_ is Close, so a later press, or any
  // press after completion, closes.
  if (cancelTitle_ == kCancelTitle && cacher_) {
    cancelTitle_ = kCloseTitle;
    view_->setCancelButton(kCloseTitle, false);
    view_->setProgress(true, true, 0, 0);
    view_->setStatusText(kCancellingText);
    // The lambda takes cacher_ by value, so the cancel can finish after the controller is gone.
    auto run = [cacher = cacher_] { cacher->cancel(); };
    if (services_.inBackground) {
      services_.inBackground(run);
    } else {
      run();
    }
    return;
  }
  // With no cacher, closeComplete posts the window close itself.
  onMain([this] {
    if (cacher_) {
      cacher_->close();
    } else {
      closeComplete();
    }
  });
}

void PrepareForOfflineWindowController::setItemsAndUpdate(const nlohmann::json& items) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Missing keys give 0 or an empty array.
    found_ = items.value("encryptedFilesFound", 0u);
    cached_ = items.value("keysCached", 0u);
    errors_ = items.value("errors", nlohmann::json::array());
  }
  auto update = [this] {
    std::uint32_t found, cached;
    std::size_t errors;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found = found_;
      cached = cached_;
      errors = errors_.size();
    }
    // The bar counts finished containers, e.g. 3 keys cached and 1 error out of 5 found shows 4/5.
    view_->setProgress(false, true, found, static_cast<double>(cached + errors));
    view_->reloadTable();
  };
  onMain(std::move(update));
}

void PrepareForOfflineWindowController::scanComplete() {
  auto update = [this] {
    std::uint32_t found, cached;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found = found_;
      cached = cached_;
    }
    // The cacher's own count, which is final now; fetch reports may still be on their way.
    if (cacher_) {
      auto snapshot = cacher_->snapshot();
      found = snapshot.value("encryptedFilesFound", found);
    }
    // Here the value is cached keys only; errors are not added.
    view_->setProgress(false, true, found, cached);
    view_->setStatusText(kDownloadingText);
  };
  onMain(std::move(update));
}

void PrepareForOfflineWindowController::fetchingKeysComplete() {
  auto update = [this] { fetchingKeysCompleteOnMain(); };
  onMain(std::move(update));
}

void PrepareForOfflineWindowController::fetchingKeysCompleteOnMain() {
  if (cacher_) {
    // The final counts, whatever order the fetch reports arrived in.
    auto snapshot = cacher_->snapshot();
    std::lock_guard<std::mutex> lock(mutex_);
    found_ = snapshot.value("encryptedFilesFound", 0u);
    cached_ = snapshot.value("keysCached", 0u);
    errors_ = snapshot.value("errors", nlohmann::json::array());
  }
  bool hadErrors;
  std::uint32_t found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hadErrors = !errors_.empty();
    found = found_;
    // Setting idle_ is what isIdle() reports as finished.
    idle_ = true;
  }
  view_->setStatusText(hadErrors ? kSomeUnavailableText : kAllAvailableText);
  view_->setPrepareButton(hadErrors ? kTryAgainTitle : kScanAgainTitle, true);
  view_->setProgress(false, false, found, found);
  cancelTitle_ = kCloseTitle;
  view_->setCancelButton(kCloseTitle, true);
  view_->reloadTable();
}

void PrepareForOfflineWindowController::cancelComplete() {
  auto update = [this] {
    fetchingKeysCompleteOnMain();
    // After a cancel, a signed-out user's cacher is closed, which leads to closeComplete closing
    // the window. Without an isSignedIn service, the window stays open.
    if (services_.isSignedIn && !services_.isSignedIn() && cacher_) cacher_->close();
  };
  onMain(std::move(update));
}

void PrepareForOfflineWindowController::closeComplete() {
  auto update = [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      idle_ = true;
    }
    view_->closeWindow();
  };
  onMain(std::move(update));
}

std::vector<PrepareForOfflineWindowController::Row> PrepareForOfflineWindowController::rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Row> rows = {{"Encrypted files", std::to_string(found_)},
                           {"Files available offline", std::to_string(cached_)}};
  if (errors_.empty()) return rows;
  char header[96];
  // The count is cast to long to match %ld.
  std::snprintf(header, sizeof header, "Files unavailable offline (%ld):", static_cast<long>(errors_.size()));
  rows.push_back({"", ""});
  rows.push_back({header, "", true});
  for (const auto& e : errors_) {
    const std::string path = e.value("path", "");
    const std::string name = std::filesystem::path(path).filename().string();
    // The path below the scanned root it was found in.
    std::string below = path;
    for (const auto& root : roots_) {
      // This is a prefix test, and the first matching root wins. E.g. root "/r" and path
      // "/r/sub/E.PDF.QUELVIX" give "/sub/E.PDF.QUELVIX". With no match, the full path is kept.
      if (path.rfind(root, 0) == 0) {
        below = path.substr(root.size());
        break;
      }
    }
    const nlohmann::json error = e.value("error", nlohmann::json::object());
    // Without errorMessage, the raw error JSON is shown.
    const std::string message = services_.errorMessage ? services_.errorMessage(error) : error.dump();
    rows.push_back({name + "     [" + below + "]", message});
  }
  return rows;
}

std::uint32_t PrepareForOfflineWindowController::encryptedFilesFound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return found_;
}

std::uint32_t PrepareForOfflineWindowController::keysCached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_;
}

std::size_t PrepareForOfflineWindowController::errorCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_.size();
}

bool PrepareForOfflineWindowController::isClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool PrepareForOfflineWindowController::isIdle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

}  // namespace qx
