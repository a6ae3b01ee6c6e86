/*
 * Exercises the static helpers of FileProvider. It checks which processes hold a path through open
 * descriptors, working folders and memory mappings, and looks up process names and thread groups
 * by thread id. It also covers path arithmetic (relative paths, trailing slashes, real paths) and
 * where preference files go under the XDG environment variables. Each folder test builds a fresh
 * temporary tree through FilePidsTest, so nothing is held when it starts. ScopedEnv undoes
 * environment changes as each object leaves scope, in reverse order of creation.
 */
#include "app/fs/file_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/fs/test_child_process.h"
#include "common/format/format_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Answers whether pid is among the holders of path. A lookup that returns nullopt is also recorded
// as a test failure, so a false answer cannot pass silently when the lookup itself failed.
bool holds(const std::string& path, pid_t pid) {
  const auto pids = FileProvider::getFilePids(path);
  EXPECT_TRUE(pids.has_value()) << path;
  return pids && pids->count(pid) != 0;
}

// Two sibling folders whose names share a prefix: <root>/A (with A/sub) and <root>/AB.
class FilePidsTest : public ::testing::Test {
 protected:
  // root_ is canonicalised so the compared paths contain no linked components. AB exists so that a
  // match on the bare string prefix "<root>/A" would show up as a hold of AB.
  FilePidsTest()
      : root_(fs::canonical(temp_.path()).string()), a_(root_ + "/A"), ab_(root_ + "/AB") {
    fs::create_directories(a_ + "/sub");
    fs::create_directories(ab_);
  }

  // temp_ is declared first because members initialise in declaration order, and root_ reads
  // temp_'s path.
  testing::TempDir temp_;
  std::string root_;
  std::string a_;
  std::string ab_;
};

TEST_F(FilePidsTest, OpenDescriptorHoldsItsFolderButNotASiblingWithTheSamePrefix) {
  // The file sits two levels below A, so a hold on A must cover any depth beneath it.
  const int inA = ::open((a_ + "/sub/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(inA, 0);
  // A, A with a trailing slash, and a non-normalised path to the file itself all count as held.
  // The sibling AB and an unopened name next to the file do not.
  EXPECT_TRUE(holds(a_, ::getpid()));
  EXPECT_TRUE(holds(a_ + "/", ::getpid()));
  EXPECT_TRUE(holds(a_ + "/sub/./f", ::getpid()));
  EXPECT_FALSE(holds(ab_, ::getpid()));
  EXPECT_FALSE(holds(a_ + "/sub/f2", ::getpid()));

  // AB's descriptor opens before inA closes, so for a moment both folders are held. Closing inA
  // must then drop A alone.
  const int inAB = ::open((ab_ + "/g").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(inAB, 0);
  ::close(inA);
  EXPECT_FALSE(holds(a_, ::getpid()));
  EXPECT_TRUE(holds(ab_, ::getpid()));
  ::close(inAB);
  EXPECT_FALSE(holds(ab_, ::getpid()));
}

TEST_F(FilePidsTest, ChildHoldsThroughItsWorkingFolder) {
  // The child has no file open in A; its only tie to A is its working folder A/sub. The test
  // process itself holds nothing in A.
  testing::TestChildProcess child(a_ + "/sub");
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(holds(a_, child.pid()));
  EXPECT_FALSE(holds(ab_, child.pid()));
  EXPECT_FALSE(holds(a_, ::getpid()));
  child.finish();
  // Once the child has finished, its pid no longer holds anything.
  EXPECT_FALSE(holds(a_, child.pid()));
}

// A mapping keeps the file (and its mount) in use after its descriptor is closed.
TEST_F(FilePidsTest, MappingHoldsAfterItsDescriptorIsClosed) {
  const std::string file = a_ + "/mapped";
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The file is sized to one page, the length the mapping covers.
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  // After the close only the mapping is left, so this hold comes from the mapped region.
  EXPECT_TRUE(holds(a_, ::getpid()));
  EXPECT_FALSE(holds(ab_, ::getpid()));
  ::munmap(map, 4096);
  // Unmapping removes the last hold on A.
  EXPECT_FALSE(holds(a_, ::getpid()));
}

TEST(FilePids, InvalidPathsAreRefused) {
  // A relative path is refused with nullopt and no assertion.
  EXPECT_EQ(FileProvider::getFilePids("relative/path"), std::nullopt);
  testing::LogCapture log;
  // An empty path fails a parameter assertion. Debug builds die; release builds log the failed
  // check and return nullopt.
  EXPECT_DEBUG_DEATH({ EXPECT_EQ(FileProvider::getFilePids(""), std::nullopt); }, "");
#ifdef NDEBUG
  EXPECT_TRUE(log.contains("Invalid parameter not satisfying: path && [path length]"));
#endif
}

TEST(ProcessLookup, NamesComeFromTheThreadGroup) {
  // The kernel keeps at most 15 characters of a thread name, so the expected name is the
  // invocation name cut to 15.
  const std::string expected = std::string(program_invocation_short_name).substr(0, 15);
  EXPECT_EQ(FileProvider::processName(::getpid()), expected);
  EXPECT_EQ(FileProvider::threadGroupId(::getpid()), ::getpid());

  // A thread that renames itself still counts as its process.
  std::promise<pid_t> tid;
  std::promise<void> done;
  // The worker renames its thread, publishes its tid, then waits for done. Its tid therefore stays
  // live while the lookups run.
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "renamed-worker");
    tid.set_value(::gettid());
    done.get_future().wait();
  });
  // Blocks until the worker has published its tid.
  const pid_t workerTid = tid.get_future().get();
  EXPECT_NE(workerTid, ::getpid());
  EXPECT_EQ(FileProvider::threadGroupId(workerTid), ::getpid());
  EXPECT_EQ(FileProvider::processName(workerTid), expected);
  done.set_value();
  worker.join();

  // A process that has exited, and pid 0, give no name and no thread group.
  const pid_t gone = testing::TestChildProcess::exitedPid();
  EXPECT_EQ(FileProvider::processName(gone), std::nullopt);
  EXPECT_EQ(FileProvider::threadGroupId(gone), std::nullopt);
  EXPECT_EQ(FileProvider::processName(0), std::nullopt);
}

