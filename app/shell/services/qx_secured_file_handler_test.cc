// The decryption machinery without a server: keys come from the local key cache.
#include "app/shell/services/qx_secured_file_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/shell/services/decrypt_service.h"
#include "app/shell/services/recording_secured_file_handler_ui.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/temp_cache_home.h"

namespace qx {
namespace {

using testing::LogCapture;
using testing::RecordingSecuredFileHandlerUi;
using testing::TempDir;

// Background key-use reports go to an address where nothing listens.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // dir_ lives as long as the environment, so the file stays in place for every test.
    const std::string path = dir_.file("deployment.json");
    std::ofstream(path) << R"({"web_host":"http://127.0.0.1:9","api_host":"http://127.0.0.1:9/api",)"
                        << R"("probe_host":"127.0.0.1:9","consumer_key":"k","consumer_secret":"s"})";
    setenv("QUELVIX_DEPLOYMENT", path.c_str(), 1);
  }

 private:
  TempDir dir_;
};
// Registered during static initialisation, so SetUp runs before any test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(FileNameWithFixedExtensionTest, OnlyAConflictMarkerBehindTheExtensionMoves) {
  // The first two cases move a conflict marker in front of the last extension; the rest show names
  // that come back unchanged, including a numbered copy, a dash suffix, a hidden name and the
  // empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.pdf (conflicted copy 2014-01-01)", "a (conflicted copy 2014-01-01).pdf"},
      {"report.final.docx (Ann's conflicted copy 2020-12-31)", "report.final (Ann's conflicted copy 2020-12-31).docx"},
      {"a.pdf", "a.pdf"},
      {"a.tar.gz", "a.tar.gz"},
      {"notes.txt-1", "notes.txt-1"},
      {"photo.jpg (1)", "photo.jpg (1)"},
      {"archive.v1-final", "archive.v1-final"},
      {".hidden (conflicted copy 2014-01-01)", ".hidden (conflicted copy 2014-01-01)"},
      {"no extension", "no extension"},
      {"", ""},
  };
  for (const auto& [name, fixed] : cases) {
    // The input name is printed when a case fails.
    EXPECT_EQ(QXSecuredFileHandler::getFileNameWithFixedExtension(name), fixed) << name;
  }
}

TEST(KeyErrorAlertTest, ServerErrorsThatAreNotJsonAreHandled) {
  const nlohmann::json alertView = {{"title", "T"}, {"message", "M"}, {"buttons", {"Dismiss"}}};
  const nlohmann::json owner = {{"quelvix_user", "owner@example.com"}};
  struct Case {
    nlohmann::json originalError;
    std::string message;
  };
  // Valid JSON, but nested far beyond what outside text may: refused whole, so its code is not read.
  const std::string deep = "{\"errors\":[{\"code\":15}],\"x\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // The owner line appears only for the two 403 cases whose body parses to an errors array with
  // code 15, given as a number or as a string. Non-JSON bodies, bodies that are refused, empty or
  // object-shaped errors, arrays and non-string domains keep just the name.
  const std::vector<Case> cases = {
      {{{"domain", "<html>Bad gateway</html>"}, {"code", 502}}, "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", deep}, {"code", 403}}, "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", "{\"errors\":[]}"}, {"code", 400}}, "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", "{\"errors\":{\"code\":15}}"}, {"code", 400}}, "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", "[1,2]"}, {"code", 400}}, "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", 42}, {"code", "x"}}, "M\n\nName:\ta.txt.quelvix"},
      {"not an object", "M\n\nName:\ta.txt.quelvix"},
      {{{"domain", "{\"errors\":[{\"code\":15}]}"}, {"code", 403}},
       "M\n\nName:\ta.txt.quelvix\nOwner:\towner@example.com"},
      {{{"domain", "{\"errors\":[{\"code\":\"15\"}]}"}, {"code", 403}},
       "M\n\nName:\ta.txt.quelvix\nOwner:\towner@example.com"},
  };
  for (const auto& c : cases) {
    const nlohmann::json userInfo = {
        {"AlertView", alertView}, {"OriginalError", c.originalError}, {"DisplayErrorToUser", true}};
    auto alert = QXSecureFileDecryptionRequest::alertForKeyError(userInfo, "a.txt.quelvix", owner);
    ASSERT_TRUE(alert) << c.originalError.dump();
    EXPECT_EQ((*alert)["message"], c.message) << c.originalError.dump();
  }
  // Nothing to show: no alert, no throw.
  for (const auto& userInfo : std::vector<nlohmann::json>{
           nullptr, nlohmann::json::object(), {{"DisplayErrorToUser", false}, {"AlertView", alertView}},
           {{"DisplayErrorToUser", "yes"}, {"AlertView", alertView}}, {{"DisplayErrorToUser", true}, {"AlertView", 3}}}) {
    // There is no alert when userInfo is null or empty, when DisplayErrorToUser is false or not a
    // boolean, or when AlertView is not an object.
    EXPECT_FALSE(QXSecureFileDecryptionRequest::alertForKeyError(userInfo, "a", std::nullopt)) << userInfo.dump();
  }
}

