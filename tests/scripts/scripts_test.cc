/*
 * Runs the shipped recovery, cleanup and launcher shell scripts as child processes, each with a
 * private HOME and a PATH whose first entry is a test bin folder where fake programs record their
 * arguments. Many paths contain kHostileName, with quotes, brackets, an ampersand and a command
 * substitution, and TearDown fails the test if a file "x" appeared in the working folder or in
 * HOME, which would mean a script ran part of a name. The tests check the exit status each script
 * gives for a case (0, 1 or 2 here) and the files left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/command_runner.h"
#include "app/platform/process_table.h"
#include "app/shell/environment_helper.h"
#include "common/format/format_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A name that breaks any script that lets the shell see it as code.
constexpr const char* kHostileName = "Dropbox (O'Neil Ltd) & $(touch x)";

// A missing file yields an empty string rather than an error.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// symlink_status does not follow links, so a dangling link counts as present; an error counts as
// absent.
bool present(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.file("home");
    bin_ = dir_.file("bin");
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // Checked before the run, so TearDown's check blames only this test's scripts.
    ASSERT_FALSE(present("x"));
  }
  void TearDown() override {
    // No script may have run the text of a name as a command.
    EXPECT_FALSE(present("x"));
    EXPECT_FALSE(present(home_ + "/x"));
  }

  CommandRunner::Result run(const char* script, std::vector<std::string> args,
                            std::vector<std::string> env = {}) {
    // The script's resource path becomes argv[0]; bin_ comes first on PATH so fake programs shadow
    // real ones, and each run gets a 60 s limit.
    args.insert(args.begin(), EnvironmentHelper::resourcePath(script));
    env.push_back("HOME=" + home_);
    env.push_back("PATH=" + bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin");
    return CommandRunner::run(args, 60s, env);
  }

  // A program on PATH that appends its arguments, one per line, to `record`.
  void fakeProgram(const std::string& name, const std::string& record) {
    const std::string path = bin_ + "/" + name;
    // The generated shell script writes each argument on its own line, appending, so repeated
    // calls build up a history.
    writeText(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n");
    ::chmod(path.c_str(), 0755);
  }

  TempDir dir_;
  std::string home_;
  std::string bin_;
};

TEST_F(ScriptsTest, DangerousPathsAreRefused) {
  struct Case {
    const char* script;
    const char* key;
  } scripts[] = {{"QuelvixMountRecovery", "secure_path="},
                 {"QuelvixMountRecovery", "storage_path="},
                 {"QuelvixMountCleanup", "path="}};
  // Empty, relative, root, a double slash, HOME with and without a slash, and a path with "..":
  // every script must refuse each with status 2.
  const std::string values[] = {"", "relative/dir", "/", "//", home_, home_ + "/", dir_.path() + "/a/../b"};
  const std::string safe = dir_.file("safe");
  for (const auto& s : scripts) {
    for (const auto& value : values) {
      std::vector<std::string> args{std::string(s.key) + value};
      // A valid secure_path goes along with storage_path, so only the storage value is at fault.
      if (std::string(s.key) == "storage_path=") args.push_back("secure_path=" + safe);
      const auto r = run(s.script, args);
      EXPECT_EQ(r.exitStatus, 2) << s.script << " " << s.key << value;
    }
    // An unknown argument is refused with 2 as well.
    EXPECT_EQ(run(s.script, {"bogus=1"}).exitStatus, 2) << s.script;
  }
  EXPECT_EQ(run("QuelvixAppLauncher", {"app=Dropbox", "action=explode"}).exitStatus, 2);
  EXPECT_EQ(run("QuelvixAppLauncher", {"app=Nothing", "action=stop"}).exitStatus, 2);
  // HOME must survive being passed as a path.
  EXPECT_TRUE(present(home_));
}

TEST_F(ScriptsTest, RecoveryMovesTheStorageToAMissingOrEmptySecureFolder) {
  // Both cases: the secure folder is missing, or it exists but is empty; suffixes 1 and 2 keep the
  // runs apart.
  for (bool emptyFolderThere : {false, true}) {
    const std::string dropbox = dir_.file(std::string(kHostileName) + (emptyFolderThere ? "1" : "2"));
    const std::string secure = dropbox + "/Quelvix";
    const std::string storage = dir_.file("data/Quelvix/Quelvix" + std::string(emptyFolderThere ? "1" : "2"));
    fs::create_directories(dropbox);
    if (emptyFolderThere) fs::create_directories(secure);
    writeText(storage + "/a.txt.quelvix", "A");
    // A hidden file in a subfolder, so dot files and nesting are moved as well.
    writeText(storage + "/sub/.hidden.quelvix", "H");
    const auto r = run("QuelvixMountRecovery", {"secure_path=" + secure, "storage_path=" + storage});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readText(secure + "/a.txt.quelvix"), "A");
    EXPECT_EQ(readText(secure + "/sub/.hidden.quelvix"), "H");
    EXPECT_FALSE(present(storage));
  }
}

// When both sides hold entries, status 1 is expected: free names move, taken ones stay on both
// sides unchanged, and a folder whose name is taken is left whole rather than merged.
TEST_F(ScriptsTest, RecoveryWithEntriesOnBothSidesMovesFreeNamesAndLeavesTheRest) {
  const std::string secure = dir_.file(std::string(kHostileName) + "/Quelvix");
  const std::string storage = dir_.file("data/Quelvix/Quelvix");
  writeText(secure + "/taken.quelvix", "user's");
  writeText(secure + "/keep.quelvix", "K");
  writeText(storage + "/taken.quelvix", "stored");
  writeText(storage + "/free.quelvix", "F");
  writeText(storage + "/.dotfree", "D");
  writeText(storage + "/dir/inner.quelvix", "I");
  fs::create_directories(secure + "/dir");  // a taken folder name
  const auto r = run("QuelvixMountRecovery", {"secure_path=" + secure, "storage_path=" + storage});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(readText(secure + "/free.quelvix"), "F");
  EXPECT_EQ(readText(secure + "/.dotfree"), "D");
  EXPECT_EQ(readText(secure + "/taken.quelvix"), "user's");
  EXPECT_EQ(readText(secure + "/keep.quelvix"), "K");
  EXPECT_EQ(readText(storage + "/taken.quelvix"), "stored");
  EXPECT_EQ(readText(storage + "/dir/inner.quelvix"), "I");
  EXPECT_FALSE(present(secure + "/dir/inner.quelvix"));
  EXPECT_FALSE(present(storage + "/free.quelvix"));
}

TEST_F(ScriptsTest, RecoveryWithNothingStoredChangesNothing) {
  const std::string secure = dir_.file("Dropbox/Quelvix");
  writeText(secure + "/a", "a");
  // A missing storage folder gives status 0.
  EXPECT_EQ(run("QuelvixMountRecovery", {"secure_path=" + secure, "storage_path=" + dir_.file("none")}).exitStatus, 0);
  // With enforce=yes and no storage_path given, the status is also 0.
  EXPECT_EQ(run("QuelvixMountRecovery", {"enforce=yes", "secure_path=" + secure}).exitStatus, 0);
  EXPECT_EQ(readText(secure + "/a"), "a");
}

// Only the cases marked removed are expected gone: they match a leftover pattern, are two days old
// and are not held open; the others differ in age, pattern or being open.
TEST_F(ScriptsTest, CleanupRemovesOnlyOldUnusedLeftoversOfItsOwn) {
  const std::string storage = dir_.file(std::string(kHostileName) + "/store");
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".~123~a.txt.quelvix", true, true},
      {"sub/.~9~b.quelvix", true, true},
      {".fuse_hidden000001", true, true},
      {".~123~new.quelvix", false, false},
      {".fuse_hidden000002", false, false},
      {".~abc~c.quelvix", true, false},
      {".~~d.quelvix", true, false},
      {"a.txt.quelvix", true, false},
      {"~123~e.quelvix", true, false},
      {".fuse_hidden_open", true, false},  // held open below
  };
  const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto& c : cases) {
    writeText(storage + "/" + c.name, "x");
    if (c.old) fs::last_write_time(storage + "/" + c.name, twoDaysAgo);
  }
  // Kept open for the whole run and closed only after it, so the script sees the file in use.
  const int held = ::open((storage + "/.fuse_hidden_open").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A link to an old leftover outside the storage is not followed.
  writeText(dir_.file("outside/.~1~x"), "x");
  fs::last_write_time(dir_.file("outside/.~1~x"), twoDaysAgo);
  // A link inside the storage leads to an old leftover outside it, which must survive.
  fs::create_directory_symlink(dir_.file("outside"), storage + "/link");

  const auto r = run("QuelvixMountCleanup", {"path=" + storage});
  ::close(held);
  EXPECT_EQ(r.exitStatus, 0);
  for (const auto& c : cases) EXPECT_EQ(!present(storage + "/" + c.name), c.removed) << c.name;
  EXPECT_TRUE(present(dir_.file("outside/.~1~x")));
  // Cleanup of a missing folder still gives status 0.
  EXPECT_EQ(run("QuelvixMountCleanup", {"path=" + dir_.file("missing")}).exitStatus, 0);
}

TEST_F(ScriptsTest, LauncherControlsDropboxThroughItsProgram) {
  const std::string record = dir_.file("dropbox.args");
  fakeProgram("dropbox", record);
  // The launcher starts Dropbox by calling its "dropbox" program with "start", here the fake one.
  EXPECT_EQ(run("QuelvixAppLauncher", {"app=Dropbox", "action=start"}).exitStatus, 0);
  EXPECT_EQ(readText(record), "start\n");
  // A real dropbox process on the host could keep stop from succeeding, so the stop status is
  // checked only when none runs.
  const bool othersRunning = !ProcessTable::processesNamedWithPrefix("dropbox").empty();
  const auto stopped = run("QuelvixAppLauncher", {"app=Dropbox", "action=stop"}, {"QUELVIX_DROPBOX_STOP_WAIT=1"});
  EXPECT_EQ(readText(record), "start\nstop\n");
  if (!othersRunning) {
    EXPECT_EQ(stopped.exitStatus, 0);
  }
}

TEST_F(ScriptsTest, LauncherWaitsForDropboxToEndAndFailsWhenItDoesNot) {
  // A client that ignores "stop": the launcher must not report success.
  fakeProgram("dropbox", dir_.file("ignored"));
  const std::string daemon = dir_.file("dropbox-stuck");
  // A copy of sleep named dropbox-stuck stands in for a client that keeps running after the fake
  // program ignores "stop".
  fs::copy_file("/bin/sleep", daemon);
  ::chmod(daemon.c_str(), 0755);
  ASSERT_TRUE(CommandRunner::start({daemon, "30"}));
  const auto r = run("QuelvixAppLauncher", {"app=Dropbox", "action=stop"}, {"QUELVIX_DROPBOX_STOP_WAIT=1"});
  EXPECT_NE(r.exitStatus, 0);
  // Cleans up the stuck process and waits up to 15 s for it to end, so later tests don't see it.
  for (const auto& p : ProcessTable::processesNamedWithPrefix("dropbox-stuck")) ::kill(p.pid, SIGKILL);
  EXPECT_TRUE(ProcessTable::waitUntilNoneNamedWithPrefix("dropbox-stuck", 15s));
}

TEST_F(ScriptsTest, LauncherClosesTheFileManagerWhereThereIsOne) {
  // Closing must give 0 for each app, whether or not a file manager is running.
  for (const char* app : {"Finder", "Preview", "Nautilus"}) {
    EXPECT_EQ(run("QuelvixAppLauncher", {std::string("app=") + app, "action=close"}).exitStatus, 0) << app;
  }
  const std::string record = dir_.file("nautilus.args");
  fakeProgram("nautilus", record);
  EXPECT_EQ(run("QuelvixAppLauncher", {"app=Finder", "action=restart"}).exitStatus, 0);
  // Restarting the file manager runs "nautilus -q", seen through the fake program.
  EXPECT_EQ(readText(record), "-q\n");
}

}  // namespace
}  // namespace qx
