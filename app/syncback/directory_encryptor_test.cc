/*
 * Drives DirectoryEncryptor against a real temporary storage tree and checks the resulting files
 * rather than its internals. Each test builds the encryptor through the fixture's make(), which
 * wires a switchable sign-in flag, a name-based ignore rule, the real writer with the test user's
 * keys, a recording progress UI and a progress thread of its own. A test can wrap the writer to
 * inject failures, races or pauses. Results are read back with treeOf(), decrypted through the
 * shared key map, and log lines are caught by a process-wide sink. TearDown destroys the encryptor
 * before the fixture's other members, so its wait for running work ends while they still exist.
 */
#include "app/syncback/directory_encryptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/syncback/file_conflict_handler.h"
#include "app/syncback/sync_back_test_fixture.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using testing::KeyMap;
using testing::TempDir;

void put(const std::string& path, const std::string& content) {
  std::error_code ec;
  // The error code is discarded, so a folder that already exists or cannot be made never throws
  // here.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  testing::writeFile(path, asBytes(content));
}

std::string contentOf(const std::string& path) {
  const Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a link is reported by its own presence, not its target's.
  return ::lstat(path.c_str(), &st) == 0;
}

std::time_t year2031() {
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  // timegm reads the fields as UTC, so the result is the same on every machine; tm_mon counts from
  // 0 and tm_year from 1900.
  return ::timegm(&tm);
}

void setModificationTime(const std::string& path, std::time_t seconds, long nanoseconds = 0) {
  // Access and modification time are set alike; AT_SYMLINK_NOFOLLOW would change a link itself
  // rather than its target.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // An ASSERT in a void helper only returns from the helper, so the calling test keeps running
  // after a failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Every entry below `root`, hidden ones included, as paths relative to it.
std::set<std::string> treeOf(const std::string& root) {
  // Relative paths make results comparable across temp dirs; the default iterator does not descend
  // through directory symlinks, so a linked folder is listed as a single entry.
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    names.insert(std::filesystem::relative(it->path(), root, ec).string());
  }
  return names;
}