class SecuredFileHandlerTest : public ::testing::Test {
 protected:
  SecuredFileHandlerTest() {
    // The user's key cache is set up first, so the keys of containers made by makeContainer are
    // found locally.
    EXPECT_TRUE(cache_->initCacheForUser("u@example.com", "pw", &keeper_));
    ui_.secureFolder = dir_.file("Dropbox/Quelvix");
    std::filesystem::create_directories(dir_.file("Dropbox/Docs"));
  }
  ~SecuredFileHandlerTest() override {
    // The service is released before the handler it was built on. Both are gone before the test
    // waits for the key manager to become idle, which happens before the key manager and the cache
    // are destroyed.
    service_.reset();
    handler_.reset();
    keys_->waitUntilIdle();
  }

  QXKeyManager::Services services() {
    // With no lock, no access reporting, a fixed token and the local cache, a key lookup never
    // needs a server.
    auto s = QXKeyManager::Services::standard();
    s.isLocked = [](int) { return false; };
    s.registerAccess = [](int) {};
    s.keyCache = [this] { return cache_; };
    s.token = []() -> std::optional<QuelvixToken> { return QuelvixToken("t", "s"); };
    s.logOfflineEvent = [](const std::string&) {};
    return s;
  }

  // A container of `plain` at `path` whose key is in the cache.
  void makeContainer(const std::string& path, const Bytes& plain) {
    const std::string source = dir_.file("source");
    testing::writeFile(source, plain);
    QuelvixFileWriterV2 writer(user_, cache_.get());
    ASSERT_TRUE(writer.encrypt(source, path, true));
  }
  // Flips a payload byte so the MAC cannot verify.
  static void corrupt(const std::string& path) {
    QuelvixFileParser parser;
    ASSERT_TRUE(parser.initFromQuelvixFile(path));
    // The midpoint between the payload start and the end of the file lies inside the encrypted
    // payload.
    const auto offset = (parser.payloadOffset() + parser.fullFileSize()) / 2;
    parser.closeFile();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  }
  // A file that begins with the given header version and some bytes after it.
  static void makeHeader(const std::string& path, std::uint32_t version) {
    // The version is written big-endian into the first four bytes and followed by 200 pattern
    // bytes.
    Bytes bytes = {static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                   static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    const auto rest = testing::patternBytes(200, version);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    testing::writeFile(path, bytes);
  }

  QXSecuredFileHandler& handler() {
    if (!handler_) {
      QXSecuredFileHandler::Options options;
      // Alerts and close timers go to the test thread's loop, so they run only while a test runs
      // that loop.
      options.uiLoop = RunLoop::current();
      options.localFileCacheFolder = cacheFolder();
      options.applicationSupportFolder = dir_.file("support");
      handler_ = std::make_unique<QXSecuredFileHandler>(ui_, *keys_, options);
    }
    return *handler_;
  }
  DecryptService& service() {
    if (!service_) service_ = std::make_unique<DecryptService>(handler(), ui_);
    return *service_;
  }
  std::string cacheFolder() const { return dir_.file("cache/Quelvix Temporary Files"); }

  // Runs the UI loop until an alert with `title` arrived.
  std::optional<nlohmann::json> waitForAlert(const std::string& title) {
    // Gives up after 30 seconds, and the caller then sees nullopt.
    RunLoop::current().runUntil([&] { return !ui_.alertsTitled(title).empty(); }, std::chrono::seconds(30));
    auto alerts = ui_.alertsTitled(title);
    if (alerts.empty()) return std::nullopt;
    return alerts.back();
  }

  TempCacheHome home_;
  TempDir dir_;
  FakeKeyCacheDelegate keeper_;
  std::shared_ptr<QXFileKeyDatabase> cache_ = std::make_shared<QXFileKeyDatabase>();
  StaticUserKeyMaterial user_ = testing::testUser();
  std::unique_ptr<QXKeyManager> keys_ = std::make_unique<QXKeyManager>(services());
  RecordingSecuredFileHandlerUi ui_;
  std::unique_ptr<QXSecuredFileHandler> handler_;
  std::unique_ptr<DecryptService> service_;
};

TEST_F(SecuredFileHandlerTest, EachTypeProducesItsPlainFile) {
  const auto plain = testing::patternBytes(3000, 3);
  const std::string docs = dir_.file("Dropbox/Docs");

  // In place, beside a file of the same name: a free name, the existing file untouched.
  makeContainer(docs + "/a.txt.quelvix", plain);
  // An unrelated a.txt takes the name that in-place decryption would use.
  testing::writeFile(docs + "/a.txt", testing::patternBytes(10, 9));
  ASSERT_TRUE(handler().decryptSecuredFile(docs + "/a.txt.quelvix", 0, nlohmann::json::object(), true));
  auto entries = std::vector<std::string>();
  for (auto& e : std::filesystem::directory_iterator(docs)) entries.push_back(e.path().filename().string());
  // Two entries remain: the untouched a.txt and the plain copy under a conflict name. The
  // container itself has been deleted.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(testing::readFile(docs + "/a.txt"), testing::patternBytes(10, 9));
  const std::string other = entries[0] == "a.txt" ? entries[1] : entries[0];
  EXPECT_NE(other.find("conflicted copy"), std::string::npos) << other;
  EXPECT_EQ(testing::readFile(docs + "/" + other), plain);

  // Into the cache: the container's folder below the cache folder, private modes.
  makeContainer(docs + "/b.pdf (conflicted copy 2014-01-01).quelvix", plain);
  ::chmod((docs + "/b.pdf (conflicted copy 2014-01-01).quelvix").c_str(), 0755);
  ASSERT_TRUE(handler().decryptSecuredFile(docs + "/b.pdf (conflicted copy 2014-01-01).quelvix", 1,
                                           nlohmann::json::object(), true));
  // The cache path repeats the container's full folder and fixes the misplaced conflict marker in
  // the name.
  const std::string copy = cacheFolder() + docs + "/b (conflicted copy 2014-01-01).pdf";
  EXPECT_EQ(testing::readFile(copy), plain);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Each folder from the copy up to the cache folder itself must be 0700.
  for (auto folder = std::filesystem::path(copy).parent_path(); folder.string().size() >= cacheFolder().size();
       folder = folder.parent_path()) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Decrypting into the cache keeps the container.
  EXPECT_TRUE(std::filesystem::exists(docs + "/b.pdf (conflicted copy 2014-01-01).quelvix"));
  ASSERT_EQ(ui_.registered.size(), 1u);
  EXPECT_EQ(ui_.registered[0].first, copy);
  EXPECT_EQ(ui_.opened, std::vector<std::string>{copy});

  // Into a given file.
  makeContainer(docs + "/c.txt.quelvix", plain);
  // An empty working copy must exist beforehand; showAlerts is false, as for a sync-back request.
  testing::writeFile(dir_.file("work"), {});
  ASSERT_TRUE(handler().decryptSecuredFile(docs + "/c.txt.quelvix", 2,
                                           {{"decryptedFilePath", dir_.file("work")}}, false));
  EXPECT_EQ(testing::readFile(dir_.file("work")), plain);

  // A type the handler does not know.
  LogCapture log;
  // Type 3 is refused, logged, and leaves the container in place.
  EXPECT_FALSE(handler().decryptSecuredFile(docs + "/c.txt.quelvix", 3, nlohmann::json::object(), true));
  EXPECT_TRUE(log.contains("unknown type 3"));
  EXPECT_TRUE(std::filesystem::exists(docs + "/c.txt.quelvix"));
}

TEST_F(SecuredFileHandlerTest, OpeningACachedCopyAgainKeepsItsChanges) {
  const std::string container = dir_.file("Dropbox/Docs/n.txt.quelvix");
  makeContainer(container, testing::patternBytes(100, 1));
  ASSERT_TRUE(handler().decryptSecuredFile(container, 1, nlohmann::json::object(), true));
  const std::string copy = cacheFolder() + dir_.file("Dropbox/Docs/n.txt");
  testing::writeFile(copy, testing::patternBytes(50, 2));  // the user edits it

  // Changed and open: written back, then shown again as it is.
  ui_.changedCopies.insert(copy);
  ui_.openCopies.insert(copy);
  ASSERT_TRUE(handler().decryptSecuredFile(container, 1, nlohmann::json::object(), true));
  EXPECT_EQ(ui_.writtenBack.size(), 1u);
  EXPECT_EQ(testing::readFile(copy), testing::patternBytes(50, 2));
  EXPECT_EQ(ui_.opened.size(), 2u);

  // The write-back fails: the copy with the user's work is never replaced.
  ui_.openCopies.clear();
  // With the write-back failing and the copy closed, the user's edit still survives.
  ui_.writeBackSucceeds = false;
  ASSERT_TRUE(handler().decryptSecuredFile(container, 1, nlohmann::json::object(), true));
  EXPECT_EQ(testing::readFile(copy), testing::patternBytes(50, 2));

  // Neither changed nor open: decrypted afresh.
  ui_.changedCopies.clear();
  // With no changes and the copy closed, the copy is replaced by the container's content.
  ASSERT_TRUE(handler().decryptSecuredFile(container, 1, nlohmann::json::object(), true));
  EXPECT_EQ(testing::readFile(copy), testing::patternBytes(100, 1));
}

class RecordingCorruption : public SyncBackCorruptionDelegate {
 public:
  void markTargetCorrupted(const std::string& target) override { targets.push_back(target); }
  std::vector<std::string> targets;
};

TEST_F(SecuredFileHandlerTest, AFailedDecryptionLeavesNothingBehind) {
  const std::string docs = dir_.file("Dropbox/Docs");
  const std::string container = docs + "/big.bin.quelvix";
  makeContainer(container, testing::patternBytes(64 * 1024, 4));
  corrupt(container);
  RecordingCorruption corruption;
  handler().setCorruptionDelegate(&corruption);

  EXPECT_FALSE(handler().decryptSecuredFile(container, 0, nlohmann::json::object(), true));
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(docs)) entries.push_back(e.path().filename().string());
  // The in-place attempt leaves only the container; its work file was removed.
  EXPECT_EQ(entries, std::vector<std::string>{"big.bin.quelvix"});

