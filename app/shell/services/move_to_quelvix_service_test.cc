// Moves into a secure folder that is a plain directory standing in for the view: a file there is
// its own "container", so verification checks the copy's size.
#include "app/shell/services/move_to_quelvix_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// One entry of a snapshot. The defaulted equality compares the folder flag, the bytes and the
// permission bits, so two snapshots match only when content and modes match too.
struct Item {
  bool folder = false;
  Bytes content;
  mode_t mode = 0;
  bool operator==(const Item&) const = default;
};
using Snapshot = std::map<std::string, Item>;  // relative path -> item

// Walks `root` with an error_code, so a missing root gives an empty map instead of throwing. Keys
// are paths relative to `root`, and the root itself is not included.
Snapshot snapshot(const std::string& root) {
  Snapshot out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Masking with 07777 keeps the permission and special bits and drops the file type, which the
    // folder flag already carries.
    Item item{S_ISDIR(st.st_mode), {}, st.st_mode & 07777};
    // Bytes are read only for regular files; folders and other entries keep empty content.
    if (S_ISREG(st.st_mode)) item.content = testing::readFile(it->path().string());
    out[fs::relative(it->path(), root).string()] = item;
  }
  return out;
}

// Returns the sorted names of a folder's direct children, or none when the folder is missing.
// Sorting makes comparisons against literal vectors independent of directory order.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lays out a home folder under a temporary directory, with the secure folder inside the "Dropbox"
// folder. The constructor creates every folder the location port reports.
class MoveToQuelvixServiceTest : public ::testing::Test {
 protected:
  MoveToQuelvixServiceTest() {
    for (const auto& folder : {secure_, storage_, cache_, syncBack_, src_}) fs::create_directories(folder);
  }

  // Each port records into a fixture field. `isView` is always true and `containerPathFor` returns
  // the view path itself, so each written file is its own container.
  MoveToQuelvixService::Ports ports() {
    MoveToQuelvixService::Ports p;
    p.isLockedForFileAccess = [this] { return locked_; };
    p.suspendConflictedCopyQueue = [this] { queueEvents_.push_back("suspend"); };
    p.resumeConflictedCopyQueue = [this] { queueEvents_.push_back("resume"); };
    p.locations = [this] { return MoveToQuelvixService::Locations{secure_, storage_, syncBack_, cache_}; };
    p.isView = [](int) { return true; };
    p.containerPathFor = [](const std::string& viewPath) -> std::optional<std::string> { return viewPath; };
    // Verification records the path and reports the file's size as its plain size. It fails for a
    // missing file or for a file whose name equals `refuseContainer_`; an empty `refuseContainer_`
    // refuses nothing.
    p.containerParses = [this](const std::string& path, std::uint64_t* size) {
      verified_.push_back(path);
      std::error_code ec;
      const auto n = fs::file_size(path, ec);
      if (ec || (!refuseContainer_.empty() && fs::path(path).filename() == refuseContainer_)) return false;
      *size = n;
      return true;
    };
    p.alert = [this](const nlohmann::json& alert) { alerts_.push_back(alert); };
    p.progress = [this](const MoveToQuelvixService::Progress& progress) { progress_.push_back(progress); };
    return p;
  }

  // A fresh service per call, waited on and then destroyed, so the batch has fully ended before
  // the caller asserts anything.
  void move(const std::vector<std::string>& paths) {
    MoveToQuelvixService service(ports());
    service.moveToQuelvixServiceForPaths(paths);
    service.waitUntilIdle();
  }

  // Three levels, a few dozen small files, an empty file and folder, and one file of a few MiB.
  std::string makeTree(const std::string& name) {
    const std::string root = src_ + "/" + name;
    fs::create_directories(root + "/docs/deep");
    fs::create_directories(root + "/empty");
    // The seed increases for every file, so no two files share content. Sizes run from 100 bytes
    // (i = 0) to 507 bytes (i = 11) in each of the three folders.
    std::uint32_t seed = 1;
    for (const char* folder : {"", "/docs", "/docs/deep"}) {
      for (int i = 0; i < 12; ++i) {
        testing::writeFile(root + folder + "/f" + std::to_string(i) + ".txt", testing::patternBytes(100 + i * 37, seed++));
      }
    }
    testing::writeFile(root + "/docs/empty.txt", {});
    // (3 << 20) + 4321 = 3150049 bytes: large enough to cross the 1 MiB file-size limit used in
    // the failure test.
    testing::writeFile(root + "/docs/deep/big.bin", testing::patternBytes((3u << 20) + 4321, 99));
    ::chmod((root + "/docs/f3.txt").c_str(), 0640);
    ::chmod((root + "/docs/deep").c_str(), 0750);
    // A fixed old time, so the move can be seen to keep the big file's modification time.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (root + "/docs/deep/big.bin").c_str(), old, 0);
    return root;
  }

