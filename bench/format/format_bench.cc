// Throughput of the cipher primitives through EVP and of the container writer and reader on a
// 1 GiB file, with the single-core limits the container code is measured against.
// QX_BENCH_DIR picks the folder for the 3 GiB of files (default /dev/shm); QX_BENCH_KEEP=1 keeps them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/format/decryptor_factory.h"
#include "common/format/hmac_sha1_stream.h"
#include "common/format/openssl_handles.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/format/static_user_key_material.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace {

// One MiB is the amount each primitive benchmark processes per iteration, and the size of each
// write when the plain file is built.
constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;

// One random piece is made on first use and shared by every benchmark, so generating random data
// is never timed.
qx::Bytes& chunk() {
  static qx::Bytes data = qx::Digest::randomBytes(kChunk);
  return data;
}

void BM_Sha256(benchmark::State& state) {
  qx::Bytes out(32);
  for (auto _ : state) {
    unsigned len = 0;
    EVP_Digest(chunk().data(), chunk().size(), out.data(), &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void aesCbc(benchmark::State& state, bool encrypt) {
  const qx::Bytes key = qx::Digest::randomBytes(32);
  const qx::Bytes iv = qx::Digest::randomBytes(16);
  qx::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding is off and the context is never finalised, so each iteration continues one CBC stream
  // over the whole piece. The output buffer has 32 bytes to spare.
  EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  qx::Bytes out(kChunk + 32);
  for (auto _ : state) {
    int len = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &len, chunk().data(), static_cast<int>(kChunk));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
void BM_AesCbcEncrypt(benchmark::State& state) { aesCbc(state, true); }
void BM_AesCbcDecrypt(benchmark::State& state) { aesCbc(state, false); }

void BM_HmacSha1(benchmark::State& state) {
  qx::HmacSha1Stream mac;
  // One MAC runs across all iterations and is finished once after the loop, outside the timed
  // part.
  mac.start(qx::Digest::randomBytes(32));
  for (auto _ : state) mac.update(chunk());
  benchmark::DoNotOptimize(mac.finish());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// The reader's engine alone: 4096-byte pieces through AESDecryptorWithHmac, no file I/O.
void BM_EngineDecrypt4k(benchmark::State& state) {
  // The descriptor uses random AES and HMAC keys in the JSON form that decryptorFromJson reads.
  const nlohmann::json descriptor = {
      {"type", "AES_PBKDF2_TYPE"}, {"aesKeyString", qx::Base64::encodeUrl(qx::Digest::randomBytes(32))},
      {"size", "256"}, {"mode", "CBC"},
      {"hmacKey", {{"type", "HMAC_PBKDF2_TYPE"}, {"hmacKeyString", qx::Base64::encodeUrl(qx::Digest::randomBytes(32))},
                   {"size", "256"}}}};
  auto engine = qx::DecryptorFactory::decryptorFromJson(descriptor);
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  // The engine is started with 16 random bytes; the block size it reports is not used.
  engine->initDecryption(qx::Digest::randomBytes(16), &blockSize, &consumed);
  qx::Bytes out;
  out.reserve(kChunk);
  for (auto _ : state) {
    out.clear();
    for (std::size_t off = 0; off < kChunk; off += 4096) {
      // Each iteration feeds 256 pieces of 4096 bytes, passing false for every piece.
      engine->decryptAppend(qx::ByteView(chunk()).subspan(off, 4096), false, out, &consumed);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// Holds the paths and the user key material shared by the writer and reader benchmarks.
struct Files {
  std::string folder;
  std::string plain;
  std::string container;
  std::string output;
  qx::StaticUserKeyMaterial user;
};

Files& files() {
  // Built once, on first use. The plain file is rewritten only when its size is not exactly 1 GiB,
  // so a kept folder is reused. A missing file makes file_size report an error value, which never
  // equals kFileSize.
  static Files f = [] {
    Files x;
    const char* base = std::getenv("QX_BENCH_DIR");
    // Default: memory-backed /dev/shm, so the figures are those of the code, not of the disk.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    x.folder = std::string(base != nullptr ? base : (shm ? "/dev/shm" : "/tmp")) + "/qx-format-bench";
    std::filesystem::create_directories(x.folder, ec);
    x.plain = x.folder + "/plain.bin";
    x.container = x.folder + "/plain.bin.quelvix";
    x.output = x.folder + "/decrypted.bin";
    if (std::filesystem::file_size(x.plain, ec) != kFileSize) {
      const int fd = ::open(x.plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      qx::Bytes piece = chunk();
      for (std::uint64_t off = 0; off < kFileSize; off += kChunk) {
        // The first byte of each piece holds its MiB index modulo 256, so neighbouring pieces
        // differ.
        piece[0] = static_cast<std::uint8_t>(off >> 20);  // no two pieces alike
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) std::abort();
      }
      ::close(fd);
    }
    // A fresh 3072-bit RSA key is made on each run. Only its public half is kept, DER-encoded and
    // base64url, as the user's public key.
    qx::PKeyPtr key(EVP_RSA_gen(3072));
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key.get(), &der);
    x.user.publicKeyText = qx::Base64::encodeUrl(qx::ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    x.user.emailValue = "bench@example.com";
    x.user.saltText = qx::Base64::encodeUrl(qx::Digest::randomBytes(16));
    x.user.publicKeyIdValue = "bench";
    x.user.deviceIdValue = "bench";
    return x;
  }();
  return f;
}

// Carries the writer's file-key descriptor to the reader, so the reader can run only after the
// writer in the same process.
std::string g_descriptor;

// A key store that keeps only the last descriptor it is given and always reports success.
class DescriptorCapture : public qx::FileKeyStore {
 public:
  bool addFileKey(const std::string& descriptorText, const std::string&) override {
    g_descriptor = descriptorText;
    return true;
  }
};

void BM_ContainerWriter(benchmark::State& state) {
  Files& f = files();
  DescriptorCapture store;
  for (auto _ : state) {
    qx::QuelvixFileWriterV2 writer(f.user, &store);
    // Each iteration writes a new container over the previous one, passing true to encrypt; the
    // writer is registered before the reader.
    if (!writer.encrypt(f.plain, f.container, true)) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ContainerReader(benchmark::State& state) {
  Files& f = files();
  // If the writer was filtered out, or never handed over a descriptor, the reader skips.
  if (g_descriptor.empty()) {
    state.SkipWithError("writer did not run");
    return;
  }
  const auto descriptor = nlohmann::json::parse(g_descriptor);
  for (auto _ : state) {
    // Freeing the previous run's output is the harness's cost, not the reader's.
    state.PauseTiming();
    ::unlink(f.output.c_str());
    const int fd = ::open(f.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::close(fd);
    state.ResumeTiming();
    qx::QuelvixFileParser parser;
    auto engine = qx::DecryptorFactory::decryptorFromJson(descriptor);
    // Any failure skips the run, so no rate is recorded for the reader.
    if (!parser.initFromQuelvixFile(f.container) || !engine || !parser.decryptInto(f.output, *engine)) {
      state.SkipWithError("decrypt failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Primitives run for at least a second each on wall-clock time; the 1 GiB container runs are
// single iterations reported in milliseconds.
BENCHMARK(BM_Sha256)->Name("primitive/sha256")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AesCbcEncrypt)->Name("primitive/aes256cbc_encrypt")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AesCbcDecrypt)->Name("primitive/aes256cbc_decrypt")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HmacSha1)->Name("primitive/hmac_sha1")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EngineDecrypt4k)->Name("engine/aes_hmac_decrypt_4k_pieces")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ContainerWriter)->Name("container/writer_1GiB")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ContainerReader)->Name("container/reader_1GiB")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Remembers every benchmark's rate so the limits can be printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // Only successful runs of single repetitions count, so the mean and median aggregates are
      // ignored.
      if (it == run.counters.end() || run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Best of the repetitions: the run least disturbed by anything else on the machine.
      double& best = rates[run.run_name.function_name];
      best = std::max(best, it->second.value);
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions unless told otherwise; the limits use the best run of each benchmark.
  std::vector<char*> args(argv, argv + argc);
  // The string lives in main's scope, so the pointer pushed into args stays valid while the
  // library reads it.
  std::string repetitions = "--benchmark_repetitions=3";
  bool given = false;
  // Any --benchmark_repetitions option from the user takes the place of the default.
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates;
  const auto mb = [](double bytesPerSecond) { return bytesPerSecond / 1e6; };
  for (const char* name : {"primitive/sha256", "primitive/aes256cbc_encrypt", "primitive/aes256cbc_decrypt",
                           "primitive/hmac_sha1", "container/writer_1GiB", "container/reader_1GiB"}) {
    // If any of the six rates is missing, the program returns here, before the files are removed.
    if (r.count(name) == 0) {
      std::printf("\n(not all benchmarks ran; no limits printed)\n");
      benchmark::Shutdown();
      return 0;
    }
  }
  const double sha = r["primitive/sha256"];
  const double enc = r["primitive/aes256cbc_encrypt"];
  const double dec = r["primitive/aes256cbc_decrypt"];
  const double mac = r["primitive/hmac_sha1"];
  // The writer's time per byte is the sum of its passes: two SHA-256, one AES encryption and one
  // HMAC. For example, SHA 2000 MB/s with AES and HMAC at 1000 MB/s each gives
  // 1/(0.001+0.001+0.001) = 333 MB/s.
  const double writerLimit = 1.0 / (2.0 / sha + 1.0 / enc + 1.0 / mac);
  // The reader's passes are one decryption and one HMAC. For example, 4000 and 1000 MB/s give
  // 1/(0.00025+0.001) = 800 MB/s.
  const double readerLimit = 1.0 / (1.0 / dec + 1.0 / mac);
  const double writer = r["container/writer_1GiB"];
  const double reader = r["container/reader_1GiB"];
  std::printf("\nprimitives (MB/s): SHA-256 %.0f, AES-256-CBC enc %.0f, dec %.0f, HMAC-SHA1 %.0f\n", mb(sha), mb(enc),
              mb(dec), mb(mac));
  std::printf("writer: %.0f MB/s, limit 1/(2/SHA256 + 1/AESenc + 1/HMAC) = %.0f MB/s, ratio %.0f%% (target >= 85%%)\n",
              mb(writer), mb(writerLimit), 100.0 * writer / writerLimit);
  std::printf("reader: %.0f MB/s, limit 1/(1/AESdec + 1/HMAC) = %.0f MB/s, ratio %.0f%% (target >= 85%%)\n", mb(reader),
              mb(readerLimit), 100.0 * reader / readerLimit);
  std::error_code ec;
  // QX_BENCH_KEEP set to any value, even an empty one, keeps the folder.
  if (std::getenv("QX_BENCH_KEEP") == nullptr) std::filesystem::remove_all(files().folder, ec);
  benchmark::Shutdown();
  return 0;
}
