// Figures for the application's services: a batch decryption through the decrypt service with a
// warm key cache, or with QX_BENCH_COLD=1 with keys fetched from a quelvix-server (files/s, MB/s,
// peak RSS, the longest stall of the UI loop), and a scan of the cache-folder monitor over
// unchanged copies (time, encryptions). Reports only; asserts nothing.
#include <sys/resource.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell/services/decrypt_service.h"
#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/recording_secured_file_handler_ui.h"
#include "app/syncback/sync_back_directory_monitor.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/temp_cache_home.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/thread.h"
#include "tests/support/signed_in_machine.h"

namespace qx {
namespace {

using Seconds = std::chrono::duration<double>;

// Unset or empty text gives the fallback. Text that is not a number is not caught: strtol returns
// 0 for "abc".
long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// On Linux ru_maxrss is in KiB, so 524,288 becomes 512 MiB. It is the peak of the whole process so
// far, so a later line never shows less than an earlier one.
double peakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool onMemoryFileSystem(const std::string& path) {
  struct statfs fs {};
  // True only when statfs succeeds and the type matches one of two fixed type numbers, the first
  // marked tmpfs in the code. A path statfs cannot read counts as on disk.
  return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == 0x01021994 /* tmpfs */ || fs.f_type == 0x858458f6);
}

// Decrypts `paths` in place through the service, the UI loop on this thread; a 5 ms timer
// measures how late the loop runs while the batch goes on.
void measureBatch(const std::string& name, const std::vector<std::string>& paths, QXKeyManager& keys,
                  const std::string& folder, std::size_t size) {
  const long count = static_cast<long>(paths.size());
  ::sync();
  testing::RecordingSecuredFileHandlerUi ui;
  ui.secureFolder = folder + "/not-here";
  QXSecuredFileHandler::Options options;
  // The handler's UI loop is this thread's loop, the same one the stall timer fires on and
  // runUntil drives.
  options.uiLoop = RunLoop::current();
  options.localFileCacheFolder = folder + "/cache";
  options.applicationSupportFolder = folder + "/support";
  QXSecuredFileHandler handler(ui, keys, options);
  DecryptService service(handler, ui);

  const auto tick = std::chrono::milliseconds(5);
  // expected holds the next due time. Each tick records how late it fired and then sets the next
  // due time from now. A tick due at 5 ms that fires at 37 ms records 32 ms.
  auto expected = std::chrono::steady_clock::now() + tick;
  double worstStall = 0;
  auto timer = RunLoop::current().addTimer(tick, true, [&] {
    const auto now = std::chrono::steady_clock::now();
    worstStall = std::max(worstStall, Seconds(now - expected).count());
    expected = now + tick;
  });
  const auto start = std::chrono::steady_clock::now();
  // The measured interval starts before this call and ends only once the service reports idle.
  service.decryptServiceForPaths(paths, SecuredFileDecrypting::DecryptInPlace);
  std::atomic<bool> done{false};
  // waitUntilIdle blocks, so it runs on its own thread while this thread keeps turning the UI loop
  // that the timer measures.
  Thread waiter("bench-wait");
  waiter.loop().post([&] {
    service.waitUntilIdle();
    done = true;
    // An empty task wakes the main loop, so runUntil rechecks done right away instead of waiting
    // for its next event. main() sets this thread's loop as the main one.
    RunLoop::main().post([] {});
  });
  // Two hours is only an upper bound on waiting for the batch to finish.
  RunLoop::current().runUntil([&] { return done.load(); }, std::chrono::hours(2));
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  // The timer is stopped before worstStall and expected, which its callback captures, go out of
  // scope.
  timer.invalidate();
  long decrypted = 0;
  for (const auto& path : paths) {
    // In-place output is looked for at the path without its last 8 characters, the ".quelvix"
    // suffix: "f3.bin.quelvix" gives "f3.bin".
    if (std::filesystem::exists(path.substr(0, path.size() - 8))) ++decrypted;
  }
  // The size column is in MiB, but the rate uses 10^6 bytes: 1,000 files of 1 MiB in 10 s print as
  // 104.9 MB/s.
  std::printf("%-28s %5ld files x %7.1f MiB: %7.2f s  %8.1f files/s  %7.1f MB/s  decrypted %ld  "
              "longest UI stall %.1f ms  peak RSS %.0f MiB\n",
              name.c_str(), count, static_cast<double>(size) / (1 << 20), seconds, count / seconds,
              static_cast<double>(count) * static_cast<double>(size) / 1e6 / seconds, decrypted,
              worstStall * 1000.0, peakRssMiB());
  std::fflush(stdout);
  std::filesystem::remove_all(folder);
}

// Keys that are not in the cache: a quelvix-server and a signed-in user of its own, containers
// each with a key of its own (made by the user, registered with the server, never cached here).
void coldBatch(const std::string& folder, long count, std::size_t size) {
  std::string error;
  // Without a server the cold figure is skipped with a message on stderr, and the run still exits
  // 0.
  auto machine = test::SignedInMachine::start("bench@example.com", "Passw0rd!", &error);
  if (!machine) {
    std::fprintf(stderr, "cold key cache: no server: %s\n", error.c_str());
    return;
  }
  FakeKeyCacheDelegate keeper;
  auto cache = std::make_shared<QXFileKeyDatabase>();
  cache->initCacheForUser("bench@example.com", "Passw0rd!", &keeper);
  auto services = QXKeyManager::Services::standard();
  // The lambda holds the shared_ptr by value, so the cache lives as long as any copy of services.
  services.keyCache = [cache] { return cache; };
  services.logOfflineEvent = [](const std::string&) {};
  QXKeyManager keys(services);
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  const std::string source = folder + "/source";
  for (long i = 0; i < count; ++i) {
    // Each plain file gets its own pattern seed, i + 1.
    testing::writeFile(source, testing::patternBytes(size, static_cast<int>(i) + 1));
    // This writer gets no key cache, unlike the warm containers, so decrypting these must fetch
    // each key.
    QuelvixFileWriterV2 writer(machine->user().material);
    const std::string path = folder + "/f" + std::to_string(i) + ".bin.quelvix";
    // A single failed container ends the whole cold run unmeasured.
    if (!writer.encrypt(source, path)) {
      std::fprintf(stderr, "cold key cache: cannot make %s\n", path.c_str());
      return;
    }
    paths.push_back(path);
  }
  std::filesystem::remove(source);
  measureBatch("decrypt small (cold cache)", paths, keys, folder, size);
  // Outstanding key work finishes before keys is destroyed at the end of the scope.
  keys.waitUntilIdle();
}

// The warm-cache setup: the key manager's services hand out cache_, and containers write their
// keys into cache_, so decrypting finds them locally. The destructor waits for the manager to go
// idle before members are torn down.
class Bench {
 public:
  Bench() { cache_->initCacheForUser("bench@example.com", "pw", &keeper_); }
  ~Bench() { keys_->waitUntilIdle(); }

