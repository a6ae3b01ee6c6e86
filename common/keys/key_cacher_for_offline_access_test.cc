// The offline key-caching scan over a folder of containers, with the key fetch stood in for.
#include "common/keys/key_cacher_for_offline_access.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/prepare_for_offline_window_controller.h"
#include "common/keys/qx_key_manager.h"

namespace qx {
namespace {

// Writes containers of the test user; returns the fingerprint.
std::string writeContainer(const std::string& path) {
  // The names include subfolders such as "sub/deeper/" and ".hidden/", so the parent folder must
  // exist before anything is written there.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Distinct content: equal plain files would share a fingerprint.
  testing::writeFile(path + ".plain",
                     testing::patternBytes(100, static_cast<std::uint32_t>(std::hash<std::string>{}(path))));
  // The store records the fingerprint the writer uses, and that fingerprint is returned so Tree
  // can mark the container as already cached.
  testing::RecordingKeyStore store;
  const auto user = testing::testUser();
  QuelvixFileWriterV2 writer(user, &store);
  EXPECT_TRUE(writer.encrypt(path + ".plain", path, true));
  // Without this, the ".plain" source would stay in the scanned tree next to its container.
  std::filesystem::remove(path + ".plain");
  return store.fingerprint;
}

// Collects every delegate call. Reports can come from the scan thread and from fetch threads, so
// both vectors are written under the mutex.
class Recorder : public KeyCacherForOfflineAccessDelegate {
 public:
  void setItemsAndUpdate(const nlohmann::json& items) override {
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(items);
  }
  void scanComplete() override { note("scan"); }
  void fetchingKeysComplete() override { note("fetched"); }
  void cancelComplete() override { note("cancelled"); }
  void closeComplete() override { note("closed"); }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  std::mutex mutex;
  std::vector<nlohmann::json> updates;
  std::vector<std::string> calls;
};

// The test expects encryptedFilesFound to be 5: the three cached containers plus the two fresh
// ones. The hidden-folder container, the dot-file, broken.quelvix and plain.txt are not counted.
struct Tree {
  testing::TempDir dir;
  std::set<std::string> cached;
  std::vector<std::string> fresh;

