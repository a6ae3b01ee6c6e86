// Decryption batches and single containers with keys from a quelvix-server and the real key
// manager and key cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/shell/services/decrypt_service.h"
#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/recording_secured_file_handler_ui.h"
#include "app/syncback/sync_back_for_fuse.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/platform/file_secret_store.h"
#include "common/server/credentials_manager.h"
#include "common/util/preferences.h"
#include "tests/support/quelvix_server_fixture.h"
#include "tests/support/signed_in_machine.h"

namespace qx::test {
namespace {

using qx::testing::RecordingSecuredFileHandlerUi;
using qx::testing::TempDir;

const std::string kEmail = "decrypt@example.com";
const std::string kPassword = "Passw0rd!";

// Fixture whose single signed-in machine is shared by every test in the suite, while each test
// gets its own key cache, key manager, folder, handler and service built in SetUp.
class DecryptServiceServerTest : public ::testing::Test {
 protected:
  // Starts once for the whole suite; release() hands ownership to the raw static pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    std::string error;
    machine_ = SignedInMachine::start(kEmail, kPassword, &error).release();
    ASSERT_TRUE(machine_) << error;
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }

  void SetUp() override {
    // Repeats the check for each test, so a failed suite start shows up as a clear failure in
    // every test instead of a null dereference.
    ASSERT_TRUE(machine_) << "no signed-in user";
    ASSERT_TRUE(cache_->initCacheForUser(kEmail, kPassword, &keeper_));
    auto services = QXKeyManager::Services::standard();
    // The key manager gets this test's cache instead of the standard one, so keys cached in one
    // test do not carry over to the next.
    services.keyCache = [this] { return cache_; };
    services.logOfflineEvent = [](const std::string&) {};
    keys_ = std::make_unique<QXKeyManager>(services);
    folder_ = std::make_unique<TempDir>();
    ui_.secureFolder = folder_->file("Dropbox/Quelvix");
    QXSecuredFileHandler::Options options;
    options.uiLoop = RunLoop::current();
    handler_ = std::make_unique<QXSecuredFileHandler>(ui_, *keys_, options);
    service_ = std::make_unique<DecryptService>(*handler_, ui_);
  }
  // Releases in dependency order: the service uses the handler, and the handler uses keys_. It
  // then waits for the key manager's outstanding work before keys_ and cache_ are destroyed.
  void TearDown() override {
    service_.reset();
    handler_.reset();
    if (keys_) keys_->waitUntilIdle();
  }

  // A container of the signed-in user holding `plain`; the key stays on the server.
  void makeContainer(const std::string& path, const Bytes& plain) {
    // A single "source" file is overwritten on each call; only the encrypted output at `path` is
    // kept.
    const std::string source = folder_->file("source");
    qx::testing::writeFile(source, plain);
    QuelvixFileWriterV2 writer(machine_->user().material);
    ASSERT_TRUE(writer.encrypt(source, path));
  }
  // Sizes run from 16 to 3015 bytes: i=1 gives 16+37=53, and i=100 gives 16+(3700%3000)=716.
  static Bytes plainFor(int i) { return qx::testing::patternBytes(16 + (i * 37) % 3000, i + 1); }

  // Polls the run loop for up to 120 s until the handler reports no queued items and no live
  // requests, which means the batch is fully over and not just handed off.
  void waitForBatchEnd() {
    ASSERT_TRUE(RunLoop::current().runUntil(
        [&] {
          auto s = handler_->batchState();
          return s.totalItems == 0 && s.liveRequests == 0;
        },
        std::chrono::seconds(120)));
  }

  static SignedInMachine* machine_;
  FakeKeyCacheDelegate keeper_;
  std::shared_ptr<QXFileKeyDatabase> cache_ = std::make_shared<QXFileKeyDatabase>();
  std::unique_ptr<QXKeyManager> keys_;
  std::unique_ptr<TempDir> folder_;
  RecordingSecuredFileHandlerUi ui_;
  std::unique_ptr<QXSecuredFileHandler> handler_;
  std::unique_ptr<DecryptService> service_;
};
// Definition of the shared pointer; it stays null until SetUpTestSuite succeeds.
SignedInMachine* DecryptServiceServerTest::machine_ = nullptr;

// A 600-file batch is cancelled early and then run again in full with three unreadable files,
// checking the cancelled state, the error summary and the files left on disk.
TEST_F(DecryptServiceServerTest, LargeBatchWithCancelThenAgainWithFailures) {
  const std::string docs = folder_->file("Dropbox/Docs");
  std::filesystem::create_directories(docs);
  constexpr int kCount = 600;
  std::vector<std::string> paths;
  for (int i = 0; i < kCount; ++i) {
    paths.push_back(docs + "/file" + std::to_string(i) + ".txt.quelvix");
    makeContainer(paths.back(), plainFor(i));
  }
  // Two whose MAC cannot verify and one of a later format, near the end of the batch.
  const std::set<std::string> bad = {paths[300], paths[450], paths[599]};
  // Flips one bit 8 bytes after the payload offset, leaving the header readable so the file still
  // parses as a container.
  for (const auto& path : {paths[300], paths[450]}) {
    QuelvixFileParser parser;
    ASSERT_TRUE(parser.initFromQuelvixFile(path));
    const auto offset = parser.payloadOffset() + 8;
    parser.closeFile();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 1);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  }
  // paths[599] gets a short raw byte sequence in place of a writer-made container.
  qx::testing::writeFile(paths[599], Bytes{0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8});