  // An alert without a "title" counts as titled "" and matches only an empty title.
  std::vector<nlohmann::json> alertsTitled(const std::string& title) const {
    std::vector<nlohmann::json> out;
    for (const auto& a : alerts_) {
      if (a.value("title", "") == title) out.push_back(a);
    }
    return out;
  }

  TempDir dir_;
  const std::string home_ = dir_.path();
  const std::string dropbox_ = home_ + "/Dropbox";
  const std::string secure_ = dropbox_ + "/Quelvix";
  const std::string storage_ = home_ + "/.local/share/Quelvix/Quelvix";
  const std::string cache_ = home_ + "/.cache/com.quelvix.Quelvix/Quelvix Temporary Files";
  const std::string syncBack_ = home_ + "/.cache/com.quelvix.Quelvix/Quelvix SyncBack";
  const std::string src_ = home_ + "/src";
  // Read by `isLockedForFileAccess` at the moment the service asks.
  bool locked_ = false;
  // A container file name that `containerParses` refuses.
  std::string refuseContainer_;
  std::vector<std::string> queueEvents_;
  std::vector<std::string> verified_;
  std::vector<nlohmann::json> alerts_;
  std::vector<MoveToQuelvixService::Progress> progress_;
};

// The tree holds 3 folders and 38 files (36 patterned, empty.txt and big.bin), so `before` has 41
// entries.
TEST_F(MoveToQuelvixServiceTest, MovesTreeAndFileVerifiedThenRemovesSources) {
  const std::string tree = makeTree("Project");
  testing::writeFile(src_ + "/single.txt", testing::patternBytes(777, 5));
  const Snapshot before = snapshot(tree);
  struct stat bigBefore {};
  ::stat((tree + "/docs/deep/big.bin").c_str(), &bigBefore);
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // Only files add to the expected counts and bytes; folders carry no bytes.
  for (const auto& [rel, item] : before) {
    if (item.folder) continue;
    ++files;
    bytes += item.content.size();
  }

  // The tree is passed with a trailing slash. It still lands as "Project", and progress reports
  // the path exactly as it was given.
  move({tree + "/", src_ + "/single.txt"});

  EXPECT_TRUE(alerts_.empty()) << (alerts_.empty() ? "" : alerts_.front().dump());
  EXPECT_EQ(entries(secure_), (std::vector<std::string>{"Project", "single.txt"}));
  EXPECT_EQ(snapshot(secure_ + "/Project"), before);
  EXPECT_EQ(testing::readFile(secure_ + "/single.txt"), testing::patternBytes(777, 5));
  EXPECT_TRUE(entries(src_).empty());
  struct stat bigAfter {};
  ::stat((secure_ + "/Project/docs/deep/big.bin").c_str(), &bigAfter);
  EXPECT_EQ(bigAfter.st_mtim.tv_sec, bigBefore.st_mtim.tv_sec);

  // Every file was checked in storage under its hidden name, before it took its own.
  EXPECT_EQ(verified_.size(), files + 1);
  for (const auto& path : verified_) {
    // `rfind(prefix, 0) == 0` is a prefix test: each check used the hidden name inside the secure
    // folder, before the rename.
    EXPECT_EQ(path.rfind(secure_ + "/" + MoveToQuelvixService::kTemporaryPrefix, 0), 0u) << path;
  }
  // One suspend and one resume for the whole two-item batch.
  EXPECT_EQ(queueEvents_, (std::vector<std::string>{"suspend", "resume"}));

  ASSERT_GE(progress_.size(), 2u);
  // Items move in order, so the first finished report belongs to the tree.
  const auto finished = std::find_if(progress_.begin(), progress_.end(), [](const auto& p) { return p.finished; });
  ASSERT_NE(finished, progress_.end());
  EXPECT_EQ(finished->item, tree + "/");
  EXPECT_EQ(finished->itemsDone, finished->itemsTotal);
  // The 41 entries plus the tree's own folder give 42.
  EXPECT_EQ(finished->itemsTotal, before.size() + 1);
  EXPECT_EQ(finished->bytesDone, bytes);
  EXPECT_EQ(finished->bytesTotal, bytes);
}

