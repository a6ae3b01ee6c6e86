// Key cache figures: lookups from the cache under concurrent callers, and storing 10,000 keys
// with each durability setting and number of concurrent writers.
//
// The database lives under $QX_BENCH_DIR (default: the system temporary folder); sync costs
// depend on that file system, so run it where the user's cache folder would be.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {
namespace {

// Creates a fresh folder for one fixture under $QX_BENCH_DIR, or the system temporary folder when
// that is unset. mkdtemp replaces the six X characters inside pattern's own buffer and returns a
// pointer into it, so the result is copied into the returned string before pattern goes away.
std::string benchFolder() {
  const char* dir = std::getenv("QX_BENCH_DIR");
  std::filesystem::path base = dir != nullptr ? dir : std::filesystem::temp_directory_path();
  std::string pattern = (base / "qx-keys-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Random bytes as URL-safe Base64 text. The result serves both as a fingerprint and as a value
// inside the JSON descriptor, because that alphabet holds no character JSON must escape.
std::string randomText(std::size_t bytes) { return Base64::encodeUrl(Digest::randomBytes(bytes)); }

// A descriptor of the size the container writer stores.
std::string descriptor() {
  // The raw string literals carry the JSON quotes without escaping. Each call draws two fresh
  // 32-byte values, so every stored key gets its own descriptor.
  return R"({"type":"AESCBC256HMACSHA1","key":")" + randomText(32) + R"(","hmac_key":")" + randomText(32) + R"("})";
}

// Makes `count` random fingerprints of 32 bytes each. reserve sizes the vector once, so filling
// 10,000 entries never reallocates.
std::vector<std::string> fingerprints(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(randomText(32));
  return out;
}

// CPU time of the calling thread: the lookup's own cost, whatever else the machine is running.
double threadCpuMicros() {
  // ts starts zeroed, so a failed clock_gettime reads as 0. The conversion gives microseconds: 2 s
  // and 500,000 ns become 2,000,500.
  timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Nearest rank without interpolation: rank = floor(p × (n − 1)), so 1,000 samples at p = 0.99 give
// rank 989, and p = 1.0 gives the largest sample. nth_element only partly reorders samples, which
// is why the vector is taken by non-const reference; later calls on the same vector still work
// because nth_element accepts any order. An empty vector returns 0 before size() − 1 can wrap.
double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return samples[rank];
}

// One database in its own temporary folder. Members are built in declaration order, so the folder
// exists before signIn uses it, and db is destroyed before delegate.
struct Fixture {
  std::string folder = benchFolder();
  FakeKeyCacheDelegate delegate;
  std::unique_ptr<QXFileKeyDatabase> db;
  ~Fixture() {
    // The database is closed before its folder is deleted under it.
    db.reset();
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // db stays null until this runs, so every benchmark calls it before touching the database. It
  // opens FileKeys.sqlite in the fixture folder with the chosen sync mode and signs in a fixed
  // user with the fixture's delegate.
  void signIn(QXFileKeyDatabase::Synchronous synchronous) {
    db = std::make_unique<QXFileKeyDatabase>(QXFileKeyDatabase::Options{folder + "/FileKeys.sqlite", synchronous});
    db->initCacheForUser("bench@example.com", "password", &delegate);
  }
};

// Each iteration: `callers` threads start together and each looks up 200 cached keys.
void BM_CachedLookup(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 200;
  Fixture f;
  f.signIn(QXFileKeyDatabase::Synchronous::Normal);
  // 10,000 keys are stored once before the timed loop, so storing them is not counted. Every
  // fingerprint later looked up is among them.
  const auto fps = fingerprints(10000);
  for (const auto& fp : fps) f.db->addFileKey(descriptor(), fp);

  std::vector<double> micros;
  std::vector<double> cpuMicros;
  // The fixed seed gives every run the same per-thread seeds, and so the same lookup sequence.
  std::mt19937 rng(42);
  for (auto _ : state) {
    // Each thread writes only its own vectors, so the samples need no lock; they are merged after
    // join.
    std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(callers));
    std::vector<std::vector<double>> cpuPerCaller(static_cast<std::size_t>(callers));
    // Each thread blocks in arrive_and_wait until all `callers` threads have arrived, so the
    // lookups start together instead of being staggered by thread creation.
    std::latch start(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      // Seeds are drawn here on the benchmark thread, so rng is never used from two threads.
      const unsigned seed = rng();
      threads.emplace_back([&, c, seed] {
        std::mt19937 local(seed);
        auto& mine = perCaller[static_cast<std::size_t>(c)];
        auto& mineCpu = cpuPerCaller[static_cast<std::size_t>(c)];
        mine.reserve(kPerCaller);
        mineCpu.reserve(kPerCaller);
        start.arrive_and_wait();
        for (int i = 0; i < kPerCaller; ++i) {
          const auto& fp = fps[local() % fps.size()];
          // The thread CPU clock brackets the steady-clock pair: wall time shows waiting on other
          // callers, and CPU time shows the lookup's own work.
          const double cpu0 = threadCpuMicros();
          const auto t0 = std::chrono::steady_clock::now();
          auto key = f.db->getFileKeyForFingerprint(fp);
          const auto t1 = std::chrono::steady_clock::now();
          mineCpu.push_back(threadCpuMicros() - cpu0);
          // Every fingerprint was stored during setup, so an empty result marks the run as
          // errored.
          if (!key) state.SkipWithError("lookup missed");
          benchmark::DoNotOptimize(key);
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    // Samples add up over all iterations: 10 iterations × 10 callers × 200 lookups gives 20,000
    // samples.
    for (auto& v : perCaller) micros.insert(micros.end(), v.begin(), v.end());
    for (auto& v : cpuPerCaller) cpuMicros.insert(cpuMicros.end(), v.begin(), v.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = percentile(micros, 1.0);
  state.counters["p50_cpu_us"] = percentile(cpuMicros, 0.50);
  state.counters["p99_cpu_us"] = percentile(cpuMicros, 0.99);
}
// Iterations(10) fixes the sample count. UseRealTime reports wall time because the work runs on
// other threads, not the benchmark thread.
BENCHMARK(BM_CachedLookup)->ArgName("callers")->Arg(1)->Arg(10)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 keys stored by `writers` threads, as a folder of small files being written.
void BM_AddFileKey10000(benchmark::State& state) {
  // A nonzero first argument selects Full sync, and zero selects Normal.
  const auto synchronous = state.range(0) != 0 ? QXFileKeyDatabase::Synchronous::Full : QXFileKeyDatabase::Synchronous::Normal;
  const int writers = static_cast<int>(state.range(1));
  constexpr int kKeys = 10000;
  const auto fps = fingerprints(kKeys);
  std::vector<std::string> descriptors;
  // Descriptors are built before the loop, so their random generation is not timed.
  for (int i = 0; i < kKeys; ++i) descriptors.push_back(descriptor());

  double seconds = 0;
  std::uint64_t commits = 0;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    // Making the folder, opening the database and signing in stay out of the library's timer.
    state.PauseTiming();
    Fixture f;
    f.signIn(synchronous);
    // Baselines are taken after sign-in, so only commits and syncs caused by the writes are
    // counted.
    const auto commitsBefore = f.db->commitCount();
    const auto syncsBefore = f.db->syncCount();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        // Writer w stores indices w, w + writers, and so on. With 8 writers, writer 3 stores 3,
        // 11, 19 and onward, so each of the 10,000 keys is stored exactly once.
        for (int i = w; i < kKeys; i += writers) f.db->addFileKey(descriptors[static_cast<std::size_t>(i)], fps[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    commits += f.db->commitCount() - commitsBefore;
    syncs += f.db->syncCount() - syncsBefore;
    state.PauseTiming();
    // The count check and the database close run under PauseTiming, so neither adds to the
    // library's time.
    if (f.db->getAllCachedFingerprints().size() != static_cast<std::size_t>(kKeys)) state.SkipWithError("keys lost");
    f.db.reset();
    state.ResumeTiming();
  }
  // Iterations(1) makes runs 1, so each counter is the figure of one run of 10,000 keys.
  const double runs = static_cast<double>(state.iterations());
  state.counters["total_ms"] = seconds * 1000 / runs;
  // Per-key cost: 2.5 s for 10,000 keys gives 250 µs per key.
  state.counters["per_key_us"] = seconds * 1e6 / runs / kKeys;
  state.counters["commits"] = static_cast<double>(commits) / runs;
  state.counters["deferred_syncs"] = static_cast<double>(syncs) / runs;
}
// ArgsProduct gives four cases: Normal or Full sync, each with 1 or 8 writers.
BENCHMARK(BM_AddFileKey10000)
    ->ArgNames({"full_sync", "writers"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx

BENCHMARK_MAIN();