  EXPECT_FALSE(handler().decryptSecuredFile(container, 1, nlohmann::json::object(), true));
  std::size_t files = 0;
  std::error_code ec;
  // The cache attempt leaves no regular file anywhere below the cache folder and opens nothing.
  for (auto& e : std::filesystem::recursive_directory_iterator(cacheFolder(), ec)) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(ui_.opened.empty());

  // The working copy keeps its inode but holds nothing; the engine is told.
  const std::string work = dir_.file("work");
  testing::writeFile(work, testing::patternBytes(10, 1));
  struct stat before {}, after {};
  ::stat(work.c_str(), &before);
  EXPECT_FALSE(handler().decryptSecuredFile(container, 2, {{"decryptedFilePath", work}}, false));
  ::stat(work.c_str(), &after);
  EXPECT_EQ(after.st_size, 0);
  // Same inode and size 0: the working copy was truncated, not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(corruption.targets, std::vector<std::string>{work});

  // Alerts only for the requests that asked for them.
  auto alert = waitForAlert("Please Download File Again");
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"],
            "Quelvix encountered a corrupt file. You might need to download it again.\n\nName: big.bin.quelvix");
  RunLoop::current().runPending();
  // Two alerts arrive, from the in-place and cache requests; the working-copy request had
  // showAlerts false.
  EXPECT_EQ(ui_.alertsTitled("Please Download File Again").size(), 2u);
}