// Each case must end with exactly one alert, the failure log line, an unchanged secure folder, its
// path existing just as before, and one suspend/resume pair. Cases share the fixture, so each
// compares only against its own before-state.
TEST_F(MoveToQuelvixServiceTest, RefusesWhatMustNotMoveAndTouchesNothing) {
  struct Case {
    std::string path;
    std::function<void(const std::string&)> make;  // creates `path`
    std::string message;                           // found in the alert text
  };
  const auto file = [](const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    testing::writeFile(p, testing::patternBytes(10));
  };
  const auto nothing = [](const std::string&) {};
  const std::string existing = src_ + "/Report.txt";
  // In order: paths holding the secure folder, an item already inside it, folders the service
  // manages, a pipe, a top-level or nested symbolic link, an already-encrypted suffix, a reserved
  // name, a name clash, and a relative path.
  const std::vector<Case> cases = {
      {secure_, nothing, " contains the secure folder and cannot be moved into it."},
      {dropbox_, nothing, " contains the secure folder and cannot be moved into it."},
      {"/", nothing, " contains the secure folder and cannot be moved into it."},
      {secure_ + "/inside.txt", file, " is already in the secure folder."},
      {storage_ + "/Docs/a.txt.quelvix", file, " holds files that Quelvix manages"},
      {cache_ + src_ + "/a.txt", file, " holds files that Quelvix manages"},
      {home_ + "/.cache", nothing, " holds files that Quelvix manages"},
      {src_ + "/pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not special files such as pipes, sockets or devices: " + src_ + "/pipe"},
      {src_ + "/link", [&](const std::string& p) { ASSERT_EQ(::symlink(home_.c_str(), p.c_str()), 0); },
       "symbolic links into the secure folder: " + src_ + "/link"},
      {src_ + "/withlink",
       [&](const std::string& p) {
         // The nested link points outside the home folder and is still refused; the message names
         // the link's own path.
         file(p + "/a/ok.txt");
         ASSERT_EQ(::symlink("/etc/hostname", (p + "/a/out").c_str()), 0);
       },
       "symbolic links into the secure folder: " + src_ + "/withlink/a/out"},
      {src_ + "/old.pdf.quelvix", file, "already encrypted"},
      {src_ + "/.dropbox", file, "cannot store an item with this name"},
      {existing,
       [&](const std::string& p) {
         // The clash is on the destination name only, and the source must survive the refusal.
         file(p);
         file(secure_ + "/Report.txt");
       },
       "An item with the same name already exists in this location: " + secure_ + "/Report.txt"},
      {"relative/path", nothing, "full path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.make(c.path);
    const auto secureBefore = snapshot(secure_);
    struct stat before {};
    // Recorded so that "relative/path", which never exists, is checked to still not exist
    // afterwards.
    const bool existed = ::lstat(c.path.c_str(), &before) == 0;
    alerts_.clear();
    queueEvents_.clear();
    LogCapture log;

    move({c.path});

    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0]["title"], "Please Try Again");
    EXPECT_NE(alerts_[0]["message"].get<std::string>().find(c.message), std::string::npos) << alerts_[0].dump();
    EXPECT_TRUE(log.contains("Failed moving to Quelvix with error: "));
    EXPECT_EQ(snapshot(secure_), secureBefore);
    struct stat after {};
    EXPECT_EQ(::lstat(c.path.c_str(), &after) == 0, existed);
    EXPECT_EQ(queueEvents_, (std::vector<std::string>{"suspend", "resume"}));
  }
  // Every refusal comes before any copy, so no container was ever checked.
  EXPECT_TRUE(verified_.empty());
}

