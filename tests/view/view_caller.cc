// view-caller: one view operation under whatever name it was started as. Linked as "nautilus" it
// is a file manager to the view, as "dropbox" the sync client: the view goes by the process name.
//   view-caller stat PATH   "reg SIZE", "dir", "lnk", "fifo" or "other" on standard output
//   view-caller cat PATH    the bytes of PATH on standard output
//   view-caller ls DIR      the names in DIR, sorted, one per line ("." and ".." left out)
// Exit status 0 on success; 1 with "errno N" on standard error on failure; 2 on misuse.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int fail() {
  std::fprintf(stderr, "errno %d\n", errno);
  return 1;
}

bool writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int statPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail();
  if (S_ISREG(st.st_mode)) {
    std::printf("reg %lld", static_cast<long long>(st.st_size));
  } else if (S_ISDIR(st.st_mode)) {
    std::printf("dir");
  } else if (S_ISLNK(st.st_mode)) {
    std::printf("lnk");
  } else if (S_ISFIFO(st.st_mode)) {
    std::printf("fifo");
  } else {
    std::printf("other");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int cat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int rc = fail();
      ::close(fd);
      return rc;
    }
    if (n == 0) break;
    if (!writeAll(buffer, static_cast<std::size_t>(n))) return 1;
  }
  ::close(fd);
  return 0;
}

int ls(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) {
    const int rc = fail();
    ::closedir(d);
    return rc;
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) std::printf("%s\n", name.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "stat") return statPath(args[1]);
  if (args.size() == 2 && args[0] == "cat") return cat(args[1]);
  if (args.size() == 2 && args[0] == "ls") return ls(args[1]);
  std::fputs("usage: view-caller stat PATH | cat PATH | ls DIR\n", stderr);
  return 2;
}
