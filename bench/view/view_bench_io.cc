// The file operations the view benchmark times, without a shell or a page-cache-hungry tool in
// between. Prints one line of "key=value" figures per command; exits non-zero on any failure.
//
//   view_bench_io write FILE MIB          1 MiB writes of random bytes, fsync, close
//   view_bench_io read FILE               1 MiB reads to the end
//   view_bench_io stat LIST ROUNDS        stat every path named in LIST (one a line), ROUNDS times
//   view_bench_io settle SRC DST SECONDS  waits until every regular file under SRC has a complete
//                                         container under DST (name + ".quelvix")
//   view_bench_io settle-one PLAINSIZE CONTAINER SECONDS   the same for one container
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1u << 20;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "view_bench_io: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

int writeFile(const std::string& path, long mib) {
  std::vector<unsigned char> buffer(kChunk);
  std::mt19937_64 random(12345);
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(buffer.data() + i, &v, 8);
  }
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", path);
  for (long i = 0; i < mib; ++i) {
    buffer[0] = static_cast<unsigned char>(i);  // no two chunks alike
    std::size_t done = 0;
    while (done < kChunk) {
      const ssize_t n = ::write(fd, buffer.data() + done, kChunk - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write", path);
      done += static_cast<std::size_t>(n);
    }
  }
  const double written = since(start);
  if (::fsync(fd) != 0) return fail("fsync", path);
  const double synced = since(start);
  if (::close(fd) != 0) return fail("close", path);
  const double closed = since(start);
  std::printf("bytes=%lld write_s=%.4f fsync_s=%.4f close_s=%.4f total_s=%.4f\n",
              static_cast<long long>(mib) * static_cast<long long>(kChunk), written, synced - written,
              closed - synced, closed);
  return 0;
}

int readFile(const std::string& path) {
  std::vector<unsigned char> buffer(kChunk);
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  const double opened = since(start);
  long long total = 0;
  double first = -1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", path);
    if (first < 0) first = since(start);
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  std::printf("bytes=%lld open_s=%.4f first_byte_s=%.4f total_s=%.4f\n", total, opened, first, since(start));
  return 0;
}

int statFiles(const std::string& listPath, long rounds) {
  std::vector<std::string> paths;
  FILE* list = std::fopen(listPath.c_str(), "r");
  if (list == nullptr) return fail("open", listPath);
  char line[4096];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string p(line);
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    if (!p.empty()) paths.push_back(p);
  }
  std::fclose(list);
  struct stat st {};
  const auto start = Clock::now();
  long long count = 0;
  for (long r = 0; r < rounds; ++r) {
    for (const auto& p : paths) {
      if (::stat(p.c_str(), &st) != 0) return fail("stat", p);
      ++count;
    }
  }
  const double seconds = since(start);
  std::printf("stats=%lld total_s=%.4f per_s=%.1f\n", count, seconds, static_cast<double>(count) / seconds);
  return 0;
}

// A version 2 container is complete when its payload (IV, ciphertext with PKCS#7 padding,
// payload MAC) has the size the plain file calls for and the header records that size.
bool containerComplete(const std::string& path, std::uint64_t plainSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[48];
  struct stat st {};
  const bool read = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                    ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!read) return false;
  auto be = [&](int offset, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | header[offset + i];
    return v;
  };
  if (be(0, 4) != 2) return false;
  const std::uint64_t payload = be(36, 8);
  const std::uint64_t metadata = be(44, 4);
  const std::uint64_t expected = 16 + (plainSize / 16 + 1) * 16 + 20;
  return payload == expected && static_cast<std::uint64_t>(st.st_size) == 48 + metadata + payload;
}

void listRegular(const std::string& dir, const std::string& relative, std::vector<std::pair<std::string, std::uint64_t>>* out) {
  DIR* d = ::opendir((dir + relative).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = relative + "/" + name;
    struct stat st {};
    if (::lstat((dir + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      listRegular(dir, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      out->emplace_back(rel, static_cast<std::uint64_t>(st.st_size));
    }
  }
  ::closedir(d);
}

int settle(const std::vector<std::pair<std::string, std::uint64_t>>& files, const std::string& dst, double seconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t next = 0;  // every file before it was complete once; a complete container stays so
  auto pause = std::chrono::milliseconds(1);
  while (next < files.size()) {
    if (containerComplete(dst + files[next].first + ".quelvix", files[next].second)) {
      ++next;
      pause = std::chrono::milliseconds(1);
      continue;
    }
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "view_bench_io: %s%s.quelvix not complete after %.0f s\n", dst.c_str(),
                   files[next].first.c_str(), seconds);
      return 1;
    }
    std::this_thread::sleep_for(pause);  // polling the storage with a deadline, no fixed wait
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  std::printf("files=%zu settle_s=%.4f\n", files.size(), since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 4) return writeFile(argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "read" && argc == 3) return readFile(argv[2]);
  if (command == "stat" && argc == 4) return statFiles(argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "settle" && argc == 5) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    listRegular(argv[2], "", &files);
    return settle(files, argv[3], std::strtod(argv[4], nullptr));
  }
  if (command == "settle-one" && argc == 5) {
    const std::vector<std::pair<std::string, std::uint64_t>> files = {
        {"", std::strtoull(argv[2], nullptr, 10)}};
    std::string container = argv[3];
    const std::string suffix = ".quelvix";
    if (container.size() > suffix.size() && container.compare(container.size() - suffix.size(), suffix.size(), suffix) == 0) {
      container.resize(container.size() - suffix.size());
    }
    return settle(files, container, std::strtod(argv[4], nullptr));
  }
  std::fputs("usage: view_bench_io write FILE MIB | read FILE | stat LIST ROUNDS |\n"
             "       settle SRC DST SECONDS | settle-one PLAINSIZE CONTAINER SECONDS\n",
             stderr);
  return 2;
}
