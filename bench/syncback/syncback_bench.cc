// The sync-back engine against real containers on disk: first-read latency by size, eight first
// reads at once, write-back throughput next to the container writer's, and plain-size look-ups.
// Run the Release build; see README.md here for the settings and the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/syncback/secured_file_decrypting.h"
#include "app/syncback/sync_back_for_fuse.h"
#include "common/format/decryptor_factory.h"
#include "common/format/file_key_store.h"
#include "common/format/openssl_handles.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/format/static_user_key_material.h"
#include "common/keys/qx_key_manager.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/log.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Binary units, so sizeName prints exact multiples of them.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::size_t kFirstRead = 4096;
// Plain files and write-backs are produced in pieces of this size.
constexpr std::size_t kPiece = 1u << 20;
constexpr int kConcurrentReaders = 8;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Stricter than a plain strtoull: the whole text must be a number and above zero. "16MiB" and "0"
// both give the fallback.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

// What to measure. QX_BENCH_QUICK=1 shrinks everything for a check run; the other variables
// override single figures.
struct Settings {
  std::vector<std::uint64_t> firstReadSizes;
  std::uint64_t concurrentSize = 100 * kMiB;
  std::uint64_t writeBackSize = kGiB;
  std::uint64_t attributeFiles = 10000;

  // QX_BENCH_MAX_MIB caps the first-read sizes. With quick it defaults to 16, leaving 4KiB, 64KiB,
  // 1MiB and 16MiB; without quick it defaults to 1,024, which keeps all six sizes.
  static Settings fromEnvironment() {
    const bool quick = std::getenv("QX_BENCH_QUICK") != nullptr;
    Settings s;
    const std::uint64_t maxFirstRead = envNumber("QX_BENCH_MAX_MIB", quick ? 16 : 1024) * kMiB;
    for (std::uint64_t size : {4 * kKiB, 64 * kKiB, kMiB, 16 * kMiB, 100 * kMiB, kGiB}) {
      if (size <= maxFirstRead) s.firstReadSizes.push_back(size);
    }
    s.concurrentSize = envNumber("QX_BENCH_CONCURRENT_MIB", quick ? 8 : 100) * kMiB;
    s.writeBackSize = envNumber("QX_BENCH_WRITEBACK_MIB", quick ? 64 : 1024) * kMiB;
    s.attributeFiles = envNumber("QX_BENCH_ATTRIBUTE_FILES", quick ? 1000 : 10000);
    return s;
  }
};

// Names a size by the largest unit that divides it exactly: 100 MiB gives "100MiB", 1.5 MiB gives
// "1536KiB", and 1,000 gives "1000B".
std::string sizeName(std::uint64_t bytes) {
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + "GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + "MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + "KiB";
  return std::to_string(bytes) + "B";
}

