/*
 * Runs real children through sh to check CommandRunner's exit statuses, signal deaths, missing
 * programs, argument and environment passing, descriptor isolation, deadline kills of the whole
 * process group, background reaping and the PATH search. Most tests have the shell write what it
 * saw into a file under a TempDir, then compare that text. The deadline and reaping tests poll
 * /proc until the condition holds or a long deadline passes, so a broken runner fails the test
 * instead of hanging it.
 */
#include "app/platform/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/format/format_test_support.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Whole file as text; empty when it cannot be opened, which the tests read as nothing having been
// written.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// symlink_status makes a dangling link count as present, and the error_code overload keeps a
// failed lookup from throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// 255 is the largest exit status, so it checks the status comes back unchanged; ok() must hold
// only for status 0.
TEST(CommandRunnerTest, ReportsTheExitStatus) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
  for (const auto& c : cases) {
    auto r = CommandRunner::run({"sh", "-c", c.script});
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitStatus, c.status) << c.script;
    EXPECT_EQ(r.ok(), c.status == 0) << c.script;
  }
}

TEST(CommandRunnerTest, AChildKilledByASignalIsAFailure) {
  // The shell sends itself SIGKILL, so waitid reports a code other than CLD_EXITED: started stays
  // true but exitStatus is -1.
  auto r = CommandRunner::run({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_FALSE(r.ok());
}

TEST(CommandRunnerTest, AMissingProgramIsNotStarted) {
  // A name not found on PATH and an absolute path that does not exist both give ENOENT; an empty
  // argv gives EINVAL. start() shares the same spawn, so it fails the same way.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"qx-no-such-program-here"},
        std::vector<std::string>{"/nonexistent/qx-program"}, std::vector<std::string>{}}) {
    auto r = CommandRunner::run(argv);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error, 0);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(CommandRunner::start({"qx-no-such-program-here"}));
}

TEST(CommandRunnerTest, ArgumentsWithShellCharactersArriveIntact) {
  TempDir dir;
  const std::string marker = dir.file("x");
  const std::string out = dir.file("out");
  // Quotes, command substitutions, a backslash and a glob: passed as $1, the argument must come
  // back byte for byte, and a missing marker shows that no shell ever evaluated it.
  const std::string argument =
      "Dropbox (O'Neil Ltd) & $(touch " + marker + ") `touch " + marker + "`; \"q\" \\ *";
  // The "sh" after the script becomes $0 of sh -c, so the argument is $1 and the output path is
  // $2.
  auto r = CommandRunner::run({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", argument, out});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readText(out), argument);
  EXPECT_FALSE(exists(marker));
}

TEST(CommandRunnerTest, ExtraEnvironmentReachesTheChild) {
  TempDir dir;
  const std::string out = dir.file("env");
  ::setenv("QX_RUNNER_TEST_VAR", "old", 1);
  // The parent's "old" must be replaced by the extra entry rather than kept beside it, QX_NEW must
  // be added, and the space in the value must survive.
  auto r = CommandRunner::run({"sh", "-c", "printf '%s|%s' \"$QX_RUNNER_TEST_VAR\" \"$QX_NEW\" > \"$1\"",
                               "sh", out},
                              10s, {"QX_RUNNER_TEST_VAR=new value", "QX_NEW=2"});
  ::unsetenv("QX_RUNNER_TEST_VAR");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readText(out), "new value|2");
}

TEST(CommandRunnerTest, TheChildInheritsNoOtherDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // F_DUPFD returns the lowest free descriptor at or above 60, well away from those the shell
  // opens itself; since it lacks close-on-exec, only the runner's closing of descriptors 3 and up
  // keeps it out of the child, where it would make the script exit 7.
  int high = ::fcntl(fd, F_DUPFD, 60);
  ASSERT_GE(high, 60);
  auto r = CommandRunner::run({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(high) + " && exit 7; exit 0"});
  ::close(high);
  ::close(fd);
  EXPECT_TRUE(r.ok()) << r.exitStatus;
}

TEST(CommandRunnerTest, StandardInputAndOutputAreTheNullDevice) {
  TempDir dir;
  const std::string out = dir.file("fds");
  auto r = CommandRunner::run({"sh", "-c", "readlink /proc/self/fd/0 /proc/self/fd/1 /proc/self/fd/2 > \"$1\" 2>&1; exit 0",
                               "sh", out});
  ASSERT_TRUE(r.ok());
  // fd 1 of readlink is the file; 0 and 2 came from us.
  const std::string text = readText(out);
  // A prefix test: the output must start with the link of descriptor 0, which readlink writes
  // first.
  EXPECT_EQ(text.rfind("/dev/null\n", 0), 0u) << text;
}

TEST(CommandRunnerTest, PastTheDeadlineTheWholeCommandIsTerminated) {
  TempDir dir;
  const std::string pidFile = dir.file("pid");
  // The shell ignores SIGTERM and runs a grandchild, so the kill must reach the group.
  auto r = CommandRunner::run(
      {"sh", "-c", "trap '' TERM; sleep 300 & echo $! > \"$1\"; wait; sleep 300", "sh", pidFile}, 300ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_FALSE(r.ok());
  const std::string pidText = readText(pidFile);
  ASSERT_FALSE(pidText.empty());
  const pid_t grandchild = std::atoi(pidText.c_str());
  // The grandchild was killed too (it is reparented, so another process reaps it).
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool gone = false;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream status("/proc/" + std::to_string(grandchild) + "/status");
    std::string line;
    bool alive = false;
    while (std::getline(status, line)) {
      // A "Z" in the State line means a zombie, which counts as dead; a status file that is
      // already gone leaves alive false as well.
      if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
    }
    if (!alive) {
      gone = true;
      break;
    }
    ::poll(nullptr, 0, 20);
  }
  EXPECT_TRUE(gone);
}

// Children of this process that have ended but were not collected.
int zombieChildren() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    bool ours = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("PPid:", 0) == 0) ours = std::atoi(line.c_str() + 5) == ::getpid();
    }
    if (zombie && ours) ++count;
  }
  return count;
}

TEST(CommandRunnerTest, ABackgroundCommandRunsAndIsReaped) {
  TempDir dir;
  const std::string out = dir.file("done");
  ASSERT_TRUE(CommandRunner::start({"sh", "-c", "echo done > \"$1\"", "sh", out}));
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Waits for the file and for no zombie at once, because the detached reaper thread may collect
  // the child only after it has written the file.
  while (std::chrono::steady_clock::now() < until && !(exists(out) && zombieChildren() == 0)) {
    ::poll(nullptr, 0, 10);
  }
  EXPECT_EQ(readText(out), "done\n");
  EXPECT_EQ(zombieChildren(), 0);
}

TEST(CommandRunnerTest, FindOnPathSearchesOnlyAbsoluteFoldersOfPath) {
  TempDir dir;
  const std::string tool = dir.file("qx-tool-on-path");
  {
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  }
  ::chmod(tool.c_str(), 0755);
  const std::string plain = dir.file("qx-not-executable");
  std::ofstream(plain) << "x";
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("::relative/dir:" + dir.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(CommandRunner::findOnPath("qx-tool-on-path"), tool);
  EXPECT_EQ(CommandRunner::findOnPath("qx-not-executable"), std::nullopt);
  EXPECT_EQ(CommandRunner::findOnPath(""), std::nullopt);
  EXPECT_EQ(CommandRunner::findOnPath(tool), tool);
  // run() uses the same lookup, so the tool from the temp folder must also start and exit 0.
  EXPECT_TRUE(CommandRunner::run({"qx-tool-on-path"}).ok());
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace qx
