/*
 * Checks ProcessTable against real processes. NamedSleeper copies the system sleep binary into a
 * temporary folder under a chosen file name and spawns it. The child's command name comes from
 * that file name, not from argv[0], which is "sleeper". The sleeper kills and reaps its child on
 * stop() or when it is destroyed. The first test finds the child by its lower- and upper-cased
 * prefix and waits for it to vanish. The second leaves the child as a zombie and checks that it is
 * not counted.
 */
#include "app/platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "common/format/format_test_support.h"

extern char** environ;

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool containsPid(const std::vector<ProcessTable::Process>& list, pid_t pid) {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.pid == pid; });
}

// A copy of sleep under a name of our choosing, running until the object goes.
class NamedSleeper {
 public:
  NamedSleeper(const TempDir& dir, const std::string& name) {
    const std::string program = dir.file(name);
    std::error_code ec;
    // Copy and chmod errors are not checked here; the tests check pid() instead.
    std::filesystem::copy_file("/bin/sleep", program, ec);
    ::chmod(program.c_str(), 0755);
    char arg0[] = "sleeper";
    // The child sleeps far longer than the 15 s wait below, so it ends only through stop().
    char arg1[] = "300";
    char* argv[] = {arg0, arg1, nullptr};
    // On failure pid_ is set to -1, which the tests' ASSERT_GT catches.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedSleeper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessTableTest, FindsAProcessOfOursByNamePrefixAndSeesItGo) {
  TempDir dir;
  // Command names keep 15 characters; a random tail keeps parallel runs apart.
  std::mt19937 random(std::random_device{}());
  // A nine-character prefix plus five digits (10000 to 99999) makes 14 characters, within the 15
  // that comm keeps.
  const std::string name = "Dropbox-t" + std::to_string(10000 + random() % 90000);
  NamedSleeper sleeper(dir, name);
  ASSERT_GT(sleeper.pid(), 0);

  // Lower-cases the fixed prefix by hand and keeps the digits, matching the lower-cased name that
  // ProcessTable reports.
  const std::string lower = "dropbox-t" + name.substr(9);
  EXPECT_TRUE(containsPid(ProcessTable::processesNamedWithPrefix(lower), sleeper.pid()));
  EXPECT_TRUE(containsPid(ProcessTable::processesNamedWithPrefix("DROPBOX-T"), sleeper.pid()));
  EXPECT_TRUE(containsPid(ProcessTable::processesOfThisUser(), sleeper.pid()));
  // Names come back lower-cased in full, not cut to the prefix.
  for (const auto& p : ProcessTable::processesNamedWithPrefix(lower)) EXPECT_EQ(p.name, lower);
  EXPECT_FALSE(containsPid(ProcessTable::processesNamedWithPrefix("qx-other"), sleeper.pid()));
  // A zero deadline still makes one lookup, so a running match gives false at once.
  EXPECT_FALSE(ProcessTable::waitUntilNoneNamedWithPrefix(lower, 0ms));

  sleeper.stop();
  EXPECT_TRUE(ProcessTable::waitUntilNoneNamedWithPrefix(lower, 15s));
}

TEST(ProcessTableTest, AnEndedButUncollectedProcessDoesNotCount) {
  TempDir dir;
  std::mt19937 random(std::random_device{}());
  const std::string name = "dropbox-z" + std::to_string(10000 + random() % 90000);
  NamedSleeper sleeper(dir, name);
  ASSERT_GT(sleeper.pid(), 0);
  ::kill(sleeper.pid(), SIGKILL);
  siginfo_t info{};
  // Wait for the end without collecting it: it stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(sleeper.pid()), &info, WEXITED | WNOWAIT), 0);
  // The zombie keeps its /proc entry and name; only the State check leaves it out.
  EXPECT_FALSE(containsPid(ProcessTable::processesNamedWithPrefix(name), sleeper.pid()));
  // True at once with a zero deadline, because the only match has ended. The destructor's waitpid
  // collects the zombie afterwards.
  EXPECT_TRUE(ProcessTable::waitUntilNoneNamedWithPrefix(name, 0ms));
}

}  // namespace
}  // namespace qx