// The keys the writer caches, looked up by container fingerprint: a warm key cache.
class KeyMap : public qx::FileKeyStore {
 public:
  bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) override {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[fingerprintText] = descriptorText;
    return true;
  }
  // The descriptor is returned as a copy made under the lock, so a caller never holds a reference
  // into the map.
  std::optional<std::string> descriptor(const std::string& fingerprint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keys_.find(fingerprint);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

// Decrypts on the calling thread with a key from the map, as the secured-file handler does.
class DirectDecrypter : public qx::SecuredFileDecrypting {
 public:
  explicit DirectDecrypter(const KeyMap& keys) : keys_(keys) {}
  void setEngine(qx::SyncBackCorruptionDelegate* engine) { engine_ = engine; }
  // Only DecryptToPath is handled. The output path comes from the "decryptedFilePath" attribute,
  // and is empty when that is absent. The key is found by the container's fingerprint; the
  // descriptor is parsed without exceptions, so bad JSON reaches the factory as a discarded value.
  // Any failure along the way ends in the same clean-up.
  bool decryptSecuredFile(const std::string& path, std::uint32_t type, const nlohmann::json& attributes,
                          bool) override {
    if (type != DecryptToPath) return false;
    const std::string out = attributes.value("decryptedFilePath", std::string());
    qx::QuelvixFileParser parser;
    bool ok = parser.initFromQuelvixFile(path);
    std::unique_ptr<qx::Decryptor> engine;
    if (ok) {
      auto text = keys_.descriptor(qx::QXKeyManager::fingerprintBase64FromData(parser.dna()));
      if (text) engine = qx::DecryptorFactory::decryptorFromJson(nlohmann::json::parse(*text, nullptr, false));
      ok = engine && parser.decryptInto(out, *engine);
    }
    parser.closeFile();
    if (!ok) {
      ::truncate(out.c_str(), 0);
      // engine_ is null between benchmark runs, so corruption is reported only to a live engine.
      if (engine_ != nullptr) engine_->markTargetCorrupted(path);
    }
    return ok;
  }

 private:
  const KeyMap& keys_;
  qx::SyncBackCorruptionDelegate* engine_ = nullptr;
};

// The engine logs every clean-up; keep the latest lines for error reports instead of the system log.
class RecentLog {
 public:
  void install() {
    // The sink captures this, so the RecentLog must outlive the sink; main clears the sink before
    // it exits. Only the last 20 lines are kept: the 21st evicts the oldest.
    qx::Log::setSink([this](qx::Log::Level, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
      if (lines_.size() > 20) lines_.pop_front();
    });
  }
  void dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) std::fprintf(stderr, "  log: %s\n", line.c_str());
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Global, so the log sink and fail() reach the same buffer.
RecentLog g_log;

// Everything on disk lives under one folder made for this run and removed at the end.
class World {
 public:
  // Fills in the reason and returns false when the base folder cannot be inspected, is tmpfs or
  // ramfs, or when the folder or the RSA key cannot be made. The run's folder tree, the user's key
  // material and the random 1 MiB piece are all set up here, once per process.
  bool init(const Settings& settings, std::string* why) {
    settings_ = settings;
    const char* base = std::getenv("QX_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    if (base == nullptr) base = "/tmp";
    struct statfs fsInfo {};
    if (::statfs(base, &fsInfo) != 0) {
      *why = std::string("cannot inspect ") + base + ": " + std::strerror(errno);
      return false;
    }
    if (fsInfo.f_type == TMPFS_MAGIC || fsInfo.f_type == RAMFS_MAGIC) {
      *why = std::string(base) + " is memory-backed; set QX_BENCH_DIR to a folder on a disk";
      return false;
    }
    std::string pattern = std::string(base) + "/qx-syncback-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      *why = "cannot create a folder under " + std::string(base) + ": " + std::strerror(errno);
      return false;
    }
    root_ = pattern;
    storage_ = root_ + "/storage";
    cache_ = root_ + "/cache/Quelvix SyncBack";
    recovery_ = root_ + "/cache/Recovered";
    std::error_code ec;
    // An error here is ignored; it shows up later when a file under storage cannot be written.
    fs::create_directories(storage_, ec);

    qx::PKeyPtr key(EVP_RSA_gen(3072));
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the DER buffer itself; after encoding it is released
    // with OPENSSL_free.
    const int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) {
      *why = "cannot make an RSA key";
      return false;
    }
    user_.publicKeyText = qx::Base64::encodeUrl(qx::ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    user_.emailValue = "bench@example.com";
    user_.saltText = qx::Base64::encodeUrl(qx::Digest::randomBytes(16));
    user_.publicKeyIdValue = "bench";
    user_.deviceIdValue = "bench";
    piece_ = qx::Digest::randomBytes(kPiece);
    return true;
  }

  void removeAll() {
    // An empty root means nothing was made or it was already removed, so a second call does
    // nothing.
    if (root_.empty()) return;
    std::error_code ec;
    // With QX_BENCH_KEEP set to any value the files stay, but root is still cleared.
    if (std::getenv("QX_BENCH_KEEP") == nullptr) fs::remove_all(root_, ec);
    root_.clear();
  }

  const std::string& root() const { return root_; }
  const std::string& storage() const { return storage_; }
  const Settings& settings() const { return settings_; }
  const qx::StaticUserKeyMaterial& user() const { return user_; }
  KeyMap& keys() { return keys_; }

  // A plain file of `size` bytes, no two MiB alike, flushed so it starts clean in the page cache.
  bool writePlain(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    qx::Bytes piece = piece_;
    bool ok = true;
    for (std::uint64_t off = 0; ok && off < size; off += kPiece) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - off));
      std::memcpy(piece.data(), &off, sizeof off);
      // A short write counts as failure.
      ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
    }
    if (ok) ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
  }

  // The container `name` holding `size` plain bytes, made once per run; its key goes to the map.
  // With `keepPlain` the plain file stays too (at plainOf(name)).
  std::optional<std::string> container(const std::string& name, std::uint64_t size, bool keepPlain = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string target = storage_ + "/" + name + ".quelvix";
    if (made_.count(target) != 0) return target;
    const std::string plain = plainOf(name);
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    bool ok = writePlain(plain, size);
    if (ok) {
      qx::QuelvixFileWriterV2 writer(user_, &keys_);
      ok = writer.encrypt(plain, target, true);
    }
    if (!ok || !keepPlain) ::unlink(plain.c_str());
    if (!ok) return std::nullopt;
    made_.insert(target);
    return target;
  }
  std::string plainOf(const std::string& name) const { return root_ + "/plain-" + name; }

  // Each engine shares the one decrypter, material, key map and cache folder. The decrypter is
  // pointed at the new engine, so it reports corruption there.
  std::unique_ptr<qx::SyncBackForFuse> newEngine() {
    qx::SyncBackForFuse::Collaborators c;
    c.decrypter = &decrypter_;
    c.material = &user_;
    c.keyStore = &keys_;
    c.recoveryPath = recovery_;
    c.startHeartBeat = false;  // the benchmark decides when copies go
    auto engine = std::make_unique<qx::SyncBackForFuse>(cache_, c);
    decrypter_.setEngine(engine.get());
    return engine;
  }
  void engineGone() { decrypter_.setEngine(nullptr); }

  // A 1 MiB piece of content; `tag` makes it differ from earlier writes.
  qx::Bytes piece(std::uint64_t tag, std::uint64_t offset) const {
    qx::Bytes p = piece_;
    std::memcpy(p.data(), &offset, sizeof offset);
    std::memcpy(p.data() + sizeof offset, &tag, sizeof tag);
    return p;
  }

 private:
  Settings settings_;
  std::string root_, storage_, cache_, recovery_;
  qx::StaticUserKeyMaterial user_;
  KeyMap keys_;
  // Declared after keys_, so the reference binds to a map that is already constructed.
  DirectDecrypter decrypter_{keys_};
  qx::Bytes piece_;
  std::mutex mutex_;
  std::set<std::string> made_;
};