  // Stubs leave the manager never locked and give it a fixed token, so the warm runs need no
  // server. keyCache captures this and reads cache_ on each call.
  QXKeyManager::Services services() {
    auto s = QXKeyManager::Services::standard();
    s.isLocked = [](int) { return false; };
    s.registerAccess = [](int) {};
    s.keyCache = [this] { return cache_; };
    s.token = []() -> std::optional<QuelvixToken> { return QuelvixToken("t", "s"); };
    s.logOfflineEvent = [](const std::string&) {};
    return s;
  }

  // `count` containers of `size` bytes in `folder`: one written, the rest copies of its bytes
  // under other names (a container carries its own wrapped key, so each copy decrypts).
  std::vector<std::string> containers(const std::string& folder, long count, std::size_t size) {
    std::filesystem::create_directories(folder);
    const std::string source = folder + "/source";
    testing::writeFile(source, testing::patternBytes(size, 7));
    const std::string first = folder + "/f0.bin.quelvix";
    // The writer is given cache_, so the container's key lands in the warm cache.
    QuelvixFileWriterV2 writer(user_, cache_.get());
    writer.encrypt(source, first, true);
    std::filesystem::remove(source);
    std::vector<std::string> paths{first};
    for (long i = 1; i < count; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".bin.quelvix";
      // copy_file gives each copy the same bytes. For count 1,000 the files are f0 to f999.
      std::filesystem::copy_file(first, path);
      paths.push_back(path);
    }
    return paths;
  }

  void batch(const std::string& name, const std::string& folder, long count, std::size_t size) {
    measureBatch(name, containers(folder, count, size), *keys_, folder, size);
  }