TEST_F(SecuredFileHandlerTest, HeaderVersionsNameTheirFailureInTheSummary) {
  struct Case {
    std::uint32_t version;
    std::string log;
    std::string tag;
  };
  // Version 3 counts as unsupported and gives the upgrade message with "[400/10]". Version 25
  // counts as invalid and gives the general message with "[400/19]".
  for (const auto& c : std::vector<Case>{{3, "unsupported header version: (3)", "[400/10]"},
                                         {25, "invalid header version: (25)", "[400/19]"}}) {
    const std::string path = dir_.file("Dropbox/Docs/v" + std::to_string(c.version) + ".txt.quelvix");
    makeHeader(path, c.version);
    LogCapture log;
    // Accepting the path first makes it part of a batch, so removing its request drains the batch
    // and leads to a summary.
    ASSERT_EQ(handler().acceptPaths({path}, ui_.secureFolder).size(), 1u);
    EXPECT_FALSE(handler().decryptSecuredFile(path, 0, {{"showProgress", true}}, true));
    EXPECT_TRUE(log.contains(c.log)) << c.version;
    // The summary comes from closeProgressWindow after the close timer has run on this loop.
    auto summary = waitForAlert("Decryption Completed With Errors");
    ASSERT_TRUE(summary);
    const std::string message = (*summary)["message"];
    EXPECT_NE(message.find(c.tag), std::string::npos) << message;
    EXPECT_NE(message.find("support@example.com"), std::string::npos);
    EXPECT_EQ((*summary)["details"], "1) " + path + "\n\n");
    EXPECT_TRUE(std::filesystem::exists(path));
    // After the summary the batch is reset, so the next case starts from zero.
    EXPECT_EQ(handler().batchState().totalItems, 0) << "the batch was reset";
    ui_.alerts.clear();
  }
}

