// Write-backs that the storage refuses: a full file system, a folder or a container that cannot
// be changed. The error reaches the caller, the unsaved copy outlives every heartbeat, and when it
// has to go it is secured somewhere, never dropped.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <tuple>

#include "app/syncback/sync_back_test_fixture.h"
#include "common/runtime/manual_clock.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using Handle = SyncBackForFuse::Handle;

enum class Fault { FullStorage, ImmutableFolder, ImmutableContainer };
struct FaultCase {
  const char* name;
  Fault fault;
  int error;          // what the write-back answers while the fault lasts
  bool besideWorks;   // a new container can still be made in the container's folder
};
void PrintTo(const FaultCase& fault, std::ostream* os) { *os << fault.name; }
const FaultCase kFaults[] = {
    {"FullStorage", Fault::FullStorage, ENOSPC, false},
    {"ImmutableFolder", Fault::ImmutableFolder, EPERM, false},
    {"ImmutableContainer", Fault::ImmutableContainer, EPERM, true},
};

// A small tmpfs over a folder, unmounted on the way out whatever happened.
class TmpfsMount {
 public:
  ~TmpfsMount() {
    if (path_.empty()) return;
    if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  }
  int mount(const std::string& path, const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return errno;
    path_ = path;
    return 0;
  }

 private:
  std::string path_;
};

// FS_IMMUTABLE_FL on a file or folder (root may write anywhere else), cleared on the way out.
class Immutable {
 public:
  ~Immutable() { release(); }
  void release() {
    if (!path_.empty()) set(path_, false);
    path_.clear();
  }
  int apply(const std::string& path) {
    if (const int error = set(path, true); error != 0) return error;
    path_ = path;
    return 0;
  }

 private:
  static int set(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int flags = 0;
    int error = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      error = errno;
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
    }
    ::close(fd);
    return error;
  }
  std::string path_;
};

std::optional<std::string> slurp(const std::string& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

enum class GivenUp { ForcedCleanup, Restart };
void PrintTo(GivenUp how, std::ostream* os) { *os << (how == GivenUp::ForcedCleanup ? "forced clean-up" : "restart"); }

class SyncBackFailureTest : public SyncBackFixture {
 protected:
  void prepare(const FaultCase& fault) {
    fault_ = fault;
    if (fault.fault == Fault::FullStorage) {
      const int error = mount_.mount(storage, "512k");
      if (error == EPERM) GTEST_SKIP() << "mounting a tmpfs needs root";
      ASSERT_EQ(error, 0) << std::strerror(error);
    }
    container = put("/docs/notes.txt", old);
    folder = storage + "/docs";
  }

  void inject() {
    switch (fault_.fault) {
      case Fault::FullStorage: {
        // Fill the file system, then free a little less than the new version needs.
        const int fd = ::open((storage + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd, size - 16 * 1024), 0);
        ::close(fd);
        break;
      }
      case Fault::ImmutableFolder:
      case Fault::ImmutableContainer: {
        const int error = immutable_.apply(fault_.fault == Fault::ImmutableFolder ? folder : container);
        if (error != 0) GTEST_SKIP() << "no immutable flag here: " << std::strerror(error);
        break;
      }
    }
  }

  void clear() {
    if (fault_.fault == Fault::FullStorage) {
      ASSERT_EQ(::unlink((storage + "/filler").c_str()), 0);
    } else {
      immutable_.release();
    }
  }

  // A handle whose copy holds `fresh`, more than the full file system has room for.
  Handle edited() {
    auto r = engine->openSyncBackForTarget(container, O_RDWR);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(write(r.handle, fresh), static_cast<ssize_t>(fresh.size()));
    return r.handle;
  }

  bool needsSync() { return engine->database().targetNeedsSync(container); }
  // Decrypted from a copy elsewhere: plainOf works beside the container, which may be immutable.
  std::optional<std::string> contentOf(const std::string& path) {
    const std::string look = dir.path() + "/look.quelvix";
    std::error_code ec;
    fs::copy_file(path, look, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::nullopt;
    auto plain = plainOf(look);
    fs::remove(look, ec);
    return plain;
  }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string old = "the version in the container";
  const std::string fresh = [] {
    const Bytes bytes = patternBytes(60000, 3);
    return std::string(bytes.begin(), bytes.end());
  }();
  std::string container, folder;

 private:
  FaultCase fault_{};
  // Members of this class go before the fixture's folders are removed.
  TmpfsMount mount_;
  Immutable immutable_;
};

class WriteBackRefused : public SyncBackFailureTest, public ::testing::WithParamInterface<FaultCase> {};

// The error is fsync's and release's answer; the copy survives idle heartbeats and is written
// back by the first one after the fault is gone.
TEST_P(WriteBackRefused, KeptAndRetriedUntilItSucceeds) {
  const FaultCase& fault = GetParam();
  ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(prepare(fault));
  if (IsSkipped()) return;
  const std::string copy = engine->generateSourceFilePathFor(container);
  Handle h = edited();
  ASSERT_NO_FATAL_FAILURE(inject());
  if (IsSkipped()) return;

  EXPECT_EQ(engine->syncBackTarget(h.pair), fault.error) << "fsync";
  EXPECT_EQ(engine->syncBackTargetReleased(h), fault.error) << "release";
  EXPECT_TRUE(needsSync());
  EXPECT_EQ(contentOf(container), old);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"notes.txt.quelvix"}) << "a failed write leaves nothing";

  for (int beat = 0; beat < 3; ++beat) {
    clock.advance(SyncBackForFuse::kIdleLifetime + std::chrono::seconds(1));
    engine->cleanupSyncbackSources(false);
    EXPECT_EQ(slurp(copy), fresh) << "heartbeat " << beat;
    EXPECT_TRUE(needsSync()) << "heartbeat " << beat;
  }
  EXPECT_EQ(contentOf(container), old);

  // Opened again, the file shows the unsaved version, not the container's.
  auto again = engine->openSyncBackForTarget(container, O_RDONLY);
  ASSERT_EQ(again.error, 0);
  EXPECT_TRUE(readAll(again.handle) == fresh);
  EXPECT_EQ(engine->syncBackTargetReleased(again.handle), fault.error);

  ASSERT_NO_FATAL_FAILURE(clear());
  engine->cleanupSyncbackSources(false);
  EXPECT_FALSE(needsSync());
  EXPECT_TRUE(contentOf(container) == fresh);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"notes.txt.quelvix"}) << "written back in place";
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteBackRefused, ::testing::ValuesIn(kFaults),
                         [](const auto& row) { return std::string(row.param.name); });

