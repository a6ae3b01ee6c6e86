// The decrypted view through a real FUSE mount: plain names and content for ordinary programs,
// containers for the sync client, nothing plain in storage.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/format/quelvix_file_parser.h"
#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

// The account that SetUpTestSuite signs in once, shared by every test of the suite.
const std::string kEmail = "view-smoke@example.com";
const std::string kPassword = "Passw0rd!";

std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  // Success only when the loop ended on end of file (0); a read returning -1 makes the whole
  // result nullopt, while an empty file still yields an empty string.
  const bool ok = n == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Names in `dir` as this (ordinary) process sees them.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  // An unopenable directory gives an empty set, so callers see only missing names, never an error.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

// Used on the sync client's "ls" output: one name per line, with duplicates merged and order
// dropped.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.insert(line);
  return out;
}

// Waits until `done` holds, woken by changes in `folder` (never by a fixed sleep).
bool waitInFolder(const std::string& folder, const std::function<bool()>& done,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is nothing to wait on, so the condition is checked once and returned.
  if (fd < 0) return done();
  ::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB);
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Checked before any wait so that a condition already true returns at once.
  bool ok = done();
  while (!ok) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    char events[4096];
    // Drains every queued event (non-blocking) so the next poll blocks until a new change; the
    // events themselves are ignored and `done` decides.
    while (::read(fd, events, sizeof events) > 0) {
    }
    ok = done();
  }
  ::close(fd);
  return ok;
}

// The plain size a container's header announces; nullopt when it does not parse.
std::optional<std::uint64_t> announcedPlainSize(const std::string& container) {
  QuelvixFileParser parser;
  // A container that is still partly written fails here and counts as not yet there.
  if (!parser.initFromQuelvixFile(container)) return std::nullopt;
  auto meta = parser.getMetadataFields();
  // Closed before `meta` is checked, so the file is released on every path after a successful
  // init.
  parser.closeFile();
  if (!meta) return std::nullopt;
  auto it = meta->find("file_size");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  // The size is stored as a decimal string; stoull throws on text that is not a number.
  return std::stoull(it->get<std::string>());
}

// One mount serves every test of the suite: it is started once, kept as a raw pointer and deleted
// at teardown, where the destructor stops the host if it still runs.
class ViewSmokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = ViewMount::whyMountsAreUnavailable();
    if (!skip_.empty()) return;
    // On failure mount_ stays null and the reason is kept in error_, which SetUp reports for each
    // test.
    mount_ = ViewMount::start(kEmail, kPassword, &error_).release();
  }
  static void TearDownTestSuite() {
    delete mount_;
    mount_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(mount_, nullptr) << error_;
  }

  static ViewMount* mount_;
  static std::string skip_;
  static std::string error_;
};
ViewMount* ViewSmokeTest::mount_ = nullptr;
std::string ViewSmokeTest::skip_;
std::string ViewSmokeTest::error_;

TEST_F(ViewSmokeTest, PlainForProgramsContainersForTheSyncClient) {
  ViewMount& m = *mount_;
  // 14 + 9 + 100000 + 9 = 100032 bytes, large enough to span many 64 KiB reads.
  const std::string content = "meeting notes\nline two\n" + std::string(100000, 'x') + "\nthe end\n";

  // An ordinary program (this test) creates and writes a file in the view.
  const int fd = ::open(m.view("/notes.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << m.hostLog();
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::close(fd), 0);

  // Release reaches the view after close returns: wait for the written-back container.
  const std::string container = m.stored("/notes.txt.quelvix");
  // The container is the plain name plus ".quelvix"; waiting for the announced size 100032 rejects
  // an earlier, smaller write-back.
  ASSERT_TRUE(waitInFolder(m.storage(), [&] { return announcedPlainSize(container) == content.size(); }))
      << "no container of the written size in storage\n" << m.hostLog();
  EXPECT_FALSE(std::filesystem::exists(m.stored("/notes.txt"))) << "a plain file reached storage";
  // Kept for the sync client's case, which must return these exact bytes.
  const auto stored = readFile(container);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("meeting notes"), std::string::npos) << "plain text inside the container";

  struct Case {
    const char* what;
    std::function<void()> check;
  };
  // Each check is a lambda, so a failing ASSERT ends only that case and the later cases still run.
  const std::vector<Case> cases = {
      {"read back through the view",
       [&] {
         auto back = readFile(m.view("/notes.txt"));
         ASSERT_TRUE(back.has_value()) << std::strerror(errno);
         EXPECT_EQ(back->size(), content.size());
         EXPECT_TRUE(*back == content);
       }},
      {"plain size in the view's attributes",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(m.view("/notes.txt").c_str(), &st), 0) << std::strerror(errno);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());
       }},
      {"a program lists the plain name",
       [&] {
         const auto names = list(m.mountPoint());
         EXPECT_TRUE(names.count("notes.txt")) << "listing has no notes.txt";
         EXPECT_FALSE(names.count("notes.txt.quelvix"));
         EXPECT_TRUE(names.count(".") && names.count(".."));
       }},
      {"the sync client lists the container",
       [&] {
         const auto r = m.dropbox({"ls", m.mountPoint()});
         ASSERT_EQ(r.status, 0) << r.err;
         const auto names = lines(r.out);
         EXPECT_TRUE(names.count("notes.txt.quelvix")) << r.out;
         EXPECT_FALSE(names.count("notes.txt")) << r.out;
       }},
      {"the sync client reads the container's bytes",
       [&] {
         const auto r = m.dropbox({"cat", m.view("/notes.txt.quelvix")});
         ASSERT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.out.size(), stored->size());
         EXPECT_TRUE(r.out == *stored) << "the sync client's bytes differ from storage";
       }},
      {"the sync client does not see the plain name",
       [&] {
         // The sync client sees only containers, so the plain name must not open for it.
         const auto r = m.dropbox({"cat", m.view("/notes.txt")});
         EXPECT_NE(r.status, 0) << "plain content reached the sync client";
         EXPECT_TRUE(r.out.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }

  // The host leaves nothing mounted and exits cleanly.
  EXPECT_TRUE(m.stop()) << m.hostLog();
  // After stop, /proc/self/mountinfo must no longer list the mount point.
  EXPECT_FALSE(ViewMount::isMountPoint(m.mountPoint()));
}

}  // namespace
}  // namespace qx::test
