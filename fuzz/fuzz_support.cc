/*
 * Gives fuzz targets an in-memory file reachable by path, one scratch folder per process and a way
 * to mute logging. A MemoryFile keeps one memfd for its lifetime, and set truncates it before
 * writing, so each run sees only the current input. scratchFolder creates its folder on the first
 * call and registers its removal at exit.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/util/log.h"

namespace qx::fuzz {

MemoryFile::MemoryFile(const char* name) {
  fd_ = ::memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) std::abort();
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

bool MemoryFile::set(ByteView data) {
  if (::ftruncate(fd_, 0) != 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    // A zero or negative return gives false at once instead of retrying, so a write that makes no
    // progress cannot loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const std::string& scratchFolder() {
  // Never destroyed: the exit handler that removes the folder still needs the name.
  static const std::string* folder = [] {
    const char* base = std::getenv("TMPDIR");
    auto* name = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx-fuzz-XXXXXX");
    if (::mkdtemp(name->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchFolder(), ec);
    });
    return name;
  }();
  return *folder;
}

void silenceLog() {
  Log::setSink([](Log::Level, std::string_view) {});
}

}  // namespace qx::fuzz