TEST(PathHelpers, Table) {
  struct Relative {
    const char* path;
    const char* base;
    const char* expected;
  };
  // A base counts only as whole leading components: "/R/A" is not a parent of "/R/AB/c". A
  // trailing slash on the base is ignored. An empty base or "/" returns the path unchanged. A
  // matching path with nothing after it gives "".
  const Relative relative[] = {
      {"/R/A/b/c", "/R/A", "/b/c"},         {"/R/A/b", "/R/A/", "/b"}, {"/R/A", "/R/A", ""},
      {"/R/AB/c", "/R/A", "/R/AB/c"},        // a common prefix is not a parent
      {"/R/a/b", "/R/A", "/R/a/b"},          // case matters
      {"/R/A/x/R/A/y", "/R/A", "/x/R/A/y"},  // only the leading base goes
      {"/X/R/A/b", "/R/A", "/X/R/A/b"},     {"/R/A/b", "", "/R/A/b"},  {"/R/A/b", "/", "/R/A/b"},
  };
  for (const auto& c : relative) {
    EXPECT_EQ(FileProvider::getRelativePath(c.path, c.base), c.expected)
        << c.path << " - " << c.base;
  }

  struct Slash {
    const char* path;
    const char* expected;
  };
  // Paths are normalised (dot and dot-dot components and repeated slashes removed) before exactly
  // one trailing slash is added. Root stays "/" and an empty path stays empty.
  const Slash slash[] = {
      {"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"/a/./b/../c//", "/a/c/"},
      {"/", "/"},        {"//a", "/a/"},     {"", ""},
  };
  for (const auto& c : slash) {
    EXPECT_EQ(FileProvider::getFilePathWithTrailingSlash(c.path), c.expected) << c.path;
  }

  // The real path keeps the letter case of the name it is given. An empty path or an empty base
  // gives nullopt.
  EXPECT_EQ(FileProvider::getRealFilePath("/S/Quelvix/Doc.txt", "/S/Quelvix", "/store"),
            "/S/Quelvix/Doc.txt");
  EXPECT_EQ(FileProvider::getRealFilePath("/S/Quelvix/doc.txt", "/S/Quelvix", "/store"),
            "/S/Quelvix/doc.txt");
  EXPECT_EQ(FileProvider::getRealFilePath("", "/S/Quelvix", "/store"), std::nullopt);
  EXPECT_EQ(FileProvider::getRealFilePath("/S/Quelvix/a", "", "/store"), std::nullopt);
}

// Sets a variable for its lifetime, or unsets it when given nullopt, and restores the earlier
// value or absence on destruction. Only the name pointer is kept, so the name must outlive the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is captured before any change, so the destructor can restore it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Preferences go under XDG_CONFIG_HOME. The exported copy goes under XDG_RUNTIME_DIR when it is
// set, and otherwise under a folder in XDG_CACHE_HOME.
TEST(PathHelpers, PreferenceFilesFollowTheXdgFolders) {
  testing::TempDir runtime;
  const ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  const ScopedEnv cache("XDG_CACHE_HOME", "/cache");
  EXPECT_EQ(FileProvider::getPreferencesFilePath(), "/cfg/quelvix/com.quelvix.Quelvix.plist");
  {
    // This inner scope restores XDG_RUNTIME_DIR before noRun unsets it, so the fallback case runs
    // without it.
    const ScopedEnv run("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(FileProvider::getExportedPreferencesFilePath(),
              runtime.path() + "/quelvix/com.quelvix.Quelvix.plist");
  }
  const ScopedEnv noRun("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(FileProvider::getExportedPreferencesFilePath(),
            "/cache/com.quelvix.Quelvix/com.quelvix.Quelvix.plist");
}

}  // namespace
}  // namespace qx