// Log lines from every worker thread.
class SharedLogCapture {
 public:
  SharedLogCapture() {
    // The sink is process-wide, so lines from the encryptor's worker threads arrive here too; the
    // mutex serialises their appends with the readers.
    Log::setSink([this](Log::Level, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // Restores an empty sink so later tests do not write into a destroyed capture.
  ~SharedLogCapture() { Log::setSink({}); }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts matching lines, which lets a test wait for a given number of finished scans.
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingProgressUi : public EncryptionProgressUi {
 public:
  struct Update {
    long total;
    long secured;
    std::string item;
  };
  // Each callback only records or signals, so the progress thread is never held up by the test.
  void show() override { shows.notify(); }
  void setItemsAndUpdate(const nlohmann::json& items) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Records the three fields the encryptor sends; each key must be present with this type.
      updates_.push_back({items.at("totalItems").get<long>(), items.at("securedItems").get<long>(),
                          items.at("currentItem").get<std::string>()});
    }
    updated.notify();
  }
  void close() override { closes.notify(); }

  std::vector<Update> updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  // Waits until an update shows `secured` of `total`.
  bool waitForUpdate(long secured, long total) const {
    // Polls fresh snapshots until some update matches and returns whether one did.
    return TestSignal::eventually([&] {
      for (const auto& u : updates()) {
        if (u.secured == secured && u.total == total) return true;
      }
      return false;
    });
  }

  TestSignal shows;
  TestSignal updated;
  TestSignal closes;

 private:
  mutable std::mutex mutex_;
  std::vector<Update> updates_;
};

// Lets a test hold every encryption at its start until it releases them.
class EncryptionGate {
 public:
  void enter() {
    // Signals arrival before blocking, so a test can count the encryptions that have started while
    // all of them stay held.
    entered.notify();
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a release() that ran before this wait.
    cv_.wait(lock, [this] { return open_; });
  }
  // Opens for good: every held and every later enter() passes.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  TestSignal entered;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DirectoryEncryptorTest : public ::testing::Test {
 protected:
  // create_directories must return true, so a leftover root fails the test before anything runs.
  void SetUp() override { ASSERT_TRUE(std::filesystem::create_directories(root)); }
  void TearDown() override { encryptor.reset(); }

  // The real writer for the test user, wrapped by `wrap` when given.
  DirectoryEncryptor& make(std::function<bool(const DirectoryEncryptor::EncryptFunction& real,
                                              const std::string& plain, const std::string& container)>
                               wrap = {}) {
    DirectoryEncryptor::Collaborators c;
    // Read at each call, so a test can sign out after make().
    c.isLoggedIn = [this] { return loggedIn.load(); };
    // Matches the file name only, so desktop.ini is ignored at any depth.
    c.isIgnoredFile = [](const std::string& path) {
      const std::string name = std::filesystem::path(path).filename().string();
      return name == "desktop.ini" || name == "Icon\r";
    };
    // The writer records each container's key in `keys`, which plainOf() later decrypts with.
    auto real = DirectoryEncryptor::encryptWithWriter(user, &keys);
    if (wrap) {
      // Captures copies of both functions, so the wrapper stays valid after make() returns.
      c.encrypt = [real, wrap](const std::string& plain, const std::string& container) {
        return wrap(real, plain, container);
      };
    } else {
      c.encrypt = real;
    }
    c.progressUi = ui;
    // Progress calls and the close timer run on this thread's loop, so tests can flush them with
    // postAndWait.
    c.progressLoop = progressThread.loop();
    // Assigning destroys any previous encryptor, which waits for its running work.
    encryptor = std::make_unique<DirectoryEncryptor>(std::move(c));
    return *encryptor;
  }

  std::optional<std::string> plainOf(const std::string& container) const {
    // Comparing the returned optional with a string fails unless decryption succeeded.
    return testing::decryptWith(keys, container);
  }

  TempDir dir;
  std::string root = dir.path() + "/storage";
  StaticUserKeyMaterial user = testing::testUser();
  KeyMap keys;
  std::atomic<bool> loggedIn{true};
  std::shared_ptr<RecordingProgressUi> ui = std::make_shared<RecordingProgressUi>();
  Thread progressThread{"progress"};
  std::unique_ptr<DirectoryEncryptor> encryptor;
};

// --- Securing -----------------------------------------------------------------------------------

TEST_F(DirectoryEncryptorTest, SecuresPlainFilesBesideAnExistingContainerWithoutTouchingIt) {
  put(root + "/a.txt", "new plain text");
  put(root + "/Docs/Deep/b.pdf", "b content");
  {
    // The container that is already there, of other content.
    put(dir.path() + "/old", "older content");
    QuelvixFileWriterV2 writer(user, &keys);
    // A complete container already sits at the name the scan would choose, so the new one must go
    // elsewhere.
    ASSERT_TRUE(writer.encrypt(dir.path() + "/old", root + "/a.txt.quelvix", true));
  }
  const Bytes oldContainer = testing::readFile(root + "/a.txt.quelvix");
  ::chmod((root + "/a.txt").c_str(), 0640);
  // Mode and a nanosecond timestamp are set so the test can check both carry over to the new
  // container.
  setModificationTime(root + "/a.txt", 1500000000, 123456789);

  // Computed before the scan while a.txt.quelvix exists, giving the name the encryptor is expected
  // to pick.
  const std::string conflicting = FileConflictHandler::chooseNonConflictingDestination(root + "/a.txt.quelvix");
  ASSERT_NE(conflicting, root + "/a.txt.quelvix");

  make().scanAndEncryptDirectory(root, true);

  // Both plain files are gone, and only containers and folders remain.
  EXPECT_EQ(treeOf(root), (std::set<std::string>{"a.txt.quelvix", conflicting.substr(root.size() + 1), "Docs",
                                                 "Docs/Deep", "Docs/Deep/b.pdf.quelvix"}));
  // The container that was already there keeps its exact bytes.
  EXPECT_EQ(testing::readFile(root + "/a.txt.quelvix"), oldContainer);
  EXPECT_EQ(plainOf(conflicting), "new plain text");
  EXPECT_EQ(plainOf(root + "/Docs/Deep/b.pdf.quelvix"), "b content");

  struct stat st {};
  ASSERT_EQ(::stat(conflicting.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // The new container belongs to the effective user running the test.
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DirectoryEncryptorTest, LeavesHiddenIgnoredAndNonRegularEntriesAlone) {
  put(dir.path() + "/outside/target.txt", "outside");
  put(dir.path() + "/outside-folder/inner.txt", "inner");
  // Hidden files at the top and in folders, hidden folders, ignored names at two depths, and files
  // whose names already end in the extension in another case.
  const std::vector<std::string> plainKept = {
      ".hidden",           ".Hidden Folder/inside.txt", "Docs/.x.swp", "Docs/.git/config", "desktop.ini",
      "Docs/desktop.ini",  "Icon\r",                    "B.QUELVIX",   "c.Quelvix",
  };
  for (const auto& name : plainKept) put(root + "/" + name, "keep " + name);
  // Links to a file and to a folder outside the root, a dangling link and a FIFO: none is a
  // regular file.
  ASSERT_EQ(::symlink((dir.path() + "/outside/target.txt").c_str(), (root + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/outside-folder").c_str(), (root + "/linked folder").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/missing").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  put(root + "/Docs/secured.txt", "secure me");
  // Snapshot taken before the scan; only the one plain file may change.
  const std::set<std::string> before = treeOf(root);

  auto& e = make();
  e.scanAndEncryptDirectory(root, true);

  std::set<std::string> expected = before;
  expected.erase("Docs/secured.txt");
  expected.insert("Docs/secured.txt.quelvix");
  EXPECT_EQ(treeOf(root), expected);
  for (const auto& name : plainKept) EXPECT_EQ(contentOf(root + "/" + name), "keep " + name) << name;
  EXPECT_EQ(contentOf(dir.path() + "/outside/target.txt"), "outside");
  // The linked folder was not walked into, so nothing outside the root was secured.
  EXPECT_EQ(treeOf(dir.path() + "/outside-folder"), std::set<std::string>{"inner.txt"});
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((root + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Handed over directly, neither a FIFO (nobody writes to it: the open must not wait) nor a
  // symlink is secured.
  EXPECT_FALSE(e.encryptFile(root + "/pipe"));
  EXPECT_FALSE(e.encryptFile(root + "/link.txt"));
  EXPECT_EQ(treeOf(root), expected);
}

TEST_F(DirectoryEncryptorTest, AFileDatedInTheFarFutureIsSecuredAfterABoundedWait) {
  SharedLogCapture log;
  put(root + "/future.txt", "from 2031");
  // A date years ahead is never reached, so the encryptor must give up waiting after
  // kMaxFutureModificationWait and secure the file anyway.
  setModificationTime(root + "/future.txt", year2031());

  make().scanAndEncryptDirectory(root, true);

  EXPECT_FALSE(exists(root + "/future.txt"));
  EXPECT_EQ(plainOf(root + "/future.txt.quelvix"), "from 2031");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/future.txt.quelvix").c_str(), &st), 0);
  // The container keeps the future date of the plain file.
  EXPECT_EQ(st.st_mtim.tv_sec, year2031());
  // The bounded wait is logged.
  EXPECT_TRUE(log.contains("in the future"));
}

TEST_F(DirectoryEncryptorTest, NothingHappensWithoutASignedInUser) {
  put(root + "/a.txt", "a");
  loggedIn = false;
  make().scanAndEncryptDirectory(root, true);
  EXPECT_EQ(treeOf(root), std::set<std::string>{"a.txt"});
  // Without a user the scan counts nothing and records no scan time.
  EXPECT_EQ(encryptor->totalItems(), 0);
  EXPECT_FALSE(encryptor->lastDirectoryScan().has_value());
}

// --- Failures keep the plain file ---------------------------------------------------------------

struct FailureCase {
  const char* name;
  // What the encryption does instead of (or after) the real writer.
  std::function<bool(const DirectoryEncryptor::EncryptFunction& real, const std::string& plain,
                     const std::string& container)>
      encrypt;
};

TEST_F(DirectoryEncryptorTest, AFailedEncryptionLeavesThePlainFileAndNoContainerOrTemporary) {
  // Each case makes the writer report failure, or report success while the container is
  // incomplete, foreign, missing or no longer matches the plain file; every one must be rejected.
  const std::vector<FailureCase> cases = {
      {"writer fails", [](auto&, auto&, auto&) { return false; }},
      {"writer fails after writing",
       [](auto& real, auto& plain, auto& container) {
         // Writes a complete container but reports failure anyway.
         real(plain, container);
         return false;
       }},
      {"container truncated",
       [](auto& real, auto& plain, auto& container) {
         if (!real(plain, container)) return false;
         struct stat st {};
         // Cuts the last 20 bytes off a complete container while still reporting success.
         return ::stat(container.c_str(), &st) == 0 && ::truncate(container.c_str(), st.st_size - 20) == 0;
       }},
      {"header only",
       [](auto& real, auto& plain, auto& container) {
         if (!real(plain, container)) return false;
         QuelvixFileParser parser;
         if (!parser.initFromQuelvixFile(container)) return false;
         // Truncates at the payload start, keeping only the header.
         const auto cut = static_cast<off_t>(parser.payloadOffset());
         // The parser is closed before the file it read is shortened.
         parser.closeFile();
         return ::truncate(container.c_str(), cut) == 0;
       }},
      {"not a container",
       [](auto&, auto&, auto& container) {
         // Reports success for a file that parses as no container.
         testing::writeFile(container, asBytes(std::string("plain text, not a container")));
         return true;
       }},
      {"nothing written", [](auto&, auto&, auto&) { return true; }},
      {"container of other content",
       [](auto& real, auto&, auto& container) {
         // A valid container, but of content different from the plain file.
         testing::writeFile(container + ".src", asBytes(std::string("different length content")));
         const bool ok = real(container + ".src", container);
         ::unlink((container + ".src").c_str());
         return ok;
       }},
      {"plain file changed meanwhile",
       [](auto& real, auto& plain, auto& container) {
         const bool ok = real(plain, container);
         // Rewrites the plain file after its container is done, so the two no longer match.
         put(plain, "changed while securing");
         return ok;
       }},
  };
  // A fresh encryptor and log capture per case keep one case's log lines and counters out of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLogCapture log;
    const std::string plain = root + "/a.txt";
    put(plain, "precious");
    make(c.encrypt).scanAndEncryptDirectory(root, true);
    // No container and no temporary name is left beside the plain file.
    EXPECT_EQ(treeOf(root), std::set<std::string>{"a.txt"});
    EXPECT_NE(contentOf(plain), "");
    EXPECT_TRUE(log.contains("Failed to encrypt: " + plain));
    // A failed file still finishes its task, so the two counters agree once the batch ends.
    EXPECT_EQ(encryptor->securedItems(), encryptor->totalItems());
    // Destroyed before the plain file is removed, so no worker still touches it.
    encryptor.reset();
    ::unlink(plain.c_str());
  }
}

TEST_F(DirectoryEncryptorTest, AContainerAppearingMeanwhileIsNeverReplaced) {
  put(root + "/a.txt", "mine");
  make([this](auto& real, auto& plain, auto& container) {
    const bool ok = real(plain, container);
    put(root + "/a.txt.quelvix", "arrived meanwhile");  // e.g. written by the sync client
    return ok;
  }).scanAndEncryptDirectory(root, true);

  // The container that arrived during the encryption is not overwritten.
  EXPECT_EQ(contentOf(root + "/a.txt.quelvix"), "arrived meanwhile");
  const std::set<std::string> tree = treeOf(root);
  ASSERT_EQ(tree.size(), 2u);
  // The set is sorted; whichever of its two entries holds "conflicted copy" is the secured one.
  const std::string secured = *std::next(tree.begin(), tree.begin()->find("conflicted copy") != std::string::npos ? 0 : 1);
  // The conflict name is built from the stem "a", not from "a.txt".
  EXPECT_NE(secured.find("a (conflicted copy "), std::string::npos) << secured;
  EXPECT_EQ(plainOf(root + "/" + secured), "mine");
}

// --- Tasks ----------------------------------------------------------------------------------------

TEST_F(DirectoryEncryptorTest, AFileQueuedOnceWhileItsTaskRunsAndAgainWhenItChanged) {
  SharedLogCapture log;
  EncryptionGate gate;
  std::atomic<int> calls{0};
  // Each encryption is counted and then held at the gate, so running tasks overlap with later
  // scans.
  auto& e = make([&](auto& real, auto& plain, auto& container) {
    ++calls;
    gate.enter();
    return real(plain, container);
  });
  put(root + "/a.txt", "first");
  setModificationTime(root + "/a.txt", 1600000000);

  // Asynchronous: returns while the task waits at the gate.
  e.scanAndEncryptDirectory(root);
  ASSERT_TRUE(gate.entered.waitFor(1));
  e.scanAndEncryptDirectory(root);  // unchanged: the same task
  // Two "Ended scan!" lines mean the second scan finished before the counter is read.
  ASSERT_TRUE(TestSignal::eventually([&] { return log.count("Ended scan!") == 2; }));
  // The unchanged file produced no second task.
  EXPECT_EQ(e.totalItems(), 1);

  setModificationTime(root + "/a.txt", 1600000100);  // a change makes a new task
  e.scanAndEncryptDirectory(root);
  // The second task starts although the first is still held, so both run at once.
  ASSERT_TRUE(gate.entered.waitFor(2));
  EXPECT_EQ(e.totalItems(), 2);

  gate.release();
  // Waits until both tasks finished after the gate opened.
  e.waitUntilIdle();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(e.securedItems(), 2);
  // The first task saw the file change under it and gave way; the second secured it.
  EXPECT_EQ(treeOf(root), std::set<std::string>{"a.txt.quelvix"});
  // Only the date changed, so the container holds the original text.
  EXPECT_EQ(plainOf(root + "/a.txt.quelvix"), "first");
}

// --- Progress -------------------------------------------------------------------------------------

TEST_F(DirectoryEncryptorTest, TwoThousandFilesAreAllSecuredAndTheFinalCountIsShown) {
  const int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    // i % 25 spreads the files over 25 folders, 80 in each.
    put(root + "/folder" + std::to_string(i % 25) + "/file" + std::to_string(i) + ".txt",
        "content " + std::to_string(i));
  }
  // One file dated in the future also makes the batch pass through the bounded wait.
  setModificationTime(root + "/folder7/file7.txt", year2031());
  // Hidden entries, a symlink and a FIFO mixed in must not change the count of 2000.
  put(root + "/.hidden", "h");
  put(root + "/folder3/.hidden folder/x.txt", "x");
  ASSERT_EQ(::symlink((root + "/folder1/file1.txt").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/folder2/pipe").c_str(), 0600), 0);

  auto& e = make();
  e.scanAndEncryptDirectory(root, true);

  for (int i = 0; i < kFiles; ++i) {
    const std::string plain = root + "/folder" + std::to_string(i % 25) + "/file" + std::to_string(i) + ".txt";
    ASSERT_FALSE(exists(plain)) << plain;
    ASSERT_TRUE(exists(plain + ".quelvix")) << plain;
  }
  EXPECT_EQ(plainOf(root + "/folder7/file7.txt.quelvix"), "content 7");
  EXPECT_EQ(plainOf(root + "/folder24/file1999.txt.quelvix"), "content 1999");
  EXPECT_EQ(contentOf(root + "/.hidden"), "h");
  EXPECT_EQ(contentOf(root + "/folder3/.hidden folder/x.txt"), "x");
  EXPECT_TRUE(exists(root + "/link"));
  EXPECT_TRUE(exists(root + "/folder2/pipe"));
  EXPECT_EQ(e.totalItems(), kFiles);
  EXPECT_EQ(e.securedItems(), kFiles);

  // The final 2000 of 2000 must reach the UI even though updates are thinned out.
  ASSERT_TRUE(ui->waitForUpdate(kFiles, kFiles));
  EXPECT_GE(ui->shows.count(), 1);
  const auto updates = ui->updates();
  EXPECT_LT(updates.size(), static_cast<std::size_t>(kFiles));  // thinned out
  // No update ever shows more secured than total.
  for (const auto& u : updates) EXPECT_LE(u.secured, u.total);
  EXPECT_EQ(EncryptionProgressUi::statusText(updates.back().secured, updates.back().total),
            "Secured 2000 of 2000 files");
}

TEST_F(DirectoryEncryptorTest, TheProgressClosesThreeSecondsAfterTheLastFileAndTheCountersReset) {
  // 11 is a multiple of no divisor the thinning draws: only the rule for the last update shows it.
  for (int i = 0; i < 11; ++i) put(root + "/f" + std::to_string(i), "x");
  ManualClock clock;  // from now on: files dated after it would count as dated in the future
  auto& e = make();
  e.scanAndEncryptDirectory(root, true);
  ASSERT_TRUE(ui->waitForUpdate(11, 11));
  // Every completion was posted before the scan returned; once they ran, the timer is armed.
  ASSERT_TRUE(progressThread.loop().postAndWait([] {}));

  // One millisecond short of the delay, nothing closes yet and the counters remain.
  clock.advance(DirectoryEncryptor::kCloseWindowDelay - std::chrono::milliseconds(1));
  ASSERT_TRUE(progressThread.loop().postAndWait([] {}));
  EXPECT_EQ(ui->closes.count(), 0);
  EXPECT_EQ(e.totalItems(), 11);
  // Reaching the full delay fires the close timer.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(ui->closes.waitFor(1));
  // Closing the progress resets both counters.
  EXPECT_EQ(e.totalItems(), 0);
  EXPECT_EQ(e.securedItems(), 0);
  // With zero of zero the text shows the scanning state rather than a count.
  EXPECT_EQ(EncryptionProgressUi::statusText(0, 0), "Scanning your files");
}

TEST(DirectoryEncryptorNames, ContainerExtensionIgnoresCase) {
  struct Case {
    const char* path;
    bool container;
  };
  // Only the final extension counts: a folder named with it, an extension followed by another, or
  // a bare name without the dot is not a container.
  const Case cases[] = {
      {"/a/b.txt.quelvix", true}, {"/a/B.QUELVIX", true}, {"x.QuElViX", true}, {"/a/b.txt", false},
      {"/a/quelvix", false},      {"/a.quelvix/b", false}, {"/a/b.quelvix.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryEncryptor::isContainerPath(c.path), c.container) << c.path;
}

}  // namespace
}  // namespace qx
