/*
 * Exercises FileConflictHandler through its static naming and placing helpers and, with a fixture,
 * through its two report queues. The fixture gives the handler a test thread as its loop and
 * callbacks that count the mount and in-use checks. A ManualClock pinned to local noon on
 * 2014-05-06 makes the dated conflicted-copy names predictable and lets the 5 s handling delay
 * pass only when a test advances it. Each report follows one order: report, let the loop take it,
 * advance past the delay, poll until the path is no longer pending, then wait for both queues to
 * idle.
 */
#include "app/syncback/file_conflict_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using testing::TempDir;

// Noon is chosen so that a one-hour daylight-saving shift cannot move the result onto another
// date; tm_isdst = -1 lets mktime decide whether daylight saving applies.
Clock::WallTime localNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the conflicted-copy date derived from this value is
  // 2014-05-06 in every time zone.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Creates or replaces the file; the default one-byte content is enough when only the name's
// occupancy matters.
void touch(const std::string& path, const std::string& content = "x") {
  testing::writeFile(path, asBytes(content));
}

// access follows symbolic links, so a dangling link reports false here even though it occupies its
// name.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// --- Names ------------------------------------------------------------------------------------

struct RecognitionCase {
  std::string path;
  int pattern;  // 1-based; 0 = not recognised
  std::string base;
};

// Expected patterns are compared by index, so the test also pins the order in which the four
// patterns are tried. Matching ignores case ("/NAME (CONFLICTED COPY ...).QUELVIX" is still
// pattern 1), yet the base keeps the path's own case, and only the last component is searched,
// which is why a marker in a folder name survives in the base.
TEST(FileConflictHandlerNames, RecognisesConflictMarkersAndFindsTheBase) {
  const std::vector<RecognitionCase> cases = {
      {"/a.docx (Bob's conflicted copy 2014-01-01).quelvix", 1, "/a.docx"},
      {"/a (Bob's conflicted copy 2014-01-01).docx.quelvix", 2, "/a.docx"},
      {"/a (conflicted copy 2014-05-06 2).docx.quelvix", 3, "/a.docx"},
      {"/a (conflicted copy 7).docx.quelvix", 4, "/a.docx"},
      {"/a.docx (Bob's conflicted copy 2014-01-01 (1)).quelvix", 1, "/a.docx"},
      {"/NAME (CONFLICTED COPY 2014-01-01).QUELVIX", 1, "/NAME"},
      {"/Budget (backup 2024-01-31).xlsx.quelvix", 2, "/Budget.xlsx"},
      // A marker in a folder name neither counts nor is removed.
      {"/Docs (Bob's conflicted copy 2014-01-01)/a.docx.quelvix", 0, ""},
      {"/Docs (Bob's conflicted copy 2014-01-01)/a.docx (Bob's conflicted copy 2014-01-01).quelvix", 1,
       "/Docs (Bob's conflicted copy 2014-01-01)/a.docx"},
      {"/Docs (x 2014-01-01)/abc (Bob's conflicted copy 2014-01-01).quelvix", 1, "/Docs (x 2014-01-01)/abc"},
      {"/a.docx (conflicted copy 2014-01-01)", 0, ""},
      {"/a.docx.quelvix", 0, ""},
      {"/a.docx (conflicted copy).quelvix", 0, ""},
      {"/Makefile", 0, ""},
  };
  // The size is asserted first because patterns[c.pattern - 1] indexes up to 3.
  const auto& patterns = FileConflictHandler::conflictPatterns();
  ASSERT_EQ(patterns.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto pattern = FileConflictHandler::isConflictedCopy(c.path);
    if (c.pattern == 0) {
      EXPECT_FALSE(pattern.has_value());
      continue;
    }
    // A fatal assertion, because the next lines dereference the optional.
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(*pattern, patterns[c.pattern - 1]);
    EXPECT_EQ(FileConflictHandler::getOriginalNameForConflict(c.path, *pattern), c.base);
  }
}

struct FreeNameCase {
  std::string name;
  std::vector<std::string> alsoTaken;
  std::string expected;
};

