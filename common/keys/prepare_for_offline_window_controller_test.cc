// Lifetimes of the offline-preparation window and its cacher: work posted to the main loop, a
// background cancel and delegate calls in flight must never reach a freed object.
#include "common/keys/prepare_for_offline_window_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/test_signal.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

class NullView : public PrepareForOfflineWindowView {
 public:
  void setStatusText(const std::string&) override {}
  void setPrepareButton(const std::string&, bool) override {}
  void setCancelButton(const std::string&, bool) override {}
  void setProgress(bool, bool, double, double) override {}
  void reloadTable() override {}
  void closeWindow() override { closed = true; }
  bool closed = false;
};

KeyCacherForOfflineAccess::Services nothingCached() {
  KeyCacherForOfflineAccess::Services c;
  c.cachedFingerprints = [] { return std::set<std::string>{}; };
  c.cacheKey = [](const QuelvixFileParser&) -> std::optional<Error> { return std::nullopt; };
  return c;
}

PrepareForOfflineWindowController::Services servicesOver(const std::string& root, RunLoop main) {
  PrepareForOfflineWindowController::Services s;
  s.roots = [root] { return std::vector<std::string>{root}; };
  s.onMain = [main](std::function<void()> work) { main.post(std::move(work)); };
  s.isSignedIn = [] { return true; };
  s.makeCacher = [] { return std::make_unique<KeyCacherForOfflineAccess>(nothingCached()); };
  return s;
}

// Updates still queued on the main loop when the controller goes (its own close among them)
// find it gone.
TEST(PrepareForOfflineLifetimeTest, QueuedUpdatesAfterDestructionDoNothing) {
  testing::TempDir dir;
  RunLoop main = RunLoop::current();
  NullView view;
  auto controller = std::make_unique<PrepareForOfflineWindowController>(servicesOver(dir.path(), main), &view);
  controller->windowDidLoad();
  ASSERT_TRUE(main.runUntil([&] { return controller->isIdle(); }, 20s));
  controller.reset();
  main.runPending();
  EXPECT_FALSE(view.closed) << "no update ran for the destroyed controller";
}

// The cancel button hands the cacher to a background thread that may run after the window
// is gone.
TEST(PrepareForOfflineLifetimeTest, BackgroundCancelOutlivesTheController) {
  testing::TempDir dir;
  RunLoop main = RunLoop::current();
  NullView view;
  std::function<void()> background;
  auto s = servicesOver(dir.path(), main);
  s.inBackground = [&](std::function<void()> work) { background = std::move(work); };
  auto controller = std::make_unique<PrepareForOfflineWindowController>(s, &view);
  controller->windowDidLoad();
  controller->cancelButtonPressed();
  ASSERT_TRUE(background);
  controller.reset();
  std::thread([work = std::move(background)] { work(); }).join();
  main.runPending();
  EXPECT_FALSE(view.closed);
}

// A delegate call in flight on a fetch thread when close() is called ends before closeComplete,
// so the delegate may be freed as soon as close() returns.
TEST(PrepareForOfflineLifetimeTest, CloseWaitsForDelegateCallsInFlight) {
  testing::TempDir dir;
  {
    testing::writeFile(dir.file("a.plain"), testing::patternBytes(100, 7));
    testing::RecordingKeyStore store;
    const auto user = testing::testUser();
    QuelvixFileWriterV2 writer(user, &store);
    ASSERT_TRUE(writer.encrypt(dir.file("a.plain"), dir.file("a.quelvix"), true));
    std::filesystem::remove(dir.file("a.plain"));
  }
  struct SlowDelegate : KeyCacherForOfflineAccessDelegate {
    void setItemsAndUpdate(const nlohmann::json&) override {
      entered.notify();
      std::unique_lock<std::mutex> lock(mutex);
      // Gives an early closeComplete the chance to arrive while this call is still running.
      cv.wait_for(lock, 500ms, [&] { return closed; });
      closedDuringCall = closed;
    }
    void scanComplete() override {}
    void fetchingKeysComplete() override {}
    void cancelComplete() override {}
    void closeComplete() override {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      cv.notify_all();
    }
    TestSignal entered;
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false, closedDuringCall = false;
  } delegate;
  KeyCacherForOfflineAccess cacher(nothingCached());
  cacher.setCacherDelegate(&delegate);
  cacher.scan(dir.path());
  ASSERT_TRUE(delegate.entered.waitFor(1));
  cacher.close();
  EXPECT_FALSE(delegate.closedDuringCall);
  EXPECT_TRUE(delegate.closed);
  cacher.waitUntilFinished();
}

}  // namespace
}  // namespace qx