World g_world;

// An engine for one benchmark run; the decrypter forgets it when it goes, on every path.
struct EngineSlot {
  std::unique_ptr<qx::SyncBackForFuse> engine;
  ~EngineSlot() {
    engine.reset();
    g_world.engineGone();
  }
  qx::SyncBackForFuse* operator->() const { return engine.get(); }
  qx::SyncBackForFuse& operator*() const { return *engine; }
};

// Callers return right after this, leaving the benchmark loop. The last log lines go to stderr to
// show what the engine did.
void fail(benchmark::State& state, const std::string& what) {
  std::fprintf(stderr, "syncback_bench: %s\n", what.c_str());
  g_log.dump();
  state.SkipWithError(what.c_str());
}

// Opens `target` read-only and reads its first 4 KiB; the handle stays open. Bytes read or -errno.
ssize_t firstRead(qx::SyncBackForFuse& engine, const std::string& target, qx::SyncBackForFuse::Handle* handle) {
  auto opened = engine.openSyncBackForTarget(target, O_RDONLY);
  if (opened.error != 0) return -opened.error;
  *handle = std::move(opened.handle);
  char buffer[kFirstRead];
  return engine.readFromTarget(*handle, buffer, sizeof buffer, 0);
}

// Files smaller than 4 KiB return all their bytes: a 1,000-byte file expects 1,000, and anything
// from 4 KiB up expects 4,096.
std::size_t expectedFirstRead(std::uint64_t size) { return static_cast<std::size_t>(std::min<std::uint64_t>(size, kFirstRead)); }