// With "today" fixed at 2014-05-06, the first free name carries no number, and later ones continue
// with " 2" and " 3". The marker goes before the container extension plus one inner extension
// ("a.docx.quelvix" gives "a (...).docx.quelvix"); otherwise it goes before the last extension
// only ("archive.tar.gz" gives "archive.tar (...).gz").
TEST(FileConflictHandlerNames, ChoosesTheFirstFreeConflictedCopyName) {
  ManualClock clock(localNoon(2014, 5, 6));
  const std::vector<FreeNameCase> cases = {
      {"a.docx", {}, "a (conflicted copy 2014-05-06).docx"},
      {"a.docx", {"a (conflicted copy 2014-05-06).docx"}, "a (conflicted copy 2014-05-06 2).docx"},
      {"a.docx",
       {"a (conflicted copy 2014-05-06).docx", "a (conflicted copy 2014-05-06 2).docx"},
       "a (conflicted copy 2014-05-06 3).docx"},
      {"a.docx.quelvix", {}, "a (conflicted copy 2014-05-06).docx.quelvix"},
      {"a.docx.QUELVIX", {}, "a (conflicted copy 2014-05-06).docx.QUELVIX"},
      {"notes.quelvix", {}, "notes (conflicted copy 2014-05-06).quelvix"},
      {"Makefile", {}, "Makefile (conflicted copy 2014-05-06)"},
      // A leading dot starts no extension.
      {".bashrc", {}, ".bashrc (conflicted copy 2014-05-06)"},
      {".bashrc.quelvix", {}, ".bashrc (conflicted copy 2014-05-06).quelvix"},
      {".config.json", {}, ".config (conflicted copy 2014-05-06).json"},
      {"archive.tar.gz", {}, "archive.tar (conflicted copy 2014-05-06).gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps names taken in one case from shifting the numbering of the
    // next.
    TempDir dir;
    // The name itself is created, so the chooser has to fall back to a conflicted-copy name.
    touch(dir.file(c.name));
    for (const auto& taken : c.alsoTaken) touch(dir.file(taken));
    EXPECT_EQ(FileConflictHandler::chooseNonConflictingDestination(dir.file(c.name)), dir.file(c.expected));
  }
  TempDir dir;
  // A name nothing occupies comes back unchanged.
  EXPECT_EQ(FileConflictHandler::chooseNonConflictingDestination(dir.file("free.txt")), dir.file("free.txt"));
  // A dangling link occupies its name too.
  ASSERT_EQ(::symlink("/nonexistent", dir.file("link.txt").c_str()), 0);
  // exists() would report this link as absent, but the chooser still counts it as taken.
  EXPECT_EQ(FileConflictHandler::chooseNonConflictingDestination(dir.file("link.txt")),
            dir.file("link (conflicted copy 2014-05-06).txt"));
}

// --- Moving and copying onto a free name --------------------------------------------------------

TEST(FileConflictHandlerPlacing, MoveNeverReplacesAndKeepsErrno) {
  ManualClock clock(localNoon(2014, 5, 6));
  TempDir dir;
  touch(dir.file("a.docx"), "original");
  touch(dir.file("incoming"), "incoming");
  // a.docx is occupied, so the incoming file lands on the dated name, and because it is moved, the
  // source name is gone afterwards.
  const auto placed = FileConflictHandler::moveToNonConflictingDestination(dir.file("incoming"), dir.file("a.docx"));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(*placed, dir.file("a (conflicted copy 2014-05-06).docx"));
  EXPECT_EQ(toString(testing::readFile(dir.file("a.docx"))), "original");
  EXPECT_EQ(toString(testing::readFile(*placed)), "incoming");
  EXPECT_FALSE(exists(dir.file("incoming")));

  // errno is cleared first, so ENOENT afterwards proves that the failed move left it set, and no
  // "b" may appear.
  errno = 0;
  EXPECT_FALSE(FileConflictHandler::moveToNonConflictingDestination(dir.file("missing"), dir.file("b")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(dir.file("b")));
}

TEST(FileConflictHandlerPlacing, CopyKeepsTheSourceAndLeavesNoTemporary) {
  ManualClock clock(localNoon(2014, 5, 6));
  TempDir dir;
  touch(dir.file("a.docx"), "original");
  touch(dir.file("source"), "copied");
  const auto placed = FileConflictHandler::copyToNonConflictingDestination(dir.file("source"), dir.file("a.docx"));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(toString(testing::readFile(*placed)), "copied");
  EXPECT_EQ(toString(testing::readFile(dir.file("a.docx"))), "original");
  // Exactly three entries means that the hidden ".~<random>~" temporary from the copy was removed
  // after the final move.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a (conflicted copy 2014-05-06).docx", "a.docx", "source"}));

  // Into a missing folder: nothing is left behind.
  EXPECT_FALSE(FileConflictHandler::copyToNonConflictingDestination(dir.file("source"), dir.file("no/x")));
  // Still three entries after the failed copy into a missing folder, so no temporary or partial
  // file is left behind.
  EXPECT_EQ(dir.entries().size(), 3u);
}

TEST(FileConflictHandlerPlacing, CopyItemByHandleCopiesLargeReadOnlyFilesAndRefusesToClobber) {
  TempDir dir;
  // Twice the buffer plus 12345 bytes forces at least three read rounds, the last one partial, so
  // chunk boundaries are tested.
  const Bytes content = testing::patternBytes(FileConflictHandler::kCopyBufferSize * 2 + 12345, 7);
  testing::writeFile(dir.file("source"), content);
  // A read-only source must still be readable for the copy, and its 0440 bits must reappear on the
  // destination.
  ASSERT_EQ(::chmod(dir.file("source").c_str(), 0440), 0);

  ASSERT_TRUE(FileConflictHandler::copyItemByHandle(dir.file("source"), dir.file("copy"), true));
  EXPECT_EQ(testing::readFile(dir.file("copy")), content);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("copy").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving only the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  // Must be new: an existing destination stays as it was.
  touch(dir.file("existing"), "keep me");
  errno = 0;
  EXPECT_FALSE(FileConflictHandler::copyItemByHandle(dir.file("source"), dir.file("existing"), true));
  // With mustBeNew set, an existing destination fails with EEXIST, and its content must stay
  // untouched.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(toString(testing::readFile(dir.file("existing"))), "keep me");

  // Truncating mode replaces the content.
  touch(dir.file("temp"), std::string(3 * FileConflictHandler::kCopyBufferSize, 'z'));
  ASSERT_TRUE(FileConflictHandler::copyItemByHandle(dir.file("source"), dir.file("temp")));
  EXPECT_EQ(testing::readFile(dir.file("temp")), content);

  // A missing source or a folder as source creates nothing.
  EXPECT_FALSE(FileConflictHandler::copyItemByHandle(dir.file("missing"), dir.file("out1"), true));
  // A folder as source must fail as well.
  EXPECT_FALSE(FileConflictHandler::copyItemByHandle(dir.path(), dir.file("out2"), true));
  // A destination created for a failed copy is removed again, so neither output may exist.
  EXPECT_FALSE(exists(dir.file("out1")));
  EXPECT_FALSE(exists(dir.file("out2")));
}

// --- Handler fixture ----------------------------------------------------------------------------

// Storage root and a plain folder standing in for the view; the handler's "main loop" is a
// thread of the test, and a ManualClock drives the 5 s delay.
class FileConflictHandlerTest : public ::testing::Test {
 protected:
  // Both roots live under one TempDir; the view is a plain folder given as the secure path, so
  // deletions "through the view" land on files inside it.
  void SetUp() override {
    storage = dir.file("storage");
    view = dir.file("view");
    ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(view.c_str(), 0700), 0);
    handler = std::make_unique<FileConflictHandler>(collaborators());
    handler->setRoots(storage, view);
  }

  // Waiting for idle before the reset lets queued work finish while the fixture members that its
  // callbacks capture still exist.
  void TearDown() override {
    handler->waitUntilIdle();
    handler.reset();
  }

  // storageContainerForViewPath stays unset here, so the default mapping (storageRoot + viewPath +
  // ".quelvix") applies. The counters are atomics because the callbacks run on the handler's
  // threads.
  FileConflictHandler::Collaborators collaborators() {
    FileConflictHandler::Collaborators c;
    c.mainLoop = mainThread.loop();
    c.isMounted = [this] {
      ++mountedChecks;
      return mounted.load();
    };
    c.isInUse = [this](const std::string& container) {
      ++inUseChecks;
      return inUse.count(container) > 0;
    };
    return c;
  }

  // Encrypts `plain` into a container at storage + viewPath.
  void makeContainer(const std::string& viewPath, const std::string& plain) {
    // viewPath already ends in ".quelvix"; the plain text goes through a scratch file, which is
    // unlinked after encryption.
    const std::string plainFile = dir.file("plain.tmp");
    touch(plainFile, plain);
    const auto user = testing::testUser();
    QuelvixFileWriterV2 writer(user);
    ASSERT_TRUE(writer.encrypt(plainFile, storage + viewPath));
    ::unlink(plainFile.c_str());
  }

  // Lets the report reach the loop, then the delay pass.
  void passTheDelay() {
    // Running an empty task and waiting for it makes sure the loop has taken the earlier report
    // before the clock moves, so the 5 s are counted from a delay that is already scheduled.
    ASSERT_TRUE(mainThread.loop().postAndWait([] {}));
    // Exactly kHandlingDelaySeconds.
    clock.advance(std::chrono::seconds(5));
  }

  void reportConflict(const std::string& path) {
    handler->handleConflictedCopy(path);
    passTheDelay();
    // Handling runs on other threads, so the test polls for the end of pending state before it
    // waits for idle.
    ASSERT_TRUE(TestSignal::eventually([&] { return !handler->isConflictedCopyPending(path); }));
    handler->waitUntilIdle();
  }

  void reportPlainFile(const std::string& path) {
    handler->handleClearFileFromDropbox(path);
    passTheDelay();
    ASSERT_TRUE(TestSignal::eventually([&] { return !handler->isWaitingForEncryption(path); }));
    handler->waitUntilIdle();
  }

  // Declared first, so it is destroyed after the handler that reads it; handler, declared last, is
  // destroyed first.
  ManualClock clock{localNoon(2014, 5, 6)};
  TempDir dir;
  std::string storage;
  std::string view;
  Thread mainThread{"test-main"};
  std::atomic<bool> mounted{true};
  std::atomic<int> mountedChecks{0};
  std::atomic<int> inUseChecks{0};
  // Holds full container paths (storage + view path), matching what isInUse receives.
  std::set<std::string> inUse;
  std::unique_ptr<FileConflictHandler> handler;
};

// --- Conflicted copies --------------------------------------------------------------------------

struct ConflictCase {
  std::string label;
  std::string base;  // container names in storage
  std::string copy;
  bool sameContent;
  bool copyInUse;
  bool removed;
};

// Only the view file shows whether a copy was removed, since deletions go through the view. The
// backup case matches a pattern and has the same content, yet the test expects it kept. The in-use
// case is kept as well.
TEST_F(FileConflictHandlerTest, RemovesOnlyUnusedSameContentConflictedCopies) {
  const std::vector<ConflictCase> cases = {
      {"same content", "/a.docx.quelvix", "/a.docx (Bob's conflicted copy 2014-01-01).quelvix", true, false, true},
      {"pattern 2", "/b.docx.quelvix", "/b (Bob's conflicted copy 2014-01-01).docx.quelvix", true, false, true},
      {"different content", "/c.docx.quelvix", "/c.docx (Bob's conflicted copy 2014-01-01).quelvix", false,
       false, false},
      {"backup marker", "/Budget.xlsx.quelvix", "/Budget (backup 2024-01-31).xlsx.quelvix", true, false, false},
      {"in use", "/d.docx.quelvix", "/d.docx (Bob's conflicted copy 2014-01-01).quelvix", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    makeContainer(c.base, "the plain content");
    makeContainer(c.copy, c.sameContent ? "the plain content" : "other plain content");
    // Strips the 8-character ".quelvix", so "/a.docx (... 2014-01-01).quelvix" maps to view +
    // "/a.docx (... 2014-01-01)".
    const std::string viewCopy = view + c.copy.substr(0, c.copy.size() - std::string(".quelvix").size());
    touch(viewCopy);
    if (c.copyInUse) inUse.insert(storage + c.copy);

    reportConflict(c.copy);

    EXPECT_EQ(exists(viewCopy), !c.removed);
    // Never through the storage root, and the base is never touched.
    EXPECT_TRUE(exists(storage + c.copy));
    EXPECT_TRUE(exists(storage + c.base));
  }
}

// Three reports before the delay passes must cause a single check; keeping the copy in use makes
// each check visible in inUseChecks.
TEST_F(FileConflictHandlerTest, RepeatedReportsQueueOneCheckAndTheNextReportIsHandledAgain) {
  const std::string copy = "/a.docx (Bob's conflicted copy 2014-01-01).quelvix";
  makeContainer("/a.docx.quelvix", "same");
  makeContainer(copy, "same");
  inUse.insert(storage + copy);  // keeps the copy, and counts the checks

  for (int i = 0; i < 3; ++i) handler->handleConflictedCopy(copy);
  passTheDelay();
  ASSERT_TRUE(TestSignal::eventually([&] { return !handler->isConflictedCopyPending(copy); }));
  handler->waitUntilIdle();
  EXPECT_EQ(inUseChecks.load(), 1);

  // A missing base ends the check too, and the path is free for the next report.
  reportConflict("/gone.docx (Bob's conflicted copy 2014-01-01).quelvix");
  // The same copy, reported again after its handling ended, is checked a second time, so the count
  // reaches 2.
  reportConflict(copy);
  EXPECT_EQ(inUseChecks.load(), 2);
}

// Suspensions are counted: two suspensions need two resumptions before the queue runs again.
TEST_F(FileConflictHandlerTest, SuspensionsNest) {
  handler->suspendConflictedCopyQueue();
  handler->suspendConflictedCopyQueue();
  handler->resumeConflictedCopyQueue();
  EXPECT_TRUE(handler->isConflictedCopyQueueSuspended());
  handler->resumeConflictedCopyQueue();
  EXPECT_FALSE(handler->isConflictedCopyQueueSuspended());
  // A stray resumption does not make the next suspension a no-op.
  handler->resumeConflictedCopyQueue();
  handler->suspendConflictedCopyQueue();
  EXPECT_TRUE(handler->isConflictedCopyQueueSuspended());
  handler->resumeConflictedCopyQueue();
}

// Separately encrypted containers match when their plain content is the same; a file that does not
// parse and a missing file both yield false rather than an error.
TEST_F(FileConflictHandlerTest, FingerprintsCompareContentNotContainers) {
  makeContainer("/one.quelvix", "content");
  makeContainer("/two.quelvix", "content");
  makeContainer("/three.quelvix", "other");
  touch(storage + "/broken.quelvix", "not a container");
  EXPECT_TRUE(FileConflictHandler::fileFingerPrintMatch(storage + "/one.quelvix", storage + "/two.quelvix"));
  EXPECT_FALSE(FileConflictHandler::fileFingerPrintMatch(storage + "/one.quelvix", storage + "/three.quelvix"));
  EXPECT_FALSE(FileConflictHandler::fileFingerPrintMatch(storage + "/one.quelvix", storage + "/broken.quelvix"));
  EXPECT_FALSE(FileConflictHandler::fileFingerPrintMatch(storage + "/one.quelvix", storage + "/missing.quelvix"));
}

// --- Securing plain files -----------------------------------------------------------------------

// The view stand-in: what lands at a view path is "stored" as a container in storage.
class SecuringTest : public FileConflictHandlerTest {
 protected:
  // Rebuilds the callbacks with a mapping that produces the container on demand: when it is
  // missing and the view holds the file, the view file is encrypted into it, or garbage is written
  // when storeBroken is set. mapped counts the calls.
  void SetUp() override {
    FileConflictHandlerTest::SetUp();
    auto c = collaborators();
    c.storageContainerForViewPath = [this](const std::string& viewPath) {
      ++mapped;
      const std::string container = storage + viewPath + ".quelvix";
      // An existing container is returned untouched, which the duplicate test relies on for its
      // pre-made "/report.txt.quelvix".
      if (!exists(container) && exists(view + viewPath)) {
        if (storeBroken) {
          touch(container, "garbage");
        } else {
          const auto user = testing::testUser();
          QuelvixFileWriterV2 writer(user);
          writer.encrypt(view + viewPath, container);
        }
      }
      return container;
    };
    // setCollaborators takes a whole set, so the loop and the counting callbacks are carried over
    // from collaborators().
    handler->setCollaborators(c);
  }

  std::atomic<int> mapped{0};
  bool storeBroken = false;
};

// A 300000-byte, read-only plain file in the storage root. Afterwards the plain file is gone, a
// container exists, and the view shows the same bytes.
TEST_F(SecuringTest, SecuresAReadOnlyPlainFileAndOnlyThenDeletesIt) {
  const Bytes content = testing::patternBytes(300000, 3);
  testing::writeFile(storage + "/report.txt", content);
  ASSERT_EQ(::chmod((storage + "/report.txt").c_str(), 0400), 0);

  reportPlainFile("/report.txt");

  EXPECT_FALSE(exists(storage + "/report.txt"));
  EXPECT_TRUE(exists(storage + "/report.txt.quelvix"));
  EXPECT_EQ(testing::readFile(view + "/report.txt"), content);
  // Only storage and view remain in the TempDir, and the view holds only report.txt, so no
  // temporary survives.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"storage", "view"}));
  std::vector<std::string> viewEntries;
  for (const auto& e : std::filesystem::directory_iterator(view)) viewEntries.push_back(e.path().filename());
  EXPECT_EQ(viewEntries, std::vector<std::string>{"report.txt"});
}

// The garbage container fails to parse, so the plain file stays, and the view is empty again
// afterwards.
TEST_F(SecuringTest, KeepsThePlainFileWhenTheNewContainerDoesNotParse) {
  storeBroken = true;
  touch(storage + "/report.txt", "plain");
  reportPlainFile("/report.txt");
  EXPECT_EQ(toString(testing::readFile(storage + "/report.txt")), "plain");
  EXPECT_TRUE(std::filesystem::is_empty(view));
}

// The view has no "sub" folder, so the copy fails, the plain file stays, and mapped == 0 shows
// that the mapping was never consulted.
TEST_F(SecuringTest, KeepsThePlainFileWhenTheCopyFails) {
  ASSERT_EQ(::mkdir((storage + "/sub").c_str(), 0700), 0);  // no "sub" in the view
  touch(storage + "/sub/x.txt", "plain");
  reportPlainFile("/sub/x.txt");
  EXPECT_EQ(toString(testing::readFile(storage + "/sub/x.txt")), "plain");
  EXPECT_TRUE(std::filesystem::is_empty(view));
  EXPECT_EQ(mapped.load(), 0);
}

// While unmounted, the file is left and the mount check runs exactly once. The path is not stuck
// as waiting, so a later report is handled and secures the file.
TEST_F(SecuringTest, NothingMountedLeavesThePlainFileAndLaterReportsStillCount) {
  mounted = false;
  touch(storage + "/report.txt", "plain");
  reportPlainFile("/report.txt");
  EXPECT_TRUE(exists(storage + "/report.txt"));
  EXPECT_EQ(mountedChecks.load(), 1);

  mounted = true;
  reportPlainFile("/report.txt");
  EXPECT_EQ(mountedChecks.load(), 2);
  EXPECT_FALSE(exists(storage + "/report.txt"));
  EXPECT_TRUE(exists(view + "/report.txt"));
}

// The plain "same" is placed in the view under the dated name, found identical to report.txt, and
// dropped.
TEST_F(SecuringTest, ASecuredDuplicateOfTheExistingFileIsDropped) {
  // The view already shows report.txt with this content; a different file keeps its copy.
  touch(view + "/report.txt", "same");
  makeContainer("/report.txt.quelvix", "same");
  touch(storage + "/report.txt", "same");
  reportPlainFile("/report.txt");
  EXPECT_FALSE(exists(storage + "/report.txt"));
  EXPECT_FALSE(exists(view + "/report (conflicted copy 2014-05-06).txt"));
  // The stand-in view does not drop the container behind a removed file; a real one does.
  ::unlink((storage + "/report (conflicted copy 2014-05-06).txt.quelvix").c_str());

  // The conflicted name and its container are gone again, so the "different" file takes the same
  // dated name and report.txt keeps "same".
  touch(storage + "/report.txt", "different");
  reportPlainFile("/report.txt");
  EXPECT_FALSE(exists(storage + "/report.txt"));
  EXPECT_EQ(toString(testing::readFile(view + "/report (conflicted copy 2014-05-06).txt")), "different");
  EXPECT_EQ(toString(testing::readFile(view + "/report.txt")), "same");
}

}  // namespace
}  // namespace qx
