// A process killed at random points while it saves a file again and again: the container is
// always one complete version, and the next start secures what the dead process had not written
// back and removes what it had.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "app/syncback/sync_back_test_fixture.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kKills = 100;
constexpr std::uint32_t kVersionsPerRound = 1000;
// The empty file that an O_TRUNC open writes back at once.
constexpr std::uint32_t kEmpty = UINT32_MAX;

// Unique content per version, a little over one piece: shared random bytes with the version
// stamped into every 4 KiB, cheap to make again. One length for all, so a version written over
// another without O_TRUNC replaces every byte.
std::string versionContent(std::uint32_t version) {
  if (version == kEmpty) return std::string();
  static const Bytes base = patternBytes((1u << 20) + 12345, 7);
  std::string out(base.begin(), base.end());
  for (std::size_t at = 0; at + sizeof version <= out.size(); at += 4096) {
    std::memcpy(out.data() + at, &version, sizeof version);
  }
  return out;
}

// Odd versions are saved the common way (O_TRUNC, then write); even ones overwrite a filled copy.
bool truncates(std::uint32_t version) { return version % 2 == 1; }

// What the child is about to do or has just done, sent through a pipe (small enough to be atomic).
enum Phase : std::uint32_t { kReady = 1, kWritingCopy, kWritingBack, kWrittenBack };
struct Note {
  std::uint32_t phase = 0;
  std::uint32_t version = 0;
  std::int64_t at = 0;  // steady nanoseconds: one clock for parent and child
};

std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

bool isWriterTemporary(const fs::path& p) { return p.filename().string().rfind(".~", 0) == 0; }

class SyncBackCrashTest : public SyncBackFixture {
 protected:
  // The child: its own engine over the same folders, saving the file until it is killed.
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
      const Note n{phase, version,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count()};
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
      // In pieces, so that kills also land between writes to the copy.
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

  // Teaches the key store the key of `version`: the same content and user give the same key.
  void learn(std::uint32_t version) {
    if (!learned.insert(version).second) return;
    const std::string plain = dir.path() + "/learn-plain";
    const std::string scratch = dir.path() + "/learn.quelvix";
    writeFile(plain, asBytes(versionContent(version)));
    QuelvixFileWriterV2 writer(user, &keys);
    EXPECT_TRUE(writer.encrypt(plain, scratch, true));
    ::unlink(plain.c_str());
    ::unlink(scratch.c_str());
  }

  std::optional<std::string> fingerprintOf(const std::string& container) {
    QuelvixFileParser parser;
    if (!parser.initFromQuelvixFile(container)) return std::nullopt;
    auto fingerprint = QXKeyManager::fingerprintBase64FromData(parser.dna());
    parser.closeFile();
    return fingerprint;
  }

  // Plain content; nullopt when the container does not parse, has no known key or fails its MAC.
  std::optional<std::string> decrypted(const std::string& container) {
    QuelvixFileParser parser;
    if (!parser.initFromQuelvixFile(container)) return std::nullopt;
    auto text = keys.descriptor(QXKeyManager::fingerprintBase64FromData(parser.dna()));
    auto cipher = text ? DecryptorFactory::decryptorFromJson(nlohmann::json::parse(*text, nullptr, false)) : nullptr;
    const std::string out = dir.path() + "/check-plain";
    { const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600); ::close(fd); }
    const bool ok = cipher && parser.decryptInto(out, *cipher);
    parser.closeFile();
    auto result = ok ? slurp(out) : std::nullopt;
    ::unlink(out.c_str());
    return result;
  }

  std::set<std::uint32_t> learned;
};