// Each case fails partway through copying the tree. The second item must then stay in place, and
// no hidden copy may remain.
TEST_F(MoveToQuelvixServiceTest, FailureMidwayLeavesSourceAndNoPartialCopy) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const rlim_t noLimit = RLIM_INFINITY;
  // Sets the soft per-process file-size limit. With SIGXFSZ ignored, a write past the limit fails
  // with EFBIG instead of ending the process.
  const auto fileSizeLimit = [](rlim_t limit) {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  };
  const std::vector<Case> cases = {
      {"unverified", [this] { refuseContainer_ = "f5.txt"; }, "could not be verified"},
      // The big file, copied late, outgrows the limit: a write fails as on a full disk.
      {"write fails", [&] { fileSizeLimit(1u << 20); }, std::strerror(EFBIG)},
  };
  ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = makeTree(c.name);
    testing::writeFile(src_ + "/next.txt", testing::patternBytes(50));
    // Covers the tree and next.txt. An unchanged snapshot shows that the source survived and that
    // the batch stopped before the second item.
    const Snapshot before = snapshot(src_);
    alerts_.clear();
    queueEvents_.clear();
    c.arrange();

    move({tree, src_ + "/next.txt"});

    // Restored straight after the move, before any ASSERT can end the test with the limit or the
    // refusal still in force.
    fileSizeLimit(noLimit);
    refuseContainer_.clear();
    // Empty means neither the item's name nor any hidden temporary copy remains.
    EXPECT_TRUE(entries(secure_).empty());
    EXPECT_EQ(snapshot(src_), before);
    ASSERT_EQ(alertsTitled("Please Try Again").size(), 1u);
    EXPECT_EQ(alerts_.size(), 1u);
    EXPECT_NE(alerts_[0]["message"].get<std::string>().find(c.message), std::string::npos) << alerts_[0].dump();
    EXPECT_EQ(queueEvents_, (std::vector<std::string>{"suspend", "resume"}));
    ASSERT_FALSE(progress_.empty());
    // A failed item still gets its final report marked finished.
    EXPECT_TRUE(progress_.back().finished);
    // Removed so the next case starts from the same source layout; each tree uses its case name.
    fs::remove_all(tree);
    fs::remove(src_ + "/next.txt");
  }
  ::signal(SIGXFSZ, SIG_DFL);
}

// While locked, the request is dropped before anything else: no suspend, no alert, no move.
TEST_F(MoveToQuelvixServiceTest, IgnoredWhileLocked) {
  locked_ = true;
  testing::writeFile(src_ + "/a.txt", testing::patternBytes(10));
  move({src_ + "/a.txt"});
  EXPECT_TRUE(fs::exists(src_ + "/a.txt"));
  EXPECT_TRUE(entries(secure_).empty());
  EXPECT_TRUE(queueEvents_.empty());
  EXPECT_TRUE(alerts_.empty());
}

// A real 5000-byte encrypted container, an empty file, random bytes and a missing path.
TEST(ContainerPlainSizeTest, ReadsTheDeclaredSizeFromTheHeader) {
  TempDir dir;
  const auto user = testing::testUser();
  QuelvixFileWriterV2 writer(user);
  testing::writeFile(dir.file("plain"), testing::patternBytes(5000));
  ASSERT_TRUE(writer.encrypt(dir.file("plain"), dir.file("c.quelvix")));
  testing::writeFile(dir.file("empty.quelvix"), {});
  testing::writeFile(dir.file("garbage.quelvix"), testing::patternBytes(300));
  struct Case {
    std::string name;
    bool parses;
    std::uint64_t size;
  };
  for (const auto& c : std::vector<Case>{
           {"c.quelvix", true, 5000}, {"empty.quelvix", true, 0}, {"garbage.quelvix", false, 0}, {"missing", false, 0}}) {
    // Preset to a value none of the cases expects, so a successful read must overwrite it; it is
    // not checked on failure.
    std::uint64_t size = 12345;
    EXPECT_EQ(MoveToQuelvixService::readContainerPlainSize(dir.file(c.name), &size), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

}  // namespace
}  // namespace qx
