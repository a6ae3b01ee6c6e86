// dropbox-recorder: a file-event watcher for the view tests. Its process name begins with
// "dropbox", so the view serves it as the sync client; started through a link named "nautilus" it
// is a file manager. The view goes by the process name only.
//   dropbox-recorder watch DIR   watches DIR (inotify, not recursive); prints "READY" once the
//                                watch is set, then one line per event and flag:
//                                "<FLAG> <cookie> <name>" (FLAG as in inotify without "IN_").
//                                Ends when standard input closes.
//   dropbox-recorder put SRC DEST  copies SRC to "DEST.part" beside DEST and renames it over DEST.
// Exit status 0 on success, 1 with "errno N" on standard error on failure, 2 on misuse.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail() {
  std::fprintf(stderr, "errno %d\n", errno);
  return 1;
}

struct Flag {
  std::uint32_t bit;
  const char* name;
};

constexpr Flag kFlags[] = {
    {IN_ACCESS, "ACCESS"},         {IN_MODIFY, "MODIFY"},       {IN_ATTRIB, "ATTRIB"},
    {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"}, {IN_OPEN, "OPEN"},
    {IN_MOVED_FROM, "MOVED_FROM"}, {IN_MOVED_TO, "MOVED_TO"},   {IN_CREATE, "CREATE"},
    {IN_DELETE, "DELETE"},         {IN_DELETE_SELF, "DELETE_SELF"}, {IN_MOVE_SELF, "MOVE_SELF"},
    {IN_IGNORED, "IGNORED"},       {IN_Q_OVERFLOW, "Q_OVERFLOW"},
};

int watch(const char* dir) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return fail();
  if (::inotify_add_watch(fd, dir, IN_ALL_EVENTS & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) < 0) return fail();
  std::printf("READY\n");
  std::fflush(stdout);
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno != EINTR) return fail();
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : ".";
        for (const auto& flag : kFlags) {
          if ((event->mask & flag.bit) != 0) std::printf("%s %u %s\n", flag.name, event->cookie, name.c_str());
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
      std::fflush(stdout);
    }
    if (fds[1].revents != 0) {
      char b[256];
      const ssize_t got = ::read(0, b, sizeof b);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
  }
  ::close(fd);
  return 0;
}

int put(const std::string& source, const std::string& destination) {
  const std::string part = destination + ".part";
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail();
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int rc = fail();
    ::close(in);
    return rc;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail();
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return fail();
  if (::rename(part.c_str(), destination.c_str()) != 0) return fail();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "watch") == 0) return watch(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "put") == 0) return put(argv[2], argv[3]);
  std::fprintf(stderr, "usage: dropbox-recorder watch DIR | put SRC DEST\n");
  return 2;
}