TEST_F(SecuredFileHandlerTest, BatchesCountOnlyThePathsTheyTake) {
  const std::string secure = ui_.secureFolder;
  const auto accepted = handler().acceptPaths(
      {"/x/a.quelvix", "/x/a.quelvix", secure + "/in.quelvix", secure + "/IN.QUELVIX", secure + "/plain.txt",
       secure + "x/b.quelvix", "/x/c.quelvix"},
      secure);
  // Dropped are the duplicate "/x/a.quelvix" and both containers inside the secure folder; a plain
  // file there and a container in a sibling folder are kept.
  EXPECT_EQ(accepted, (std::vector<std::string>{"/x/a.quelvix", secure + "/plain.txt", secure + "x/b.quelvix",
                                                "/x/c.quelvix"}));
  EXPECT_EQ(handler().acceptPaths({"/x/a.quelvix", "/x/d.quelvix"}, secure),
            std::vector<std::string>{"/x/d.quelvix"});
  // 4 paths from the first call and 1 from the second.
  EXPECT_EQ(handler().batchState().totalItems, 5);
}

TEST_F(SecuredFileHandlerTest, OnlyMoreThan500PathsAsk) {
  auto paths = [](int n, const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("/x/" + prefix + std::to_string(i) + ".quelvix");
    return out;
  };
  ui_.locked = true;  // stops every batch right after the question
  // Exactly 500 paths ask no question.
  service().decryptServiceForPaths(paths(500, "a"), 0);
  EXPECT_TRUE(ui_.questions.empty());
  ui_.answer = SecuredFileHandlerUi::Answer::Cancel;
  // 501 paths ask once; cancelling returns false and counts nothing.
  EXPECT_FALSE(service().decryptServiceForPaths(paths(501, "a"), 0));
  ASSERT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(ui_.questions[0]["message"], "This operation will decrypt 501 files, and may take up to several minutes.");
  EXPECT_EQ(ui_.questions[0]["buttons"], nlohmann::json({"Continue", "Cancel"}));
  EXPECT_EQ(handler().batchState().totalItems, 0);

  // With 500 already pending, no further question.
  handler().acceptPaths(paths(500, "p"), ui_.secureFolder);
  // With 500 paths already pending, a further 501 ask no question.
  service().decryptServiceForPaths(paths(501, "b"), 0);
  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_FALSE(service().decryptServiceForPaths({"/x/y.quelvix"}, 2)) << "type 2 is not a batch type";
}