  // 3 containers whose keys are cached, 2 new ones (one in a subfolder, one with an upper-case
  // extension), and what the scan must pass over.
  Tree() {
    for (const char* name : {"a.txt.quelvix", "sub/b.doc.quelvix", "sub/deeper/c.quelvix"}) {
      // These fingerprints come back from cachedFingerprints, so the scan must not fetch keys for
      // these three containers.
      cached.insert(writeContainer(dir.file(name)));
    }
    for (const char* name : {"d.txt.quelvix", "sub/E.PDF.QUELVIX"}) fresh.push_back(dir.file(name));
    // The fingerprints of these two are not kept, so only these two are expected to reach
    // cacheKey.
    for (const auto& path : fresh) writeContainer(path);
    // These are valid containers, yet the expected counts show that the scan skips dot-named
    // folders and files.
    writeContainer(dir.file(".hidden/f.quelvix"));
    writeContainer(dir.file("sub/.g.quelvix"));
    // Ten bytes with the container extension. In the first case errors is 0, so this file produces
    // neither a count nor an error.
    testing::writeFile(dir.file("broken.quelvix"), Bytes(10, 1));
    testing::writeFile(dir.file("plain.txt"), Bytes(10, 2));
  }
};

TEST(KeyCacherForOfflineAccessTest, FetchesOnlyTheKeysNotCachedAndCountsAll) {
  struct Case {
    const char* name;
    bool failOne;
    unsigned keysCached;
    std::size_t errors;
  };
  // keysCached counts cached keys plus successful fetches: 3 + 2 = 5 in the first case, and 3 + 1
  // = 4 when the fetch for d fails.
  for (const Case& k : {Case{"all fetched", false, 5, 0}, Case{"one fetch fails", true, 4, 1}}) {
    SCOPED_TRACE(k.name);
    Tree tree;
    std::mutex mutex;
    std::vector<std::string> fetched;
    KeyCacherForOfflineAccess::Services s;
    s.cachedFingerprints = [&] { return tree.cached; };
    // Maps the absolute path to "/Quelvix" plus its part below the temp folder, e.g.
    // <tmp>/sub/E.PDF.QUELVIX becomes "/Quelvix/sub/E.PDF.QUELVIX". Both fetched and the error
    // paths use this form.
    s.reportedPath = [&](const std::string& path) { return "/Quelvix" + path.substr(tree.dir.path().size()); };
    // Fetches can run on several threads at once, hence the lock around fetched.
    s.cacheKey = [&](const QuelvixFileParser& parser) -> std::optional<Error> {
      std::lock_guard<std::mutex> lock(mutex);
      fetched.push_back(parser.reportedFilePath());
      if (k.failOne && parser.reportedFilePath() == "/Quelvix/d.txt.quelvix") {
        // The test expects the second argument (404) to be the code that appears in the snapshot's
        // error entry.
        return Error::make("{\"errors\":[{\"code\":16}]}", 404);
      }
      return std::nullopt;
    };
    KeyCacherForOfflineAccess cacher(s);
    Recorder recorder;
    cacher.setCacherDelegate(&recorder);
    // scan returns before the work is done; waitUntilFinished blocks until the scan and every
    // fetch have ended.
    cacher.scan(tree.dir.path());
    cacher.waitUntilFinished();

    // The order across fetch threads is not fixed, so the list is sorted before it is compared.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/Quelvix/d.txt.quelvix", "/Quelvix/sub/E.PDF.QUELVIX"}));
    const auto result = cacher.snapshot();
    EXPECT_EQ(result["encryptedFilesFound"], 5);
    EXPECT_EQ(result["keysCached"], k.keysCached);
    ASSERT_EQ(result["errors"].size(), k.errors);
    if (k.errors) {
      EXPECT_EQ(result["errors"][0]["path"], "/Quelvix/d.txt.quelvix");
      EXPECT_EQ(result["errors"][0]["error"]["code"], 404);
    }
    // A completed run reports only scan and fetched, in that order, with no cancel or close.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"scan", "fetched"}));
    // Cached containers are reported too, so there are five reports, not two.
    EXPECT_EQ(recorder.updates.size(), 5u) << "one report per container";
  }
}

TEST(KeyCacherForOfflineAccessTest, CancelWaitsForRunningFetchesAndDropsWaitingOnes) {
  testing::TempDir dir;
  // None of the fourteen fingerprints is cached, so every container needs a fetch.
  for (int i = 0; i < 14; ++i) writeContainer(dir.file("f" + std::to_string(i) + ".quelvix"));
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, fetched = 0;
  bool release = false;
  KeyCacherForOfflineAccess::Services s;
  s.cachedFingerprints = [] { return std::set<std::string>{}; };
  s.cacheKey = [&](const QuelvixFileParser&) -> std::optional<Error> {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    changed.notify_all();
    // Each fetch blocks here until release, so that cancel() runs while fetches are still in
    // progress.
    changed.wait(lock, [&] { return release; });
    ++fetched;
    return std::nullopt;
  };
  KeyCacherForOfflineAccess cacher(s);
  Recorder recorder;
  cacher.setCacherDelegate(&recorder);
  cacher.scan(dir.path());
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Ten fetches are expected to start while the other four wait. The timeout makes a hang fail
    // instead of blocking the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 10; }));
  }
  // cancel() blocks until the running fetches end, so it runs on its own thread while this thread
  // later lets them go.
  std::thread canceller([&] { cacher.cancel(); });
  // cancel() must wait for the ten running fetches.
  while (!cacher.isCancelled()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  canceller.join();
  cacher.waitUntilFinished();
  // Only the ten running fetches complete; the four waiting ones are dropped by the cancel.
  EXPECT_EQ(fetched, 10);
  EXPECT_EQ(cacher.snapshot()["keysCached"], 10);
  // The lock is taken before calls is read.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // The scan thread and cancel() both end once the running fetches are done, in either order.
  std::sort(recorder.calls.begin(), recorder.calls.end());
  // A cancelled run still reports scan and fetched, and no close.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"cancelled", "fetched", "scan"}));
}

// The window's texts, buttons and table, drawn by a recording view.
class RecordingView : public PrepareForOfflineWindowView {
 public:
  // Each view call sets its field and appends the value to history. Disabled buttons get " (off)"
  // after their title.
  void setStatusText(const std::string& text) override { set(status, text); }
  void setPrepareButton(const std::string& title, bool enabled) override { set(prepare, title + (enabled ? "" : " (off)")); }
  void setCancelButton(const std::string& title, bool enabled) override { set(cancel, title + (enabled ? "" : " (off)")); }
  void setProgress(bool indeterminate, bool, double maximum, double value) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Determinate progress is shown as "value/maximum", e.g. "5/5".
    progress = indeterminate ? "indeterminate" : std::to_string(int(value)) + "/" + std::to_string(int(maximum));
  }
  void reloadTable() override {}
  void closeWindow() override { set(window, "closed"); }
  void set(std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    field = value;
    history.push_back(value);
  }
  std::mutex mutex;
  std::string status, prepare, cancel, progress, window;
  std::vector<std::string> history;
};

TEST(PrepareForOfflineWindowControllerTest, ScanReportsAndTable) {
  Tree tree;
  RecordingView view;
  PrepareForOfflineWindowController::Services s;
  s.roots = [&] { return std::vector<std::string>{tree.dir.path()}; };
  s.errorMessage = [](const nlohmann::json& e) { return "refused [" + std::to_string(e["code"].get<int>()) + "]"; };
  s.makeCacher = [&] {
    KeyCacherForOfflineAccess::Services c;
    c.cachedFingerprints = [&] { return tree.cached; };
    c.cacheKey = [](const QuelvixFileParser& p) -> std::optional<Error> {
      // Only E.PDF.QUELVIX fails, with 403; d's fetch succeeds.
      if (p.filePath().find("E.PDF") != std::string::npos) return Error::make("x", 403);
      return std::nullopt;
    };
    return std::make_unique<KeyCacherForOfflineAccess>(c);
  };
  // There is no onMain service, so the view is updated directly on whichever thread reports.
  PrepareForOfflineWindowController controller(s, &view);
  controller.windowDidLoad();
  // history[0] is the empty status text from windowDidLoad, and history[1] is
  // setPrepareButton(kEnablingTitle, true). The button is enabled, so there is no " (off)".
  EXPECT_EQ(view.history[1], "Enabling...") << "prepare button before the scan";
  EXPECT_NE(std::find(view.history.begin(), view.history.end(), "Scanning for encrypted files in your Dropbox folder..."),
            view.history.end());
  // Without a main-thread dispatcher the reports arrive directly; wait for the last one.
  for (int i = 0; i < 3000 && !controller.isIdle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(controller.isIdle());
  std::lock_guard<std::mutex> lock(view.mutex);
  EXPECT_EQ(view.status, "Some files on your Dropbox folder may be unavailable offline");
  EXPECT_EQ(view.prepare, "Try Again");
  EXPECT_EQ(view.cancel, "Close");
  // The final update sets a full bar, found/found, even though one fetch failed.
  EXPECT_EQ(view.progress, "5/5");
  const auto rows = controller.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].key, "Encrypted files");
  EXPECT_EQ(rows[0].value, "5");
  EXPECT_EQ(rows[1].key, "Files available offline");
  // The three cached keys plus the fetch for d; E failed.
  EXPECT_EQ(rows[1].value, "4");
  EXPECT_EQ(rows[2].key, "");
  EXPECT_EQ(rows[3].key, "Files unavailable offline (1):");
  EXPECT_TRUE(rows[3].red);
  // No reportedPath is set here, so the error path is absolute, and rows() removes the root
  // prefix.
  EXPECT_EQ(rows[4].key, "E.PDF.QUELVIX     [/sub/E.PDF.QUELVIX]");
  EXPECT_EQ(rows[4].value, "refused [403]");
}

// With an empty root list, no cacher is ever created.
TEST(PrepareForOfflineWindowControllerTest, WithoutAFolderTheWindowClosesAtOnce) {
  RecordingView view;
  PrepareForOfflineWindowController::Services s;
  s.roots = [] { return std::vector<std::string>{}; };
  PrepareForOfflineWindowController controller(s, &view);
  controller.windowDidLoad();
  EXPECT_EQ(view.window, "closed");
  EXPECT_TRUE(controller.isClosed());
}

}  // namespace
}  // namespace qx