// Open + first 4 KiB read of a container whose copy has no content, so every read decrypts it.
void firstReadLatency(benchmark::State& state, std::uint64_t size) {
  const auto target = g_world.container("first-read-" + sizeName(size), size);
  if (!target) return fail(state, "cannot make the container");
  EngineSlot engine{g_world.newEngine()};
  double total = 0;
  for (auto _ : state) {
    qx::SyncBackForFuse::Handle handle;
    const auto start = Steady::now();
    const ssize_t n = firstRead(*engine, *target, &handle);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    total += seconds;
    // Closing and dropping the copy is the harness's part: the next open starts empty again.
    engine->syncBackTargetReleased(handle);
    engine->cleanupSyncbackSources(true);
    // The count is checked only after release and clean-up, so a failing iteration leaves no open
    // handle.
    if (n != static_cast<ssize_t>(expectedFirstRead(size))) return fail(state, "first read returned " + std::to_string(n));
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["latency_ms"] = mean * 1e3;
  state.counters["fill_MBps"] = static_cast<double>(size) / mean / 1e6;
}

// First reads of eight different containers: one after another (the time each takes alone,
// summed) or all at once from eight threads (wall time until the last one has its bytes).
void concurrentFirstReads(benchmark::State& state, bool together) {
  const std::uint64_t size = g_world.settings().concurrentSize;
  std::vector<std::string> targets;
  for (int i = 0; i < kConcurrentReaders; ++i) {
    auto target = g_world.container("concurrent-" + std::to_string(i), size);
    if (!target) return fail(state, "cannot make the containers");
    targets.push_back(*target);
  }
  EngineSlot engine{g_world.newEngine()};
  double total = 0, slowestTotal = 0;
  for (auto _ : state) {
    // One slot per reader, so each thread writes only its own handle, result and time.
    std::vector<qx::SyncBackForFuse::Handle> handles(kConcurrentReaders);
    std::vector<ssize_t> results(kConcurrentReaders, 0);
    std::vector<double> each(kConcurrentReaders, 0);
    double wall = 0;
    if (together) {
      std::latch ready(kConcurrentReaders);
      std::latch go(1);
      std::vector<std::thread> threads;
      Steady::time_point start;
      for (int i = 0; i < kConcurrentReaders; ++i) {
        threads.emplace_back([&, i] {
          ready.count_down();
          go.wait();
          const auto mine = Steady::now();
          results[i] = firstRead(*engine, targets[i], &handles[i]);
          each[i] = secondsSince(mine);
        });
      }
      // The start is stamped after every thread is waiting on go, so thread creation is not
      // counted.
      ready.wait();
      start = Steady::now();
      go.count_down();
      for (auto& t : threads) t.join();
      wall = secondsSince(start);
    } else {
      for (int i = 0; i < kConcurrentReaders; ++i) {
        const auto start = Steady::now();
        results[i] = firstRead(*engine, targets[i], &handles[i]);
        each[i] = secondsSince(start);
        wall += each[i];
      }
    }
    state.SetIterationTime(wall);
    total += wall;
    slowestTotal += *std::max_element(each.begin(), each.end());
    // Every handle is released before results are checked, so a failure still leaves no copy open.
    for (auto& handle : handles) engine->syncBackTargetReleased(handle);
    engine->cleanupSyncbackSources(true);
    for (ssize_t n : results) {
      if (n != static_cast<ssize_t>(expectedFirstRead(size))) return fail(state, "a first read returned " + std::to_string(n));
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = total / iterations * 1e3;
  state.counters["slowest_reader_ms"] = slowestTotal / iterations * 1e3;
  state.counters["fill_MBps"] = static_cast<double>(size) * kConcurrentReaders / (total / iterations) / 1e6;
}

// `path` as a file of the size of `model` with its blocks allocated.
bool allocateLike(const std::string& path, const std::string& model) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fallocate(fd, 0, 0, st.st_size) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A dirty copy of the write-back size is encrypted back at release. Every iteration rewrites
// the whole copy through the engine first (not timed), then times the release; then times the
// container writer alone on the same plain file in the same state, for the share.
// `flushCopy`: the copy's pages reach the disk before the release, as the writer's input has.
void writeBack(benchmark::State& state, bool flushCopy) {
  const std::uint64_t size = g_world.settings().writeBackSize;
  const auto target = g_world.container("write-back", size, true);
  if (!target) return fail(state, "cannot make the container");
  const std::string plain = g_world.plainOf("write-back");
  const std::string writerOut = g_world.storage() + "/writer-alone.quelvix";
  EngineSlot engine{g_world.newEngine()};
  double engineTotal = 0, writerTotal = 0;
  std::uint64_t tag = flushCopy ? 1u << 20 : 0;
  static int runs = 0;
  for (auto _ : state) {
    // The writer replaces a container of the same size too, as the write-back does.
    if (!allocateLike(writerOut, *target)) return fail(state, "cannot make the container the writer replaces");
    auto opened = engine->openSyncBackForTarget(*target, O_RDWR);
    if (opened.error != 0) return fail(state, "open for writing: errno " + std::to_string(opened.error));
    ++tag;
    for (std::uint64_t off = 0; off < size; off += kPiece) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - off));
      const qx::Bytes piece = g_world.piece(tag, off);
      // The handle is released before failing, so the engine holds no open copy.
      if (engine->writeToTarget(opened.handle, piece.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
        engine->syncBackTargetReleased(opened.handle);
        return fail(state, "write to the copy failed");
      }
    }
    // Forces the copy's data pages onto the disk, like the writer's input that writePlain flushed.
    if (flushCopy) ::fdatasync(opened.handle.fd);

    // Alternate which goes first, so neither always follows the other's disk traffic.
    const bool writerFirst = (runs++ % 2) == 1;
    double writerSeconds = 0;
    bool written = true;
    const auto runWriter = [&] {
      const auto start = Steady::now();
      qx::QuelvixFileWriterV2 writer(g_world.user(), &g_world.keys());
      written = writer.encrypt(plain, writerOut, true);
      writerSeconds = secondsSince(start);
    };
    if (writerFirst) runWriter();
    const auto start = Steady::now();
    const int error = engine->syncBackTargetReleased(opened.handle);
    const double engineSeconds = secondsSince(start);
    if (error != 0) return fail(state, "write-back: errno " + std::to_string(error));
    if (!writerFirst) runWriter();
    if (!written) return fail(state, "the container writer failed");

    // Only the release is the benchmark's time; the writer's time goes only to the counters.
    state.SetIterationTime(engineSeconds);
    engineTotal += engineSeconds;
    writerTotal += writerSeconds;
  }
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  // Rates are bytes over total seconds: 1 GiB in 4 s gives 268.4 MB/s. share_pct is writer time
  // over engine time: 3 s against 4 s gives 75, and higher means the write-back is closer to the
  // writer's speed.
  state.counters["writeback_MBps"] = bytes / engineTotal / 1e6;
  state.counters["writer_MBps"] = bytes / writerTotal / 1e6;
  state.counters["share_pct"] = 100.0 * writerTotal / engineTotal;
  // Clean-up and removal of the writer's output run once, after all iterations.
  engine->cleanupSyncbackSources(true);
  ::unlink(writerOut.c_str());
}

// The plain size of every small container; lookUpAll expects attributesOfTarget to report exactly
// this.
constexpr std::uint64_t kSmallPlain = 1000;

// The small containers of the look-ups: copies of one container in folders of 100.
const std::vector<std::string>* attributeTargets() {
  static std::optional<std::vector<std::string>> targets = []() -> std::optional<std::vector<std::string>> {
    const auto model = g_world.container("attribute-model", kSmallPlain);
    if (!model) return std::nullopt;
    std::error_code ec;
    std::vector<std::string> out;
    const std::uint64_t count = g_world.settings().attributeFiles;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string folder = g_world.storage() + "/many/" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(folder, ec);
      const std::string target = folder + "/file-" + std::to_string(i) + ".quelvix";
      if (!fs::copy_file(*model, target, fs::copy_options::overwrite_existing, ec)) return std::nullopt;
      out.push_back(target);
    }
    return out;
  }();
  return targets ? &*targets : nullptr;
}