  // First run: cancelled once 50 decryptions have started.
  std::atomic<int> started{0};
  // Runs as each decryption looks up its key; the 50th one cancels the whole batch from inside
  // that callback.
  ui_.beforeKeyLookup = [&](const std::string&) {
    if (++started == 50) service_->cancelAllDecryptOperationsService();
  };
  ASSERT_TRUE(service_->decryptServiceForPaths(paths, 0));
  // A single question is expected for the whole 600-path batch, not one per file.
  EXPECT_EQ(ui_.questions.size(), 1u);
  service_->waitUntilIdle();
  waitForBatchEnd();
  std::vector<int> done;
  for (int i = 0; i < kCount; ++i) {
    if (!std::filesystem::exists(paths[i])) done.push_back(i);
  }
  // At least the 50 started decryptions finish; the upper bound of 60 allows for ones already in
  // flight when the cancel lands.
  EXPECT_GE(done.size(), 50u);
  EXPECT_LE(done.size(), 60u);
  // Cancelling must not produce an error summary, and the damaged files (index 300 and up) are
  // never reached before the cancel.
  EXPECT_TRUE(ui_.alertsTitled("Decryption Completed With Errors").empty());
  EXPECT_TRUE(handler_->batchState().filePathsToDecrypt.empty());

  // Put the decrypted ones back into containers, then the same 600 again.
  for (int i : done) {
    const std::string plain = docs + "/file" + std::to_string(i) + ".txt";
    ASSERT_EQ(qx::testing::readFile(plain), plainFor(i));
    std::filesystem::remove(plain);
    makeContainer(paths[i], plainFor(i));
  }
  ui_.beforeKeyLookup = nullptr;
  ASSERT_TRUE(service_->decryptServiceForPaths(paths, 0));
  // The full batch is queued by the time the call returns.
  EXPECT_EQ(handler_->batchState().totalItems, kCount);
  service_->waitUntilIdle();
  // The error summary may come after the service is idle, so the loop is run until it appears, for
  // up to 60 s.
  ASSERT_TRUE(RunLoop::current().runUntil(
      [&] { return !ui_.alertsTitled("Decryption Completed With Errors").empty(); }, std::chrono::seconds(60)));
  const auto summary = ui_.alertsTitled("Decryption Completed With Errors").back();
  std::set<std::string> named;
  for (const auto& p : summary["failedPaths"]) named.insert(p.get<std::string>());
  // Exactly the three bad paths are named: no good file fails, and each bad one is reported once.
  EXPECT_EQ(named, bad);
  const std::string message = summary["message"];
  EXPECT_NE(message.find("[400/10]"), std::string::npos) << message;
  for (int i = 0; i < kCount; ++i) {
    const std::string plain = docs + "/file" + std::to_string(i) + ".txt";
    if (bad.count(paths[i])) {
      EXPECT_TRUE(std::filesystem::exists(paths[i]));
      EXPECT_FALSE(std::filesystem::exists(plain));
    } else {
      EXPECT_FALSE(std::filesystem::exists(paths[i])) << i;
      EXPECT_EQ(qx::testing::readFile(plain), plainFor(i)) << i;
    }
  }
  std::size_t entries = 0;
  // 597 plaintexts plus the 3 untouched bad containers make 600; any temporary file left behind
  // would raise the count.
  for (auto& e : std::filesystem::directory_iterator(docs)) entries += e.exists();
  EXPECT_EQ(entries, static_cast<std::size_t>(kCount)) << "no temporary file is left";
}

