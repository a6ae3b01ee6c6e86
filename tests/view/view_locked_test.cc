// A locked session: plain opens wait for a password prompt that nobody answers and are refused
// at its deadline, while the sync client's reads of containers keep flowing and no request
// waits past the deadline. Calls that change a folder run while the kernel locks that folder,
// so after a refusal they are refused at once instead of waiting for another prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/view/alternate_view_host.h"
#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kEmail = "view-locked@example.com";
const std::string kPassword = "Passw0rd!";
constexpr milliseconds kPromptDeadline{3000};
// Scheduling slack on a loaded machine: a request may end this much after the deadline.
constexpr milliseconds kMargin{4000};
constexpr int kParallelOpens = 16;

std::string errnoName(int error) {
  const char* n = ::strerrorname_np(error);
  return n != nullptr ? n : std::to_string(error);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `done` holds, woken by changes in `folder`.
bool waitInFolder(const std::string& folder, const std::function<bool()>& done, std::chrono::seconds deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  ::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY);
  const auto end = Clock::now() + deadline;
  bool ok = done();
  while (!ok) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    ok = done();
  }
  ::close(fd);
  return ok;
}

// One plain open: its errno (0 when it opened) and how long it took.
struct Attempt {
  int error = 0;
  milliseconds took{0};
  Clock::time_point ended;
};

Attempt plainOpen(const std::string& path, int flags) {
  Attempt a;
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  a.error = fd < 0 ? errno : 0;
  a.ended = Clock::now();
  a.took = std::chrono::duration_cast<milliseconds>(a.ended - start);
  if (fd >= 0) ::close(fd);
  return a;
}

TEST(ViewLockedTest, PlainAccessIsRefusedAtThePromptDeadlineWhileTheSyncClientReads) {
  if (const std::string why = ViewMount::whyMountsAreUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto m = ViewMount::start(kEmail, kPassword, &error);
  ASSERT_NE(m, nullptr) << error;

  // Content written while unlocked, as a container in storage.
  const std::string content = "locked away\n" + std::string(50000, 'z');
  {
    const int fd = ::open(m->view("/notes.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  for (int i = 0; i < kParallelOpens; ++i) {
    ASSERT_EQ(::mkdir(m->view("/p" + std::to_string(i)).c_str(), 0755), 0) << std::strerror(errno);
  }
  const std::string container = m->stored("/notes.txt.quelvix");
  ASSERT_TRUE(waitInFolder(m->storage(), [&] {
    struct stat st {};
    return ::stat(container.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > content.size();
  }, std::chrono::seconds(60))) << m->hostLog();
  ASSERT_TRUE(m->stop()) << m->hostLog();
  const std::string stored = readText(container);

  AlternateViewHost::Options options;
  options.cache = m->folder() + "/cache-locked";
  options.extraArgs = {"--locked", "--prompt-deadline-ms", std::to_string(kPromptDeadline.count())};
  auto host = AlternateViewHost::start(*m, options, &error);
  ASSERT_NE(host, nullptr) << error;

  struct Case {
    const char* what;
    std::string path;
    int flags;
    bool waitsForThePrompt;
  };
  const std::vector<Case> cases = {
      {"open an existing plain file for reading", m->view("/notes.txt"), O_RDONLY, true},
      {"open an existing plain file for writing", m->view("/notes.txt"), O_WRONLY, true},
      {"create a new plain file after a refusal", m->view("/new.txt"), O_CREAT | O_WRONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Attempt a = plainOpen(c.path, c.flags);
    EXPECT_EQ(a.error, EACCES) << errnoName(a.error);
    if (c.waitsForThePrompt) {
      EXPECT_GE(a.took, kPromptDeadline - milliseconds(200)) << "refused before the prompt's deadline";
    }
    EXPECT_LE(a.took, kPromptDeadline + kMargin) << "waited past the prompt's deadline";
  }
  {
    const auto r = m->dropbox({"cat", m->view("/notes.txt.quelvix")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == stored) << "the sync client's bytes differ from storage";
  }

  // 16 plain opens at once hold 16 request threads in the prompt; the sync client's reads go on.
  // Creates in one folder reach the view one after the other (the kernel holds the folder's lock
  // for each): waiting for a prompt each would take 16 deadlines.
  struct Parallel {
    const char* what;
    std::function<std::string(int)> path;
    int flags;
    bool waitsForThePrompt;
  };
  const std::vector<Parallel> parallel = {
      {"opens of an existing file", [&](int) { return m->view("/notes.txt"); }, O_RDONLY, true},
      {"creates, each in a folder of its own",
       [&](int i) { return m->view("/p" + std::to_string(i) + "/new.txt"); }, O_CREAT | O_WRONLY, false},
      {"creates in one folder", [&](int i) { return m->view("/new-" + std::to_string(i) + ".txt"); },
       O_CREAT | O_WRONLY, false},
  };
  for (const auto& p : parallel) {
    SCOPED_TRACE(p.what);
    std::vector<Attempt> attempts(kParallelOpens);
    std::atomic<int> returned{0};
    std::vector<std::thread> openers;
    const auto launched = Clock::now();
    for (int i = 0; i < kParallelOpens; ++i) {
      openers.emplace_back([&, i] {
        attempts[i] = plainOpen(p.path(i), p.flags);
        ++returned;
      });
    }
    std::mutex readsMutex;
    std::vector<std::pair<Clock::time_point, bool>> reads;  // end time, bytes as stored
    std::thread syncClient([&] {
      while (returned.load() < kParallelOpens) {
        const auto r = m->dropbox({"cat", m->view("/notes.txt.quelvix")});
        std::lock_guard<std::mutex> lock(readsMutex);
        reads.emplace_back(Clock::now(), r.status == 0 && r.out == stored);
      }
    });
    for (auto& t : openers) t.join();
    syncClient.join();

    Clock::time_point firstReturn = Clock::time_point::max();
    milliseconds slowest{0};
    int refused = 0;
    for (const auto& a : attempts) {
      refused += a.error == EACCES;
      slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(a.ended - launched));
      firstReturn = std::min(firstReturn, a.ended);
    }
    int good = 0, duringPrompt = 0;
    for (const auto& [ended, ok] : reads) {
      good += ok;
      duringPrompt += ok && ended < firstReturn;
    }
    EXPECT_EQ(refused, kParallelOpens) << "every plain call is refused";
    EXPECT_EQ(good, static_cast<int>(reads.size())) << "a read of the sync client failed";
    if (p.waitsForThePrompt) {
      EXPECT_GE(duringPrompt, 1) << "no read of the sync client finished while the plain calls waited";
    }
    EXPECT_LE(slowest, kPromptDeadline + kMargin) << "a request stayed blocked past the deadline";
  }

  // Nothing stays blocked: the host stops at once and leaves nothing mounted.
  const auto stopping = Clock::now();
  EXPECT_TRUE(host->stop()) << host->log();
  EXPECT_LE(Clock::now() - stopping, kPromptDeadline + kMargin + std::chrono::seconds(10));
  EXPECT_FALSE(ViewMount::isMountPoint(m->mountPoint()));
}

}  // namespace
}  // namespace qx::test