  // `count` copies registered as synced, then full scans.
  void monitorScan(const std::string& folder, long count) {
    const std::string cacheFolder = folder + "/cache";
    std::atomic<long> encryptions{0};
    SyncBackDirectoryMonitor::Collaborators parts;
    // Counts each write-back the monitor requests instead of encrypting, and always reports
    // success. The printed number is how many write-backs the scans asked for.
    parts.writeBack = [&](const std::string&, const std::string&) {
      ++encryptions;
      return true;
    };
    // No copy is ever reported as open.
    parts.isOpen = [](const std::string&) { return false; };
    // The monitor's main loop runs on its own thread, because this thread turns no loop while it
    // waits for scans.
    Thread mainThread("bench-main");
    parts.mainLoop = mainThread.loop();
    parts.databasePath = folder + "/list.sqlite";
    SyncBackDirectoryMonitor monitor(parts);
    std::filesystem::create_directories(cacheFolder);
    monitor.setupSyncBackForDirectory(cacheFolder, SyncBackDirectoryMonitor::kPersistenceIdentifier);
    const auto plain = testing::patternBytes(4096, 3);
    for (long i = 0; i < count; ++i) {
      // Containers are spread over 50 folders by i % 50, so file 120 goes to d20. The copy mirrors
      // the container's full path under cacheFolder, minus ".quelvix".
      const std::string container = folder + "/Dropbox/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt.quelvix";
      const std::string copy = cacheFolder + container.substr(0, container.size() - 8);
      std::filesystem::create_directories(std::filesystem::path(container).parent_path());
      std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
      testing::writeFile(container, plain);
      // Container and copy are written with identical bytes.
      testing::writeFile(copy, plain);
      monitor.addSyncBackFrom(copy, container, true);
    }
    // encryptions is never reset, so each pass prints the running total over all passes so far.
    for (int pass = 1; pass <= 3; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      monitor.scanInBackground(cacheFolder);
      monitor.waitUntilIdle();
      const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
      std::printf("monitor scan pass %d        %5ld unchanged copies: %7.3f s  encryptions %ld  peak RSS %.0f MiB\n",
                  pass, count, seconds, encryptions.load(), peakRssMiB());
    }
    // The monitor is released before its folders are deleted.
    monitor.releaseMonitor();
    std::filesystem::remove_all(folder);
  }

 private:
  TempCacheHome home_;
  FakeKeyCacheDelegate keeper_;
  std::shared_ptr<QXFileKeyDatabase> cache_ = std::make_shared<QXFileKeyDatabase>();
  StaticUserKeyMaterial user_ = testing::testUser();
  // Declared last, so services() runs with cache_ already made. Destroyed first, after the
  // destructor has waited for it to go idle.
  std::unique_ptr<QXKeyManager> keys_ = std::make_unique<QXKeyManager>(services());
};

}  // namespace
}  // namespace qx

int main() {
  using namespace qx;
  const char* base = std::getenv("QX_BENCH_DIR");
  // The folder chain is QX_BENCH_DIR, then TMPDIR, then /tmp.
  std::string root = base != nullptr ? base : (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
  if (onMemoryFileSystem(root)) {
    std::fprintf(stderr, "%s is in memory; set QX_BENCH_DIR to a folder on a disk\n", root.c_str());
    return 2;
  }
  // The process id keeps runs started at the same time apart.
  root += "/qx-shell-bench-" + std::to_string(::getpid());
  // Makes this thread's loop the main one, which measureBatch wakes through RunLoop::main().
  RunLoop::setMain();
  const bool quick = std::getenv("QX_BENCH_QUICK") != nullptr;
  // Defaults are 1,000 small files of 1 MiB, 100 large files of 100 MiB and 5,000 copies, or 200,
  // 4, 16 MiB and 1,000 with QX_BENCH_QUICK.
  const long small = envNumber("QX_BENCH_SMALL_FILES", quick ? 200 : 1000);
  const long large = envNumber("QX_BENCH_LARGE_FILES", quick ? 4 : 100);
  const long largeMiB = envNumber("QX_BENCH_LARGE_MIB", quick ? 16 : 100);
  const long copies = envNumber("QX_BENCH_COPIES", quick ? 1000 : 5000);
  // Its own process state (HOME, the server): before the warm runs set theirs up.
  if (std::getenv("QX_BENCH_COLD") != nullptr) {
    // The cold run returns before Bench is built, so no warm figures are printed in that mode.
    coldBatch(root + "/cold", small, std::size_t{1} << 20);
    std::filesystem::remove_all(root);
    return 0;
  }
  {
    // The inner scope destroys Bench before root is removed.
    Bench bench;
    bench.batch("decrypt small (warm cache)", root + "/small", small, std::size_t{1} << 20);
    // Shifting by 20 turns MiB into bytes: 100 becomes 104,857,600.
    bench.batch("decrypt large (warm cache)", root + "/large", large, static_cast<std::size_t>(largeMiB) << 20);
    bench.monitorScan(root + "/monitor", copies);
  }
  std::filesystem::remove_all(root);
  return 0;
}