// Two targets are covered: with mode 2 and a given "decryptedFilePath" the plaintext goes into
// that file; with mode 1 the service writes a copy under the cache folder. In both cases the
// container stays.
TEST_F(DecryptServiceServerTest, IntoAGivenFileAndIntoTheCache) {
  const std::string docs = folder_->file("Dropbox/Docs");
  std::filesystem::create_directories(docs);
  makeContainer(docs + "/w.txt.quelvix", plainFor(1));
  const std::string work = folder_->file("working-copy");
  qx::testing::writeFile(work, {});
  EXPECT_TRUE(handler_->decryptSecuredFile(docs + "/w.txt.quelvix", 2, {{"decryptedFilePath", work}}, false));
  EXPECT_EQ(qx::testing::readFile(work), plainFor(1));
  EXPECT_TRUE(std::filesystem::exists(docs + "/w.txt.quelvix"));

  makeContainer(docs + "/c.txt.quelvix", plainFor(2));
  ASSERT_TRUE(service_->decryptServiceForPaths({docs + "/c.txt.quelvix"}, 1));
  service_->waitUntilIdle();
  // The cache path repeats the whole absolute docs path under the temporary files folder, and the
  // ".quelvix" suffix is dropped.
  const std::string copy =
      std::string(std::getenv("XDG_CACHE_HOME")) + "/com.quelvix.Quelvix/Quelvix Temporary Files" + docs + "/c.txt";
  EXPECT_EQ(qx::testing::readFile(copy), plainFor(2));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The plaintext copy may be read only by its owner, and its folder (checked next) may be entered
  // only by its owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(copy).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ui_.opened, std::vector<std::string>{copy});
  EXPECT_TRUE(std::filesystem::exists(docs + "/c.txt.quelvix"));
  // The run after the decryption may still be in progress, so the test waits for it to end before
  // TearDown.
  waitForBatchEnd();
}

// Working copies filled by the handler with keys from the server; a written-back container's
// key goes to the key cache, so the next fill needs no server.
TEST_F(DecryptServiceServerTest, WorkingCopiesThroughTheHandler) {
  const std::string storage = folder_->file("storage");
  std::filesystem::create_directories(storage);
  SyncBackForFuse::Collaborators c;
  c.decrypter = handler_.get();
  c.material = &machine_->user().material;
  c.keyStore = cache_.get();
  c.startHeartBeat = false;
  SyncBackForFuse engine(folder_->file("cache/Quelvix SyncBack"), c);
  // The handler reports damaged containers to the engine; the delegate is cleared at the end,
  // before the engine goes out of scope.
  handler_->setCorruptionDelegate(&engine);
  // Reads up to 8192 bytes from offset 0. A negative result is a negated errno, shown as "<errno
  // N>" so the checks below can compare strings.
  auto readAll = [&](const SyncBackForFuse::Handle& h) {
    std::string out(8192, '\0');
    const ssize_t n = engine.readFromTarget(h, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n < 0 ? "<errno " + std::to_string(-n) + ">" : out;
  };

  const std::string container = storage + "/notes.txt.quelvix";
  const std::string original = "from the server";
  makeContainer(container, Bytes(original.begin(), original.end()));
  auto opened = engine.openSyncBackForTarget(container, O_RDWR);
  ASSERT_EQ(opened.error, 0);
  EXPECT_EQ(readAll(opened.handle), "from the server");
  const std::string edit = "edited locally";
  ASSERT_EQ(engine.writeToTarget(opened.handle, edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
  EXPECT_EQ(engine.syncBackTargetReleased(opened.handle), 0);
  engine.cleanupSyncbackSources(true);

  // The new container's key was cached by the write-back: readable with the server stopped.
  machine_->server().stop();
  auto again = engine.openSyncBackForTarget(container, O_RDONLY);
  ASSERT_EQ(again.error, 0);
  // The 14-byte edit was written at offset 0 over the 15-byte "from the server" without
  // truncating, so the last original byte 'r' remains.
  EXPECT_EQ(readAll(again.handle), "edited locallyr");
  EXPECT_EQ(engine.syncBackTargetReleased(again.handle), 0);
  // Restarted on the same port, so the shared machine and the later tests keep reaching it.
  ASSERT_TRUE(machine_->server().restart()) << machine_->server().error();

  // A damaged container: the read fails, the copy holds nothing, the pair is marked.
  Bytes bytes = qx::testing::readFile(container);
  // Flips one bit 3 bytes from the end of the written-back container.
  bytes[bytes.size() - 3] ^= 0x40;
  qx::testing::writeFile(container, bytes);
  engine.cleanupSyncbackSources(true);
  auto damaged = engine.openSyncBackForTarget(container, O_RDONLY);
  ASSERT_EQ(damaged.error, 0);
  EXPECT_EQ(readAll(damaged.handle), "<errno 5>");
  EXPECT_TRUE(engine.database().isCorrupted(container));
  // The working copy of a damaged container is left empty, not holding partly decrypted data.
  EXPECT_EQ(std::filesystem::file_size(engine.generateSourceFilePathFor(container)), 0u);
  EXPECT_EQ(engine.syncBackTargetReleased(damaged.handle), 0);
  handler_->setCorruptionDelegate(nullptr);
}

}  // namespace
}  // namespace qx::test