TEST_F(SecuredFileHandlerTest, ACancelledBatchEndsAndCanBeRunAgain) {
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) {
    paths.push_back(dir_.file("Dropbox/Docs/f" + std::to_string(i) + ".txt.quelvix"));
    makeContainer(paths.back(), testing::patternBytes(100 + i, i));
  }
  // Hold the first decryptions before their key lookup.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  int waiting = 0;
  // Each decryption blocks here before its key lookup and counts itself, until the test opens the
  // gate.
  ui_.beforeKeyLookup = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(gateMutex);
    ++waiting;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return open; });
  };
  ASSERT_TRUE(service().decryptServiceForPaths(paths, 0));
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    // Waits until ten requests are held at the gate.
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 10; }));
  }
  service().cancelAllDecryptOperationsService();
  auto state = handler().batchState();
  // After the cancel, only the ten held paths remain pending, and the batch is marked cancelled.
  EXPECT_EQ(state.filePathsToDecrypt.size(), 10u);
  EXPECT_TRUE(state.cancelled);
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  }
  service().waitUntilIdle();
  // Runs the loop until the close resets the batch.
  RunLoop::current().runUntil([&] { return handler().batchState().totalItems == 0; }, std::chrono::seconds(30));
  state = handler().batchState();
  EXPECT_EQ(state.totalItems, 0);
  EXPECT_TRUE(state.filePathsToDecrypt.empty());
  EXPECT_FALSE(state.cancelled);
  EXPECT_FALSE(state.windowVisible);
  std::size_t decrypted = 0;
  for (const auto& p : paths) decrypted += !std::filesystem::exists(p);
  // Exactly the ten held containers were decrypted in place and deleted.
  EXPECT_EQ(decrypted, 10u);
  EXPECT_TRUE(ui_.alertsTitled("Decryption Completed With Errors").empty());

  // The same paths again: the rest are decrypted; the ones already gone fail.
  ui_.beforeKeyLookup = nullptr;
  ASSERT_TRUE(service().decryptServiceForPaths(paths, 0));
  // All 30 paths count again, because the earlier batch was reset.
  EXPECT_EQ(handler().batchState().totalItems, 30);
  service().waitUntilIdle();
  auto summary = waitForAlert("Decryption Completed With Errors");
  ASSERT_TRUE(summary);
  // The ten containers already decrypted are gone, so their requests fail and are listed in the
  // summary.
  EXPECT_EQ((*summary)["failedPaths"].size(), 10u);
  for (const auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  ASSERT_FALSE(ui_.progress.empty());
  // The last progress pushed hides the window.
  EXPECT_FALSE(ui_.progress.back().visible);
}

}  // namespace
}  // namespace qx
