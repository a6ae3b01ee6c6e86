// A process killed at random points while it rewrites a container: the container is always a
// complete version, and the next start secures what the dead process had not written back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/syncback/sync_back_test_fixture.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kKills = 100;
constexpr std::uint32_t kVersionsPerRound = 1000;

// What the child is about to do (or has done), sent through a pipe; small enough to be atomic.
enum Phase : std::uint32_t { kReady = 1, kWritingCopy, kWritingBack, kWrittenBack };
struct Note {
  std::uint32_t phase = 0;
  std::uint32_t version = 0;
  std::int64_t at = 0;  // steady nanoseconds, shared by parent and child
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The empty file an O_TRUNC open writes back at once.
constexpr std::uint32_t kEmpty = UINT32_MAX;

// Unique content per version, a little over two pieces. One length for all, so a version written
// over another without O_TRUNC replaces every byte.
std::string versionContent(std::uint32_t version) {
  if (version == kEmpty) return std::string();
  const Bytes bytes = patternBytes((2u << 20) + 12345, version);
  return std::string(bytes.begin(), bytes.end());
}

// Odd versions are saved the usual way (O_TRUNC, then write); even ones overwrite the filled copy.
bool truncates(std::uint32_t version) { return version % 2 == 1; }

bool isWriterTemporary(const fs::path& p) { return p.filename().string().rfind(".~", 0) == 0; }

class SyncBackCrashTest : public SyncBackFixture {
 protected:
  // The child: its own engine over the same folders, rewriting the container until killed.
  [[noreturn]] void runChild(int fd, std::uint32_t round, const std::string& container) {
    DirectDecrypter childDecrypter{keys};
    SyncBackForFuse::Collaborators c;
    c.decrypter = &childDecrypter;
    c.material = &user;
    c.keyStore = &keys;
    c.recoveryPath = recovery;
    c.startHeartBeat = false;
    SyncBackForFuse child(cache, c);
    childDecrypter.setEngine(&child);
    auto note = [&](Phase phase, std::uint32_t version) {
      const Note n{phase, version, nowNs()};
      if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(10);
    };
    note(kReady, 0);
    // Rounds alternate which way of saving comes first.
    for (std::uint32_t i = 1 + round % 2;; ++i) {
      const std::uint32_t version = round * kVersionsPerRound + i;
      const std::string content = versionContent(version);
      note(kWritingCopy, version);
      auto opened = child.openSyncBackForTarget(container, truncates(version) ? O_WRONLY | O_TRUNC : O_RDWR);
      if (opened.error != 0) ::_exit(11);
      // Pieces, so that kills also land between writes to the copy.
      for (std::size_t at = 0; at < content.size(); at += 256 * 1024) {
        const std::size_t n = std::min<std::size_t>(256 * 1024, content.size() - at);
        if (child.writeToTarget(opened.handle, content.data() + at, n, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(n)) {
          ::_exit(12);
        }
      }
      note(kWritingBack, version);
      if (child.syncBackTargetReleased(opened.handle) != 0) ::_exit(13);
      note(kWrittenBack, version);
    }
  }

  // Teaches the key store the key of `version` the way the child's writer would make it.
  void learn(std::uint32_t version) {
    if (!learned.insert(version).second) return;
    const std::string plain = dir.path() + "/learn-plain";
    const std::string scratch = dir.path() + "/learn.quelvix";
    const std::string content = versionContent(version);
    writeFile(plain, asBytes(content));
    QuelvixFileWriterV2 writer(user, &keys);
    EXPECT_TRUE(writer.encrypt(plain, scratch, true));
    ::unlink(plain.c_str());
    ::unlink(scratch.c_str());
  }

  std::optional<std::string> bytesOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<std::string> regularFilesUnder(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  std::set<std::uint32_t> learned;
};

TEST_F(SyncBackCrashTest, KilledAnywhereTheContainerIsWholeAndTheCopyIsSecured) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  const std::string c = target("/work/report.bin");
  const std::string copy = engine->generateSourceFilePathFor(c);
  fs::create_directories(fs::path(c).parent_path());

  // Version 0 written by a full cycle of the parent's own engine, which also times one cycle.
  const auto started = SteadyClock::now();
  {
    auto created = engine->createSyncBackForTarget(c, 0644, O_RDWR);
    ASSERT_EQ(created.error, 0);
    const std::string content = versionContent(0);
    ASSERT_EQ(write(created.handle, content), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(engine->syncBackTargetReleased(created.handle), 0);
    learned.insert(0);
    engine->cleanupSyncbackSources(true);
  }
  std::chrono::nanoseconds cycle = SteadyClock::now() - started;
  std::uint32_t stored = 0;  // the version the container holds

  int inWriteBack = 0, secured = 0, unchangedCopies = 0, temporaries = 0, partialFills = 0;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    engine.reset();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runChild(fds[1], static_cast<std::uint32_t>(round), c);
    }
    ::close(fds[1]);
    struct Reaper {
      pid_t pid;
      int fd;
      ~Reaper() {
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        ::close(fd);
      }
    } reaper{pid, fds[0]};

    // Wait for the child's engine, then kill it at a random point of about one and a half cycles.
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the child never started";
    std::uniform_int_distribution<std::int64_t> delay(0, cycle.count() * 3 / 2);
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped on its own, status " << status;

    // Every note the child sent, in order.
    std::vector<Note> notes;
    Note n;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) notes.push_back(n);
    ASSERT_FALSE(notes.empty());
    std::map<std::uint32_t, std::int64_t> cycleStart;
    for (const Note& note : notes) {
      if (note.phase == kWritingCopy) cycleStart[note.version] = note.at;
      if (note.phase == kWrittenBack && cycleStart.count(note.version) != 0) {
        // Follow the child's pace, so the kills keep landing across whole cycles.
        cycle = (cycle * 3 + std::chrono::nanoseconds(note.at - cycleStart[note.version])) / 4;
      }
    }

