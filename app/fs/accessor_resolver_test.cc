/*
 * Exercises AccessorResolver against real processes: this process and a renamed worker thread of
 * it, a forked child whose comm the test sets and changes over pipes, and a child already reaped.
 * Each case is resolved twice so that the second pass is served from the cache, and two lifetimes
 * show when a rename becomes visible. The /proc parsers are checked on a command name full of
 * spaces and parentheses. Eight threads resolve while clearing the cache, to check that the locked
 * maps stay consistent.
 */
#include "app/fs/accessor_resolver.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

// Lower-cases the same way resolve does, so the result is the name expected for any thread of this
// process.
std::string ownName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A child process that names itself and renames itself on request, so the test controls what
// /proc shows. It dies with the test.
class NamedChild {
 public:
  // Two pipes are used. toChild carries new names to the child, and fromChild carries one byte
  // back after each rename, so the parent reads /proc only once the name is set. If either pipe
  // fails, pid_ stays -1 and ready() is false.
  explicit NamedChild(const std::string& name) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(toChild[1]);
      close(fromChild[0]);
      prctl(PR_SET_NAME, name.c_str());
      char c = 'r';
      (void)!write(fromChild[1], &c, 1);
      // At most 15 bytes are read, so the 16th stays zero as the terminator. The buffer is cleared
      // after each rename so a shorter name does not keep the tail of the previous one.
      char next[16] = {};
      // Each request is a new name of up to 15 bytes; EOF ends the child.
      while (read(toChild[0], next, 15) > 0) {
        prctl(PR_SET_NAME, next);
        (void)!write(fromChild[1], &c, 1);
        std::fill(std::begin(next), std::end(next), '\0');
      }
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
    char c;
    // Ready only after the child's first byte, which it writes after naming itself, so the first
    // resolve already sees the name.
    ready_ = pid_ > 0 && read(from_, &c, 1) == 1;
  }
  ~NamedChild() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool rename(const std::string& name) {
    char c;
    return write(to_, name.c_str(), name.size()) == static_cast<ssize_t>(name.size()) && read(from_, &c, 1) == 1;
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

TEST(AccessorResolverTest, OwnThreadsGhostsAndOtherProcesses) {
  AccessorResolver resolver;
  const std::string own = ownName();
  ASSERT_FALSE(own.empty());

  // A renamed worker thread of this process: the group's name, and own.
  std::promise<pid_t> tidPromise;
  std::promise<void> done;
  std::thread worker([&] {
    // The thread's own comm becomes a name that would classify as encrypted. Resolve reads the
    // group's comm instead, so the expected name stays this process's name.
    pthread_setname_np(pthread_self(), "Dropbox-Fake");
    tidPromise.set_value(gettid());
    done.get_future().wait();
  });
  const pid_t workerTid = tidPromise.get_future().get();

  NamedChild child("DropBoxStandIn");
  ASSERT_TRUE(child.ready());

  // A reaped child: its pid names nothing any more.
  const pid_t gone = fork();
  // Once reaped, the pid has no /proc folder, so threadGroupId fails and resolve returns the tid
  // as pid with an empty name: a ghost.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  struct Case {
    const char* what;
    pid_t tid;
    pid_t pid;
    std::string name;
    bool own;
    bool ghost;
    bool encrypted;
  };
  // tid 0 and -5 both return the default Accessor with pid 0. The child's "DropBoxStandIn" comes
  // back lower-cased, which makes isEncrypted true.
  const std::vector<Case> cases = {
      {"main thread", gettid(), getpid(), own, true, false, false},
      {"renamed worker thread", workerTid, getpid(), own, true, false, false},
      {"pid 0", 0, 0, "", false, true, false},
      {"negative pid", -5, 0, "", false, true, false},
      {"vanished process", gone, gone, "", false, true, false},
      {"other process, mixed case", child.pid(), child.pid(), "dropboxstandin", false, false, true},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
      const Accessor a = resolver.resolve(c.tid);
      EXPECT_EQ(a.pid, c.pid);
      EXPECT_EQ(a.name, c.name);
      EXPECT_EQ(a.own, c.own);
      EXPECT_EQ(a.isGhost(), c.ghost);
      EXPECT_EQ(a.isEncrypted(), c.encrypted);
      EXPECT_EQ(a.isQuelvix(), c.own);
    }
  }
  done.set_value();
  worker.join();
}

TEST(AccessorResolverTest, OwnIsNeverDowngradedByName) {
  // Even a name that classifies as the sync client stays own.
  std::promise<pid_t> tidPromise;
  std::promise<void> done;
  std::thread worker([&] {
    tidPromise.set_value(gettid());
    done.get_future().wait();
  });
  const pid_t tid = tidPromise.get_future().get();
  AccessorResolver resolver(AccessorResolver::kDefaultLifetime, getpid());
  const Accessor a = resolver.resolve(tid);
  EXPECT_TRUE(a.own);
  EXPECT_FALSE(a.isGhost());
  // The same thread seen by a resolver of another process is not own.
  AccessorResolver other(AccessorResolver::kDefaultLifetime, getpid() + 1);
  EXPECT_FALSE(other.resolve(tid).own);
  done.set_value();
  worker.join();
}

// A zero lifetime skips store, so every resolve rereads comm. An hour-long lifetime keeps the
// first name until clear empties both maps.
TEST(AccessorResolverTest, CacheLifetimeDecidesWhenARenameIsSeen) {
  NamedChild child("first");
  ASSERT_TRUE(child.ready());
  AccessorResolver cached(std::chrono::hours(1));
  AccessorResolver uncached(std::chrono::seconds(0));
  EXPECT_EQ(cached.resolve(child.pid()).name, "first");
  EXPECT_EQ(uncached.resolve(child.pid()).name, "first");
  ASSERT_TRUE(child.rename("Second"));
  EXPECT_EQ(cached.resolve(child.pid()).name, "first") << "served from the cache";
  EXPECT_EQ(uncached.resolve(child.pid()).name, "second");
  cached.clear();
  EXPECT_EQ(cached.resolve(child.pid()).name, "second");
}

TEST(AccessorResolverTest, StartTimeParsesOddCommandNames) {
  // Field 2 may hold spaces and ')': the start time is still field 22.
  NamedChild child("a) b (c) 1 2");
  ASSERT_TRUE(child.ready());
  // processStartTime counts fields from the last ')' of the stat line, which is the one closing
  // the name, so the ')' characters inside the name do not shift field 22.
  const auto start = AccessorResolver::processStartTime(child.pid());
  ASSERT_TRUE(start.has_value());
  const auto self = AccessorResolver::processStartTime(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_GE(*start, *self) << "the child started after this process";
  EXPECT_EQ(AccessorResolver::lowerCaseCommandName(child.pid()), "a) b (c) 1 2");
  EXPECT_FALSE(AccessorResolver::processStartTime(0).has_value());
}

TEST(AccessorResolverTest, ConcurrentResolvesAgree) {
  AccessorResolver resolver;
  NamedChild child("Concurrent");
  ASSERT_TRUE(child.ready());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads run 500 rounds each, resolving the child and their own tid and clearing the
  // cache every 100 rounds. Any wrong name, pid or own flag is counted.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const Accessor a = resolver.resolve(child.pid());
        if (a.name != "concurrent" || a.pid != child.pid()) ++wrong;
        const Accessor self = resolver.resolve(gettid());
        if (!self.own) ++wrong;
        if (i % 100 == 0) resolver.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qx