// Keeps looking up after a wrong size, so the timing always covers every target. The result is
// true only if each size matched.
bool lookUpAll(qx::SyncBackForFuse& engine, const std::vector<std::string>& targets) {
  bool ok = true;
  for (const auto& target : targets) {
    int error = 0;
    const auto st = engine.attributesOfTarget(target, &error);
    ok = ok && st && static_cast<std::uint64_t>(st->st_size) == kSmallPlain;
  }
  return ok;
}

// attributesOfTarget over every small container: with a new engine (empty size cache, every
// header parsed) or a second pass with the sizes cached. The page cache is warm in both.
void attributeLookUps(benchmark::State& state, bool warm) {
  const auto* targets = attributeTargets();
  if (targets == nullptr) return fail(state, "cannot make the small containers");
  // In the cold case the slot starts empty, and its destructor still clears the decrypter's
  // engine.
  EngineSlot engine;
  if (warm) {
    engine.engine = g_world.newEngine();
    if (!lookUpAll(*engine, *targets)) return fail(state, "a plain size was wrong");
  }
  double total = 0;
  for (auto _ : state) {
    if (!warm) engine.engine = g_world.newEngine();
    const auto start = Steady::now();
    const bool ok = lookUpAll(*engine, *targets);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    total += seconds;
    if (!ok) return fail(state, "a plain size was wrong");
    if (!warm) engine.engine.reset();
  }
  const double lookUps = static_cast<double>(targets->size()) * static_cast<double>(state.iterations());
  state.counters["per_lookup_us"] = total / lookUps * 1e6;
  state.SetItemsProcessed(static_cast<std::int64_t>(lookUps));
}