TEST_F(SyncBackCrashTest, KilledAnywhereTheContainerIsWholeAndNoUnsavedCopyIsLost) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  const std::string c = target("/work/report.bin");
  const std::string copy = engine->generateSourceFilePathFor(c);
  fs::create_directories(fs::path(c).parent_path());

  // Version 0 by the parent's own engine, which also times a first cycle.
  auto started = Steady::now();
  {
    auto created = engine->createSyncBackForTarget(c, 0644, O_RDWR);
    ASSERT_EQ(created.error, 0);
    const std::string content = versionContent(0);
    ASSERT_EQ(write(created.handle, content), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(engine->syncBackTargetReleased(created.handle), 0);
    learned.insert(0);
    engine->cleanupSyncbackSources(true);
  }
  std::chrono::nanoseconds cycle = Steady::now() - started;
  std::uint32_t stored = 0;  // the version the container holds

  int inWriteBack = 0, secured = 0, removed = 0, partlyFilled = 0, temporaries = 0;
  for (int round = 1; round <= kKills && !HasFailure(); ++round) {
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

    // Once the child starts its first save, kill it anywhere within about one and a quarter cycles.
    std::vector<Note> notes;
    auto nextNote = [&](Note* n) {
      pollfd p{fds[0], POLLIN, 0};
      return ::poll(&p, 1, 30000) == 1 && ::read(fds[0], n, sizeof *n) == static_cast<ssize_t>(sizeof *n);
    };
    for (Note n; notes.empty() || notes.back().phase != kWritingCopy;) {
      ASSERT_TRUE(nextNote(&n)) << "the child did not start saving";
      notes.push_back(n);
    }
    std::uniform_int_distribution<std::int64_t> delay(0, cycle.count() * 5 / 4);
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    for (Note n; ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) notes.push_back(n);

    // The versions the container may hold after the last note; the child's pace for the next kill.
    std::vector<std::uint32_t> candidates{stored};
    std::int64_t cycleStart = 0;
    for (const Note& note : notes) {
      const std::uint32_t before = truncates(note.version) ? kEmpty : stored;
      if (note.phase == kWritingCopy) {
        candidates = {stored, before};
        cycleStart = note.at;
      } else if (note.phase == kWritingBack) {
        candidates = {before, note.version};
      } else if (note.phase == kWrittenBack) {
        candidates = {stored = note.version};
        cycle = (cycle * 3 + std::chrono::nanoseconds(note.at - cycleStart)) / 4;
      }
    }
    if (notes.back().phase == kWritingBack) ++inWriteBack;

    // The container parses, has the key of one of them, and decrypts to exactly that version.
    const auto fingerprint = fingerprintOf(c);
    ASSERT_TRUE(fingerprint) << "the container does not parse";
    for (auto v : candidates) {
      if (keys.descriptor(*fingerprint)) break;
      learn(v);
    }
    const auto plain = decrypted(c);
    ASSERT_TRUE(plain) << "the container is no version it may hold, or fails to decrypt";
    auto match = std::find_if(candidates.begin(), candidates.end(),
                              [&](std::uint32_t v) { return *plain == versionContent(v); });
    ASSERT_NE(match, candidates.end()) << "the container holds " << plain->size() << " bytes of no such version";
    stored = *match;

    // The start after the crash: an unchanged copy goes, a changed one is secured once.
    const auto left = slurp(copy);
    // A copy still marked unfilled was being decrypted into: it never held the user's changes.
    char mark[4];
    const bool unfilled = ::getxattr(copy.c_str(), "user.quelvix.unfilled", mark, sizeof mark) >= 0;
    if (unfilled && left && !left->empty()) ++partlyFilled;
    const bool changed = !unfilled && left && !left->empty() && *left != *plain;
    struct stat before {}, after {};
    ASSERT_EQ(::stat(c.c_str(), &before), 0);
    startEngine();
    ASSERT_EQ(::stat(c.c_str(), &after), 0);
    EXPECT_TRUE(before.st_ino == after.st_ino && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
                before.st_size == after.st_size)
        << "the recovery replaced the container";
    EXPECT_EQ(filesUnder(cache), std::vector<std::string>{}) << "copies stay in the sync-back folder";
    std::vector<std::string> kept;
    for (auto& e : fs::directory_iterator(fs::path(c).parent_path())) {
      if (e.path() == c) continue;
      if (isWriterTemporary(e.path())) {
        ++temporaries;  // a write-back killed before its rename
      } else {
        kept.push_back(decrypted(e.path()).value_or("<unreadable>"));
      }
      fs::remove(e.path());
    }
    for (const auto& f : filesUnder(recovery)) {
      kept.push_back(slurp(f).value_or("<unreadable>"));
      fs::remove(f);
    }
    if (changed) {
      ++secured;
      ASSERT_EQ(kept.size(), 1u) << "an unsaved copy of " << left->size() << " bytes is not kept exactly once";
      EXPECT_TRUE(kept[0] == *left) << "the secured copy differs from the unsaved one";
    } else {
      if (left) ++removed;
      EXPECT_EQ(kept.size(), 0u) << "an unchanged copy was kept";
    }
  }
  engine.reset();
  std::printf("kills inside a write-back: %d of %d; unsaved copies secured: %d; copies killed while filling: %d; "
              "unchanged copies removed: %d; writer temporaries left beside the container: %d\n",
              inWriteBack, kKills, secured, partlyFilled, removed, temporaries);
  EXPECT_EQ(temporaries, 0) << "the recovery removes what killed write-backs left";
  // Unless kills reach into write-backs this test proves little.
  EXPECT_GE(inWriteBack, kKills / 10);
}

}  // namespace
}  // namespace qx::testing
