// Many threads on a few files against a shadow model: opens, reads, writes, truncations,
// renames, versions arriving from elsewhere and clean-ups, all at once. Afterwards every
// container holds what the model says and every predicted conflicted copy exists.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "app/syncback/sync_back_test_fixture.h"

namespace qx::testing {
namespace {

using Handle = SyncBackForFuse::Handle;

// Reads the run length in seconds from QX_STRESS_SECONDS. When the variable is unset, not a number
// (atoi gives 0), zero or negative, the run lasts 10 seconds, so both "abc" and "-5" give 10.
int stressSeconds() {
  const char* text = std::getenv("QX_STRESS_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// Expected state of one file: its container path and the plain content every read must return.
// Workers change content only while holding mutex, around the same engine calls, so for that file
// the model never lags the engine.
struct ModelFile {
  std::mutex mutex;  // serialises the test's operations on one file, so the model is exact
  std::string path;
  std::string content;
};

class SyncBackStressTest : public SyncBackFixture {
 protected:
  // Random lowercase text of 1 to max characters. The distribution starts at 1, so a chunk is
  // never empty.
  static std::string chunk(std::mt19937& rng, std::size_t max) {
    std::string text(std::uniform_int_distribution<std::size_t>(1, max)(rng), '\0');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 26);
    return text;
  }
  // Mirrors a positional write on the model, zero-filling any gap past the end. For example,
  // content "abc" with data "xy" at offset 5 becomes "abc\0\0xy".
  static void applyWrite(std::string& content, const std::string& data, std::size_t offset) {
    if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
    content.replace(offset, data.size(), data);
  }
  // Another machine's version, written the way the sync client does.
  void replaceFromElsewhere(const std::string& container, const std::string& content) {
    // The plain text goes to a temporary sibling, is encrypted over the container, and the sibling
    // is then unlinked.
    const std::string plain = container + ".incoming";
    writeFile(plain, asBytes(content));
    QuelvixFileWriterV2 writer(user, &keys);
    // A failed ASSERT here returns only from this helper. The unlink is skipped and the calling
    // worker carries on.
    ASSERT_TRUE(writer.encrypt(plain, container, true));
    ::unlink(plain.c_str());
  }
};

TEST_F(SyncBackStressTest, ThreadsAgainstAShadowModel) {
  constexpr int kFiles = 8;
  constexpr int kThreads = 16;
  std::vector<std::unique_ptr<ModelFile>> files;
  for (int i = 0; i < kFiles; ++i) {
    auto f = std::make_unique<ModelFile>();
    f->content = "initial content of file " + std::to_string(i);
    f->path = put("/f" + std::to_string(i) + ".txt", f->content);
    files.push_back(std::move(f));
  }
  std::mutex expectedMutex;
  std::multiset<std::string> expectedConflicts;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Every failure is counted, but only the first 20 are reported: fetch_add returns the old value,
  // so calls 0 to 19 report. This keeps a broken run's output bounded without fatal asserts on
  // worker threads.
  auto check = [&](bool ok, const char* what) {
    if (!ok && failures.fetch_add(1) < 20) ADD_FAILURE() << what;
  };

  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      ModelFile& f = *files[rng() % kFiles];
      // The file's lock is held for the whole operation. Operations on one file are therefore
      // serial across workers, while different files and the cleaner run concurrently.
      std::lock_guard<std::mutex> lock(f.mutex);
      switch (rng() % 8) {
        case 0: {  // read everything
          auto r = engine->openSyncBackForTarget(f.path, O_RDONLY);
          check(r.error == 0, "open for reading");
          if (r.error != 0) break;
          check(readAll(r.handle) == f.content, "read matches the model");
          check(engine->syncBackTargetReleased(r.handle) == 0, "release after reading");
          break;
        }
        case 1:
        case 2: {  // write a piece
          auto r = engine->openSyncBackForTarget(f.path, O_RDWR);
          check(r.error == 0, "open for writing");
          if (r.error != 0) break;
          const std::string data = chunk(rng, 300);
          // The offset can land up to 49 bytes past the end, which exercises the zero-filled gap
          // in applyWrite.
          const std::size_t offset = rng() % (f.content.size() + 50);
          check(write(r.handle, data, static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size()), "write");
          applyWrite(f.content, data, offset);
          check(engine->syncBackTargetReleased(r.handle) == 0, "release writes back");
          break;
        }
        case 3: {  // truncate through a handle
          auto r = engine->openSyncBackForTarget(f.path, O_RDWR);
          if (r.error != 0) break;
          // The length can be up to 19 above the current size, so truncation both shrinks and
          // grows the file.
          const std::size_t length = rng() % (f.content.size() + 20);
          check(engine->truncateHandle(r.handle, static_cast<off_t>(length)) == 0, "truncate");
          f.content.resize(length, '\0');
          check(engine->syncBackTargetReleased(r.handle) == 0, "release after truncate");
          break;
        }
        case 4: {  // open with O_TRUNC and write anew
          auto r = engine->openSyncBackForTarget(f.path, O_WRONLY | O_TRUNC);
          check(r.error == 0, "open with O_TRUNC");
          if (r.error != 0) break;
          f.content = chunk(rng, 200);
          check(write(r.handle, f.content) == static_cast<ssize_t>(f.content.size()), "write after O_TRUNC");
          check(engine->syncBackTargetReleased(r.handle) == 0, "release after O_TRUNC");
          break;
        }
        case 5: {  // a version from elsewhere while the file is clean
          // No handle from this test is open on the file, so the new version must simply become
          // what the next open reads.
          f.content = "from elsewhere " + chunk(rng, 100);
          replaceFromElsewhere(f.path, f.content);
          engine->targetModified(f.path);
          break;
        }
        case 6: {  // a version from elsewhere while this copy has unsaved changes
          auto r = engine->openSyncBackForTarget(f.path, O_RDWR);
          if (r.error != 0) break;
          const std::string mine = chunk(rng, 50);
          check(write(r.handle, mine) == static_cast<ssize_t>(mine.size()), "dirty write");
          // The model keeps this copy's unsaved bytes as the file's content. The version from
          // elsewhere is expected to survive only as a conflicted copy, so it joins
          // expectedConflicts.
          applyWrite(f.content, mine, 0);
          const std::string theirs = "concurrent edit " + chunk(rng, 50);
          replaceFromElsewhere(f.path, theirs);
          engine->targetModified(f.path);
          check(engine->syncBackTargetReleased(r.handle) == 0, "release keeps both");
          std::lock_guard<std::mutex> guard(expectedMutex);
          expectedConflicts.insert(theirs);
          break;
        }
        case 7: {  // rename away and back with a reader open
          auto r = engine->openSyncBackForTarget(f.path, O_RDONLY);
          // The seed makes the side name differ per worker.
          const std::string aside = f.path + ".moving-" + std::to_string(seed) + ".quelvix";
          check(engine->moveTarget(f.path, aside) == 0, "rename away");
          check(engine->moveTarget(aside, f.path) == 0, "rename back");
          // The renames run even if the open failed; the read is checked only when a handle
          // exists.
          if (r.error == 0) {
            check(readAll(r.handle) == f.content, "a handle follows its file");
            check(engine->syncBackTargetReleased(r.handle) == 0, "release after renames");
          }
          break;
        }
      }
    }
  };
  auto cleaner = [&] {
    std::mt19937 rng(99);
    while (!stop) {
      // Takes no model lock and runs beside the workers; about one pass in four is forced.
      engine->cleanupSyncbackSources(rng() % 4 == 0);
      std::this_thread::yield();
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1000u + static_cast<unsigned>(i));
  threads.emplace_back(cleaner);
  std::this_thread::sleep_for(std::chrono::seconds(stressSeconds()));  // the duration of the run itself
  stop = true;
  for (auto& t : threads) t.join();

  // After all threads join, every handle has been released, so each pair must hold no references.
  for (auto& pair : engine->database().allEntries()) {
    EXPECT_EQ(engine->database().withLock([&](auto&) { return pair->referenceCount; }), 0);
  }
  // The forced clean-up removes every pair without handles. Any pair left would mean unsaved or
  // open state survived.
  engine->cleanupSyncbackSources(true);
  EXPECT_EQ(engine->database().count(), 0u) << "nothing left dirty or open";

  std::multiset<std::string> conflicts;
  auto all = containers(storage);
  for (auto& f : files) {
    // Names are relative to storage. Each model file is erased from the map so that only extra
    // containers remain.
    const std::string name = f->path.substr(storage.size());
    EXPECT_EQ(all[name], f->content) << name;
    all.erase(name);
  }
  // Every leftover must be a conflicted copy. The multiset comparison then catches both a lost and
  // an unexpected version.
  for (auto& [name, text] : all) {
    EXPECT_NE(name.find("(conflicted copy "), std::string::npos) << name;
    conflicts.insert(text);
  }
  EXPECT_EQ(conflicts, expectedConflicts);
  std::printf("conflicted copies predicted and found: %zu\n", conflicts.size());
}

}  // namespace
}  // namespace qx::testing
