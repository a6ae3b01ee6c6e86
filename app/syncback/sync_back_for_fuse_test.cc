// Working copies against real containers on disk: the life of a pair, containers that cannot be
// read, and every way a second version of a file can appear without one being lost.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/syncback/sync_back_test_fixture.h"
#include "common/runtime/manual_clock.h"

namespace qx::testing {
namespace {

using Handle = SyncBackForFuse::Handle;

struct PairState {
  bool present;
  bool needsSync;
  bool decrypted;
  int references;
};

class SyncBackForFuseTest : public SyncBackFixture {
 protected:
  PairState state(const std::string& container) {
    auto pair = engine->database().entryForTarget(container);
    if (!pair) return {false, false, false, 0};
    return engine->database().withLock([&](auto&) {
      return PairState{true, pair->needsSync, pair->decrypted, pair->referenceCount};
    });
  }
  Handle open(const std::string& container, int flags) {
    auto r = engine->openSyncBackForTarget(container, flags);
    EXPECT_EQ(r.error, 0);
    return r.handle;
  }
};

#define EXPECT_STATE(container, p, dirty, filled, refs)                       \
  do {                                                                        \
    const PairState s = state(container);                                     \
    EXPECT_EQ(s.present, p) << "present";                                     \
    if (p) {                                                                  \
      EXPECT_EQ(s.needsSync, dirty) << "needsSync";                           \
      EXPECT_EQ(s.decrypted, filled) << "decrypted";                          \
      EXPECT_EQ(s.references, refs) << "references";                          \
    }                                                                         \
  } while (0)

// One file through its whole life; each step states the pair and the container's content.
TEST_F(SyncBackForFuseTest, PairLife) {
  ManualClock clock;
  const std::string c = target("/Docs/life.txt");
  std::filesystem::create_directories(storage + "/Docs");

  // create: an empty container exists at once, the pair is dirty and filled
  auto created = engine->createSyncBackForTarget(c, 0644, O_RDWR);
  ASSERT_EQ(created.error, 0);
  Handle h = created.handle;
  EXPECT_STATE(c, true, true, true, 1);
  EXPECT_EQ(std::filesystem::file_size(c), 0u);
  struct stat copy {};
  ASSERT_EQ(::stat(engine->generateSourceFilePathFor(c).c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 0777, 0600u) << "working copies are private";
  EXPECT_EQ(engine->createSyncBackForTarget(c, 0644, O_RDWR).error, EEXIST);

  // release without writing: the empty file is a real container
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
  EXPECT_STATE(c, true, false, true, 0);
  EXPECT_EQ(plainOf(c), "");
  struct stat st {};
  ASSERT_EQ(::stat(c.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the container keeps its own mode";

  // open, write, release: written back
  h = open(c, O_RDWR);
  EXPECT_STATE(c, true, false, true, 1);
  EXPECT_EQ(write(h, "hello world"), 11);
  EXPECT_STATE(c, true, true, true, 1);
  EXPECT_EQ(plainOf(c), "") << "the container changes only at release";
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
  EXPECT_STATE(c, true, false, true, 0);
  EXPECT_EQ(plainOf(c), "hello world");

  // idle: exactly 60 s survives a tick, 61 s does not
  clock.advance(std::chrono::seconds(60));
  engine->cleanupSyncbackSources(false);
  EXPECT_STATE(c, true, false, true, 0);
  clock.advance(std::chrono::seconds(1) + std::chrono::milliseconds(1));
  engine->cleanupSyncbackSources(false);
  EXPECT_STATE(c, false, false, false, 0);
  EXPECT_FALSE(std::filesystem::exists(engine->generateSourceFilePathFor(c)));

  // open again: nothing is decrypted until the first read
  const int before = decrypter.calls;
  h = open(c, O_RDONLY);
  EXPECT_STATE(c, true, false, false, 1);
  EXPECT_EQ(decrypter.calls, before);
  auto attributes = engine->attributesOfTarget(c, nullptr);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->st_size, 11) << "the plain size, from the header";
  EXPECT_EQ(readAll(h), "hello world");
  EXPECT_STATE(c, true, false, true, 1);
  EXPECT_EQ(decrypter.calls, before + 1);

  // a second handle shares the copy; forced clean-up spares pairs with handles
  Handle second = open(c, O_RDWR);
  EXPECT_STATE(c, true, false, true, 2);
  engine->cleanupSyncbackSources(true);
  EXPECT_STATE(c, true, false, true, 2);

  // truncate larger, then smaller: each written back at once
  EXPECT_EQ(engine->truncateHandle(second, 13), 0);
  EXPECT_EQ(plainOf(c), std::string("hello world\0\0", 13));
  EXPECT_EQ(engine->truncateHandle(second, 5), 0);
  EXPECT_EQ(plainOf(c), "hello");
  EXPECT_EQ(readAll(h), "hello") << "open descriptors see the same copy";
  EXPECT_EQ(engine->syncBackTargetReleased(second), 0);
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
  EXPECT_STATE(c, true, false, true, 0);

  // forced clean-up removes every pair without handles
  engine->cleanupSyncbackSources(true);
  EXPECT_STATE(c, false, false, false, 0);

  // O_TRUNC: no decryption, the old bytes never come back under new ones
  const int beforeTrunc = decrypter.calls;
  h = open(c, O_WRONLY | O_TRUNC);
  EXPECT_STATE(c, true, false, true, 1);
  EXPECT_EQ(plainOf(c), "");
  EXPECT_EQ(write(h, "ab"), 2);
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
  EXPECT_EQ(plainOf(c), "ab");
  EXPECT_EQ(decrypter.calls, beforeTrunc);

  // truncate by path to 0 (no handle)
  EXPECT_EQ(engine->truncateTarget(c, 0), 0);
  EXPECT_EQ(plainOf(c), "");
  EXPECT_STATE(c, true, false, true, 0);
}

// Times and mode set while a write-back of the same file is under way: the write-back took the
// copy's attributes before them and must not put those back with its container.
TEST_F(SyncBackForFuseTest, AttributesSetDuringAWriteBackAreKept) {
  const std::string c = put("/during.txt", "old");
  Handle h = open(c, O_RDWR);
  ASSERT_EQ(write(h, "new content"), 11);

  std::promise<void> inWriter, goOn;
  std::shared_future<void> mayGoOn = goOn.get_future().share();
  bool first = true;
  keys.onAdd = [&] {
    if (!std::exchange(first, false)) return;
    inWriter.set_value();
    mayGoOn.wait();
  };
  auto writeBack = std::async(std::launch::async, [&] { return engine->syncBackTarget(h.pair); });
  ASSERT_EQ(inWriter.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const struct timespec times[2] = {{1000000000, 123}, {1100000000, 456}};
  auto touch = std::async(std::launch::async, [&] {
    return engine->setTimesOfTarget(c, times) == 0 && engine->setModeOfTarget(c, 0640) == 0;
  });
  // Done already means it did not wait for the write-back; either way the write-back goes on.
  touch.wait_for(std::chrono::milliseconds(300));
  goOn.set_value();
  EXPECT_EQ(writeBack.get(), 0);
  EXPECT_TRUE(touch.get());
  keys.onAdd = nullptr;

  struct stat st {};
  ASSERT_EQ(::stat(c.c_str(), &st), 0);
  EXPECT_EQ(plainOf(c), "new content");
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
}

// Containers whose header or plain size cannot be trusted fail reads, writes and truncation,
// and are never written over.
TEST_F(SyncBackForFuseTest, UnreadableContainers) {
  const std::string good = put("/good.txt", "0123456789");
  const Bytes original = readFile(good);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    int readResult;  // 0: readable
    std::optional<std::uint64_t> size;
  };
  auto withFileSize = [&](nlohmann::json value) {
    return [&, value](const std::string& path) {
      // Rewrite the metadata's "file_size" keeping the length of the block.
      Bytes bytes = readFile(path);
      std::string text(bytes.begin(), bytes.end());
      const auto at = text.find("\"file_size\":\"10\"");
      ASSERT_NE(at, std::string::npos);
      const std::string replacement = "\"file_size\":" + value.dump();
      text.replace(at, 16, replacement);
      // Keep the block's length: give or take letters of the machine name.
      const auto machine = text.find("\"machine_name\":\"Linux\"");
      ASSERT_NE(machine, std::string::npos);
      const int delta = static_cast<int>(replacement.size()) - 16;
      ASSERT_LT(delta, 5);
      text.replace(machine + 16, 5, delta >= 0 ? std::string("Linux").substr(0, 5 - delta)
                                                 : "Linux" + std::string(static_cast<std::size_t>(-delta), 'x'));
      writeFile(path, asBytes(text));
    };
  };
  const std::vector<Case> cases = {
      {"zero bytes", [](const std::string& p) { writeFile(p, {}); }, 0, 0},
      {"garbage header", [](const std::string& p) { writeFile(p, asBytes("not a container at all")); }, EIO,
       std::nullopt},
      // The sizes are accepted, but the changed metadata no longer matches its MAC.
      {"hex size", withFileSize("0xa"), EIO, 10},
      {"integer size", withFileSize(10), EIO, 10},
      {"negative size", withFileSize(-1), EIO, std::nullopt},
      {"size beyond the container", withFileSize("999999"), EIO, std::nullopt},
      {"words", withFileSize("ten"), EIO, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string c = target(std::string("/") + test.name);
    writeFile(c, original);
    test.damage(c);
    const Bytes damaged = readFile(c);
    EXPECT_EQ(engine->getSizeOfDecryptedFile(c), test.size);
    auto h = engine->openSyncBackForTarget(c, O_RDWR);
    ASSERT_EQ(h.error, 0);
    char buf[16];
    const ssize_t n = engine->readFromTarget(h.handle, buf, sizeof buf, 0);
    if (test.readResult == 0) {
      EXPECT_GE(n, 0);
    } else {
      EXPECT_EQ(n, -test.readResult);
      EXPECT_EQ(write(h.handle, "x"), -test.readResult);
      EXPECT_EQ(engine->truncateHandle(h.handle, 3), test.readResult);
    }
    EXPECT_EQ(engine->syncBackTargetReleased(h.handle), 0);
    engine->cleanupSyncbackSources(true);
    if (test.readResult != 0) {
      EXPECT_EQ(readFile(c), damaged) << "never written over";
    }
  }
}

TEST_F(SyncBackForFuseTest, FailedDecryptionMarksThePairAndRetries) {
  const std::string c = put("/mac.txt", "authentic bytes");
  Bytes bytes = readFile(c);
  bytes[bytes.size() - 5] ^= 0x01;  // inside the payload MAC
  writeFile(c, bytes);
  Handle h = open(c, O_RDONLY);
  char buf[32];
  EXPECT_EQ(engine->readFromTarget(h, buf, sizeof buf, 0), -EIO);
  EXPECT_TRUE(engine->database().isCorrupted(c));
  EXPECT_EQ(std::filesystem::file_size(engine->generateSourceFilePathFor(c)), 0u) << "no unverified bytes";
  put("/mac.txt", "authentic bytes");  // downloaded again
  EXPECT_EQ(readAll(h), "authentic bytes");
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
}

// Each row makes a second version appear; afterwards no version is lost and none is mixed.
TEST_F(SyncBackForFuseTest, RefreshFromElsewhere) {
  // clean pair: refreshed beside the copy; an open descriptor reads the version it opened, the
  // next open the new one
  const std::string c = put("/clean.txt", "version one");
  Handle reader = open(c, O_RDONLY);
  EXPECT_EQ(readAll(reader), "version one");
  put("/clean.txt", "version two, longer");
  EXPECT_TRUE(engine->targetModified(c));
  EXPECT_EQ(readAll(reader), "version one");
  Handle later = open(c, O_RDONLY);
  EXPECT_EQ(readAll(later), "version two, longer");
  EXPECT_EQ(engine->syncBackTargetReleased(later), 0);
  EXPECT_EQ(engine->syncBackTargetReleased(reader), 0);
  EXPECT_EQ(containers(storage).size(), 1u);

  // dirty pair: not refreshed; the write-back keeps the other version under a free name
  const std::string d = put("/dirty.txt", "base");
  Handle writer = open(d, O_RDWR);
  EXPECT_EQ(write(writer, "mine"), 4);
  put("/dirty.txt", "theirs");
  EXPECT_TRUE(engine->targetModified(d));
  EXPECT_EQ(readAll(writer), "mine") << "unsaved changes are not decrypted over";
  EXPECT_EQ(engine->syncBackTargetReleased(writer), 0);

  // open for writing but clean: not refreshed either; a later edit keeps both
  const std::string w = put("/open.txt", "base");
  Handle editor = open(w, O_RDWR);
  EXPECT_EQ(readAll(editor), "base");
  put("/open.txt", "theirs too");
  EXPECT_TRUE(engine->targetModified(w));
  EXPECT_EQ(write(editor, "edit"), 4);
  EXPECT_EQ(engine->syncBackTargetReleased(editor), 0);

  auto all = containers(storage);
  std::multiset<std::string> contents;
  for (auto& [name, text] : all) contents.insert(text);
  EXPECT_EQ(contents, (std::multiset<std::string>{"version two, longer", "mine", "theirs", "edit", "theirs too"}));
  EXPECT_EQ(all["/dirty.txt.quelvix"], "mine");
  EXPECT_EQ(all["/open.txt.quelvix"], "edit");
}

TEST_F(SyncBackForFuseTest, RenameOver) {
  // a dirty source is written back before its name moves
  const std::string a = put("/a.txt", "a0");
  const std::string b = put("/b.txt", "b0");
  Handle ha = open(a, O_RDWR);
  EXPECT_EQ(write(ha, "a1"), 2);
  // the destination is open with unsaved changes of its own
  Handle hb = open(b, O_RDWR);
  EXPECT_EQ(write(hb, "b1"), 2);
  EXPECT_EQ(engine->moveTarget(a, b), 0);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(plainOf(b), "a1");
  EXPECT_EQ(readAll(hb), "b1") << "the detached destination keeps its own copy";
  EXPECT_EQ(readAll(ha), "a1");
  EXPECT_EQ(write(ha, "a2"), 2);
  EXPECT_EQ(engine->syncBackTargetReleased(ha), 0);
  EXPECT_EQ(plainOf(b), "a2") << "the moved pair writes to its new name";
  EXPECT_EQ(engine->syncBackTargetReleased(hb), 0);
  std::multiset<std::string> contents;
  for (auto& [name, text] : containers(storage)) contents.insert(text);
  EXPECT_EQ(contents, (std::multiset<std::string>{"a2", "b1"})) << "b's unsaved edit lands on a free name";
  EXPECT_FALSE(std::filesystem::exists(engine->generateSourceFilePathFor(a)));
}

TEST_F(SyncBackForFuseTest, RemovedElsewhereWhileDirty) {
  const std::string c = put("/kept.txt", "old");
  Handle h = open(c, O_RDWR);
  EXPECT_EQ(write(h, "edited"), 6);
  EXPECT_EQ(engine->removeTarget(c, true), 0);
  EXPECT_FALSE(std::filesystem::exists(c));
  EXPECT_EQ(engine->syncBackTargetReleased(h), 0);
  EXPECT_EQ(plainOf(c), "edited") << "an edit beats a delete";

  // removed by the user through the view: gone, copy and all
  Handle u = open(c, O_RDWR);
  EXPECT_EQ(write(u, "doomed"), 6);
  EXPECT_EQ(engine->removeTarget(c, false), 0);
  EXPECT_EQ(engine->syncBackTargetReleased(u), 0);
  EXPECT_TRUE(containers(storage).empty());
  EXPECT_EQ(engine->removeTarget(c, false), ENOENT);

  // A container deleted behind the engine's back leaves an idle clean pair; creating the name
  // anew works, while a name with an open pair stays taken.
  const std::string vanished = put("/vanished.txt", "v");
  Handle v = open(vanished, O_RDONLY);
  EXPECT_EQ(readAll(v), "v");
  EXPECT_EQ(engine->syncBackTargetReleased(v), 0);
  ::unlink(vanished.c_str());
  auto recreated = engine->createSyncBackForTarget(vanished, 0600, O_RDWR);
  ASSERT_EQ(recreated.error, 0);
  EXPECT_EQ(engine->createSyncBackForTarget(vanished, 0600, O_RDWR).error, EEXIST);
  EXPECT_EQ(write(recreated.handle, "new"), 3);
  EXPECT_EQ(engine->syncBackTargetReleased(recreated.handle), 0);
  EXPECT_EQ(plainOf(vanished), "new");
}

TEST_F(SyncBackForFuseTest, NamesDifferingOnlyInCaseAreTwoFiles) {
  const std::string lower = put("/R/report.txt", "lower");
  const std::string upper = put("/R/Report.txt", "upper");
  const std::string shout = storage + "/R/report.txt.QUELVIX";
  std::filesystem::copy_file(lower, shout);
  Handle l = open(lower, O_RDWR), u = open(upper, O_RDWR), s = open(shout, O_RDWR);
  EXPECT_EQ(readAll(l), "lower");
  EXPECT_EQ(readAll(u), "upper");
  EXPECT_EQ(write(s, "third"), 5);
  EXPECT_EQ(readAll(l), "lower") << "a.quelvix and a.QUELVIX never share a copy";
  for (Handle* h : {&l, &u, &s}) EXPECT_EQ(engine->syncBackTargetReleased(*h), 0);
  EXPECT_EQ(plainOf(lower), "lower");
  EXPECT_EQ(plainOf(upper), "upper");
  EXPECT_EQ(plainOf(shout), "third");
}

TEST_F(SyncBackForFuseTest, FolderMoveTouchesOnlyThatFolder) {
  const std::string inA = put("/R/A/x.txt", "in A");
  const std::string inAB = put("/R/AB/x.txt", "in AB");
  Handle a = open(inA, O_RDWR), ab = open(inAB, O_RDWR);
  EXPECT_EQ(write(a, "A!"), 2);
  EXPECT_EQ(write(ab, "AB!"), 3);
  EXPECT_EQ(engine->moveTarget(storage + "/R/A", storage + "/R/C"), 0);
  const std::string moved = target("/R/C/x.txt");
  EXPECT_TRUE(engine->database().entryForTarget(moved));
  EXPECT_TRUE(engine->database().entryForTarget(inAB)) << "/R/AB is not below /R/A";
  EXPECT_TRUE(std::filesystem::exists(engine->generateSourceFilePathFor(moved)));
  EXPECT_EQ(engine->syncBackTargetReleased(a), 0);
  EXPECT_EQ(engine->syncBackTargetReleased(ab), 0);
  EXPECT_EQ(plainOf(moved), "A! A");
  EXPECT_EQ(plainOf(inAB), "AB!AB");
  EXPECT_FALSE(std::filesystem::exists(storage + "/R/A"));
}

// A sync-back folder left by a crash: unchanged copies go, changed ones are secured.
TEST_F(SyncBackForFuseTest, LeftoversOfACrashAreRecovered) {
  const std::string same = put("/same.txt", "as stored");
  const std::string changed = put("/changed.txt", "as stored");
  engine.reset();
  auto copyOf = [&](const std::string& c) { return SyncBackForFuse(cache, {}).generateSourceFilePathFor(c); };
  const std::string sameCopy = copyOf(same), changedCopy = copyOf(changed);
  const std::string orphan = cache + storage + "/gone/orphan.txt";
  for (auto& p : {sameCopy, changedCopy, orphan}) std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  writeFile(sameCopy, asBytes("as stored"));
  writeFile(changedCopy, asBytes("unsaved work"));
  writeFile(orphan, asBytes("no container folder"));
  startEngine();
  EXPECT_FALSE(std::filesystem::exists(sameCopy));
  EXPECT_FALSE(std::filesystem::exists(changedCopy));
  std::multiset<std::string> contents;
  for (auto& [name, text] : containers(storage)) contents.insert(text);
  EXPECT_EQ(contents, (std::multiset<std::string>{"as stored", "as stored", "unsaved work"}));
  EXPECT_EQ(plainOf(changed), "as stored") << "the recovered copy goes beside the original";
  std::multiset<std::string> recovered;
  for (auto& [name, text] : containers(recovery)) recovered.insert(text);
  for (auto& e : std::filesystem::directory_iterator(recovery)) {
    if (e.path().extension() == ".quelvix") continue;
    const Bytes bytes = readFile(e.path());
    recovered.insert(std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(recovered, (std::multiset<std::string>{"no container folder"}));
}

}  // namespace
}  // namespace qx::testing