class CopyGivenUp : public SyncBackFailureTest,
                    public ::testing::WithParamInterface<std::tuple<FaultCase, GivenUp>> {};

// Forced clean-up, or a start after a crash, while the fault lasts: the changes end in a new
// container beside the original when that folder takes one, else the plain copy moves to the
// recovery folder. The original stays as it was.
TEST_P(CopyGivenUp, ChangesAreSecuredNotDeleted) {
  const auto& [fault, how] = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(fault));
  if (IsSkipped()) return;
  Handle h = edited();
  ASSERT_NO_FATAL_FAILURE(inject());
  if (IsSkipped()) return;
  EXPECT_NE(engine->syncBackTargetReleased(h), 0);  // which error is WriteBackRefused's matter

  if (how == GivenUp::ForcedCleanup) {
    engine->cleanupSyncbackSources(true);
    EXPECT_FALSE(engine->database().entryForTarget(container));
  } else {
    startEngine();
  }
  ASSERT_NO_FATAL_FAILURE(clear());

  EXPECT_EQ(contentOf(container), old);
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(cache)) {
    if (e.is_regular_file()) left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "the copy stays in the sync-back folder";

  auto beside = containers(folder);
  beside.erase("/notes.txt.quelvix");
  std::vector<std::string> recovered;
  if (fs::exists(recovery)) {
    for (auto& e : fs::directory_iterator(recovery)) recovered.push_back(slurp(e.path()).value_or("<not a file>"));
  }
  if (fault.besideWorks) {
    ASSERT_EQ(beside.size(), 1u) << "a new container beside the original";
    EXPECT_TRUE(beside.begin()->second == fresh);
    EXPECT_NE(beside.begin()->first.find("conflicted copy"), std::string::npos) << beside.begin()->first;
    EXPECT_TRUE(recovered.empty());
  } else {
    EXPECT_TRUE(beside.empty());
    ASSERT_EQ(recovered.size(), 1u) << "the plain copy in the recovery folder";
    EXPECT_TRUE(recovered[0] == fresh);
    struct stat st {};
    ASSERT_EQ(::stat(recovery.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "plain copies stay private";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyGivenUp,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(GivenUp::ForcedCleanup, GivenUp::Restart)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  (std::get<1>(row.param) == GivenUp::ForcedCleanup ? "_ForcedCleanup" : "_Restart");
                         });

}  // namespace
}  // namespace qx::testing