    // The versions the container may hold after the last note.
    std::vector<std::uint32_t> candidates{stored};
    for (const Note& note : notes) {
      const std::uint32_t before = truncates(note.version) ? kEmpty : stored;
      if (note.phase == kWritingCopy) candidates = {stored, before};
      if (note.phase == kWritingBack) candidates = {before, note.version};
      if (note.phase == kWrittenBack) candidates = {stored = note.version};
    }
    if (notes.back().phase == kWritingBack) ++inWriteBack;
    for (auto v : candidates) learn(v);
    const auto plain = plainOf(c);
    ASSERT_TRUE(plain) << "the container does not parse or decrypt";
    bool matched = false;
    for (auto v : candidates) {
      if (*plain == versionContent(v)) {
        stored = v;
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "the container holds no complete version it may hold (" << plain->size()
                         << " bytes)";

    // The start after the crash: an unchanged copy goes, a changed one is secured.
    const auto left = bytesOf(copy);
    const bool changed = left && !left->empty() && *left != *plain;
    // A copy killed while it was being filled: a prefix of the container's content.
    if (changed && left->size() < plain->size() && plain->compare(0, left->size(), *left) == 0) ++partialFills;
    startEngine();
    EXPECT_TRUE(regularFilesUnder(cache).empty()) << "copies stay in the sync-back folder";
    EXPECT_EQ(plainOf(c), plain) << "the recovery touched the container";
    std::vector<std::string> keptBeside, keptRecovered;
    for (auto& e : fs::directory_iterator(fs::path(c).parent_path())) {
      if (e.path() == c) continue;
      if (isWriterTemporary(e.path())) {
        // A write-back killed before its rename leaves its temporary sibling.
        ++temporaries;
        fs::remove(e.path());
        continue;
      }
      keptBeside.push_back(plainOf(e.path()).value_or("<unreadable>"));
      fs::remove(e.path());
    }
    for (const auto& f : regularFilesUnder(recovery)) {
      keptRecovered.push_back(*bytesOf(f));
      fs::remove(f);
    }
    if (changed) {
      ++secured;
      const std::size_t copies = std::count(keptBeside.begin(), keptBeside.end(), *left) +
                                 std::count(keptRecovered.begin(), keptRecovered.end(), *left);
      EXPECT_EQ(copies, 1u) << "the unsaved copy (" << left->size() << " bytes) was not secured exactly once";
      EXPECT_EQ(keptBeside.size() + keptRecovered.size(), 1u);
    } else {
      if (left && !left->empty()) ++unchangedCopies;
      EXPECT_TRUE(keptBeside.empty()) << "an unchanged copy was kept as a container";
      EXPECT_TRUE(keptRecovered.empty()) << "an unchanged copy was moved to the recovery folder";
    }
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) break;
  }
  engine.reset();
  std::printf("kills inside a write-back: %d of %d; copies secured: %d; unchanged copies removed: %d; "
              "of those partly filled: %d; writer temporaries left beside the container: %d\n",
              inWriteBack, kKills, secured, unchangedCopies, partialFills, temporaries);
  // The random points must reach into write-backs, or this test proves little.
  EXPECT_GE(inWriteBack, kKills / 10);
}

}  // namespace
}  // namespace qx::testing