// Keeps every repetition's counters for the summary with the spread.
class SpreadReporter : public benchmark::ConsoleReporter {
 public:
  // Console output stays as usual, tabular when stdout is not a terminal. Counters are collected
  // by function_name, which is the registered name such as "concurrent/8_at_once"; errored runs
  // and aggregate rows are skipped, so each vector gets one value per repetition.
  SpreadReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto& byCounter = samples[run.run_name.function_name];
      for (const auto& [name, counter] : run.counters) byCounter[name].push_back(counter.value);
    }
  }
  // name -> counter -> one value per repetition
  std::map<std::string, std::map<std::string, std::vector<double>>> samples;
};

// Filled by spreadOf: min, median and max of the values, with count 0 meaning there were none.
struct Spread {
  double min = 0, median = 0, max = 0;
  std::size_t count = 0;
};
// Takes the vector by value so sorting leaves the caller's samples alone. An even count averages
// the middle two: {1, 3, 4, 8} gives 3.5. An empty input gives all zeros.
Spread spreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// Counters print sorted by name, with items_per_second left out. value() returns an empty vector
// for a benchmark or counter that did not run, for example one excluded by a filter, and the
// sections that use it are then skipped.
void printSummary(const SpreadReporter& reporter) {
  std::printf("\nsummary: median [min .. max] over repetitions\n");
  for (const auto& [name, counters] : reporter.samples) {
    std::printf("  %-34s", name.c_str());
    for (const auto& [counter, values] : counters) {
      if (counter == "items_per_second") continue;
      const Spread s = spreadOf(values);
      std::printf("  %s %.4g [%.4g .. %.4g]", counter.c_str(), s.median, s.min, s.max);
    }
    std::printf("\n");
  }
  const auto value = [&](const std::string& name, const std::string& counter) -> std::vector<double> {
    auto it = reporter.samples.find(name);
    if (it == reporter.samples.end()) return {};
    auto c = it->second.find(counter);
    return c == it->second.end() ? std::vector<double>{} : c->second;
  };
  const auto alone = value("concurrent/8_one_after_another", "wall_ms");
  const auto together = value("concurrent/8_at_once", "wall_ms");
  if (!alone.empty() && !together.empty()) {
    // Repetitions are paired in order; each ratio compares neighbouring runs.
    std::vector<double> ratios;
    // Pairs run up to the shorter list. Below 1.00 means running at once was faster: 600 ms
    // against 1,000 ms gives 0.60.
    for (std::size_t i = 0; i < std::min(alone.size(), together.size()); ++i) ratios.push_back(together[i] / alone[i]);
    const Spread s = spreadOf(ratios);
    std::printf("concurrent: 8 at once / 8 x alone = %.2f [%.2f .. %.2f] (1.00 = no gain from running at once)\n",
                s.median, s.min, s.max);
  }
  for (const char* name : {"write_back/copy_flushed", "write_back/copy_dirty"}) {
    const auto share = value(name, "share_pct");
    if (share.empty()) continue;
    const Spread s = spreadOf(share);
    std::printf("%s: write-back at %.0f%% [%.0f .. %.0f] of the container writer (target >= 90%%)\n", name, s.median,
                s.min, s.max);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions are added unless any argument starts with --benchmark_repetitions. args
  // keeps a pointer into repetitions, which lives until main returns.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Unknown flags end the run with exit code 1 before any files are made.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  const Settings settings = Settings::fromEnvironment();
  std::string why;
  // A failed setup removes whatever was already made and exits with code 2.
  if (!g_world.init(settings, &why)) {
    std::fprintf(stderr, "syncback_bench: %s\n", why.c_str());
    g_world.removeAll();
    return 2;
  }
  // The sink is installed only after setup succeeded, so fail() can show the engine's recent
  // lines.
  g_log.install();
  std::printf("files under %s (removed at the end unless QX_BENCH_KEEP=1)\n", g_world.root().c_str());

  for (std::uint64_t size : settings.firstReadSizes) {
    auto* b = benchmark::RegisterBenchmark(("first_read/" + sizeName(size)).c_str(),
                                           [size](benchmark::State& s) { firstReadLatency(s, size); });
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    // Per size: 1 GiB runs once, 100 MiB three times, and 16 MiB and below repeat for at least 0.5
    // s.
    if (size >= 512 * kMiB) {
      b->Iterations(1);
    } else if (size >= 64 * kMiB) {
      b->Iterations(3);
    } else {
      b->MinTime(0.5);
    }
  }
  benchmark::RegisterBenchmark("concurrent/8_one_after_another", [](benchmark::State& s) { concurrentFirstReads(s, false); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("concurrent/8_at_once", [](benchmark::State& s) { concurrentFirstReads(s, true); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("write_back/copy_flushed", [](benchmark::State& s) { writeBack(s, true); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("write_back/copy_dirty", [](benchmark::State& s) { writeBack(s, false); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("attributes/cold", [](benchmark::State& s) { attributeLookUps(s, false); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("attributes/warm", [](benchmark::State& s) { attributeLookUps(s, true); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

  std::printf("sizes: first reads %s..%s, concurrent 8 x %s, write-back %s, %llu small containers\n",
              settings.firstReadSizes.empty() ? "-" : sizeName(settings.firstReadSizes.front()).c_str(),
              settings.firstReadSizes.empty() ? "-" : sizeName(settings.firstReadSizes.back()).c_str(),
              sizeName(settings.concurrentSize).c_str(), sizeName(settings.writeBackSize).c_str(),
              static_cast<unsigned long long>(settings.attributeFiles));
  SpreadReporter reporter;
  // The custom reporter records every repetition's counters for printSummary.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  // The sink is cleared before the world is removed, so no later log line reaches the RecentLog
  // the sink captured.
  qx::Log::setSink({});
  g_world.removeAll();
  benchmark::Shutdown();
  return 0;
}
