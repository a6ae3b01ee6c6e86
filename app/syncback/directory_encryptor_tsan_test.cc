// The encryptor under overlapping scans from several threads; CI also runs the "tsan" label
// under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/syncback/directory_encryptor.h"
#include "app/syncback/sync_back_test_fixture.h"
#include "common/format/format_test_support.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

// Keeps only the latest secured and total counts that the encryptor reports. The mutex is needed
// because updates come in on the progress loop's thread while the test reads them from its own
// thread.
class LastUpdateUi : public EncryptionProgressUi {
 public:
  void setItemsAndUpdate(const nlohmann::json& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    secured_ = items.at("securedItems").get<long>();
    total_ = items.at("totalItems").get<long>();
  }
  void close() override {}
  bool shows(long secured, long total) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return secured_ == secured && total_ == total;
  }

 private:
  mutable std::mutex mutex_;
  // -1 stands for "no update yet". The test only asks for totals of at least kFiles, so shows()
  // stays false until a real update arrives.
  long secured_ = -1;
  long total_ = -1;
};

TEST(DirectoryEncryptorConcurrency, OverlappingScansSecureEveryFileOnce) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/storage";
  constexpr int kFiles = 150;
  for (int i = 0; i < kFiles; ++i) {
    // i % 7 spreads the 150 files over the directories d0 to d6. For example, i = 10 gives
    // "d3/f10".
    const std::string path = root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeFile(path, asBytes("content " + std::to_string(i)));
  }
  const StaticUserKeyMaterial user = testing::testUser();
  testing::KeyMap keys;
  auto ui = std::make_shared<LastUpdateUi>();
  Thread progress("progress");
  DirectoryEncryptor::Collaborators c;
  c.isLoggedIn = [] { return true; };
  c.encrypt = DirectoryEncryptor::encryptWithWriter(user, &keys);
  c.progressUi = ui;
  c.progressLoop = progress.loop();
  DirectoryEncryptor encryptor(c);

  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    // Three scans of the same tree run at once, and only the first thread passes true. Each lambda
    // captures t by value, so every thread keeps its own index.
    callers.emplace_back([&encryptor, &root, t] { encryptor.scanAndEncryptDirectory(root, t == 0); });
  }
  for (auto& caller : callers) caller.join();
  // A last scan runs after the joins, and waitUntilIdle lets the queued work finish before
  // anything is checked.
  encryptor.scanAndEncryptDirectory(root, true);
  encryptor.waitUntilIdle();

  for (int i = 0; i < kFiles; ++i) {
    const std::string path = root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    ASSERT_FALSE(std::filesystem::exists(path)) << path;
    // Each plaintext file must be gone, and its ".quelvix" container must decrypt with the key map
    // to the original text.
    ASSERT_EQ(testing::decryptWith(keys, path + ".quelvix"), "content " + std::to_string(i)) << path;
  }
  // Only the secured containers, never a second one of the same file.
  std::size_t entries = 0;
  // This counts only regular files. With every original removed, exactly kFiles entries means no
  // file got a second container.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, static_cast<std::size_t>(kFiles));
  const long total = encryptor.totalItems();
  EXPECT_EQ(encryptor.securedItems(), total);
  // Only a lower bound is checked on the total, but the secured count must equal it.
  EXPECT_GE(total, kFiles);
  // Progress reaches the UI through the progress thread's loop, so the UI is polled until its last
  // update shows the final counts.
  EXPECT_TRUE(TestSignal::eventually([&] { return ui->shows(total, total); }));
}

}  // namespace
}  // namespace qx
