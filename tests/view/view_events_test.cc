// Synthetic file events through a real mount: what a watcher named like the sync client (which
// sees container names) and one named like a file manager (which sees plain names) hear when
// others change files, and that replays never change a stored byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

const std::string kPassword = "Passw0rd!";
constexpr auto kDeadline = std::chrono::seconds(60);

// One parsed line of the watcher's output: the first word is the flag, the second the cookie, and
// the rest of the line, spaces included, is the name.
struct Event {
  std::string flag;
  unsigned cookie = 0;
  std::string name;
};

// A running `dropbox-recorder watch DIR` (under the program name given by `program`), its events
// collected by a reader thread.
class Watcher {
 public:
  // Forks `program watch dir` with its stdin and stdout on pipes, and starts a thread that reads
  // its output. Returns only after that thread has seen a READY line. Returns nullptr with `error`
  // set when a pipe or the fork fails, or when no READY arrives before kDeadline or the output
  // ends first.
  static std::unique_ptr<Watcher> start(const std::string& program, const std::string& dir, std::string* error) {
    std::unique_ptr<Watcher> w(new Watcher);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      *error = std::strerror(errno);
      return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // PR_SET_PDEATHSIG kills the watcher if the test process dies. The getppid check covers a
      // parent that died before the signal was armed.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
      // dup2 does not copy O_CLOEXEC, so only fds 0 and 1 survive the exec; the original pipe ends
      // close.
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) _exit(127);
      ::execl(program.c_str(), program.c_str(), "watch", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      *error = std::strerror(errno);
      return nullptr;
    }
    w->pid_ = pid;
    w->stdin_ = in[1];
    w->stdout_ = out[0];
    // The thread gets a raw pointer. The destructor joins it before any member is destroyed, so
    // the pointer stays valid while the thread runs.
    w->reader_ = std::thread([raw = w.get()] { raw->read(); });
    // If this fails, returning nullptr destroys `w`. Its destructor terminates the child and joins
    // the reader. The lambda reads ready_ while waitFor holds mutex_.
    if (!w->waitFor([&](const std::vector<Event>&) { return w->ready_; })) {
      *error = "the watcher did not start: " + program;
      return nullptr;
    }
    return w;
  }

  // The order matters. Close stdin, then SIGTERM and reap the child so its stdout write end is
  // gone. read() then returns 0, the reader thread ends, and join cannot hang. stdout_ is closed
  // only after the join, so the thread never reads a closed descriptor.
  ~Watcher() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Waits until `done` holds for the events so far (deadline kDeadline).
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait wakes when `done` holds or the output ended. The second done() turns an ended
    // stream into false unless `done` already holds. Example: the watcher exits after three
    // events, none of them matching; ended_ stops the wait at once and this returns false without
    // sitting out the 60 s.
    return changed_.wait_for(lock, kDeadline, [&] { return done(events_) || ended_; }) && done(events_);
  }
  // Earlier events count too, so clear() the list before a step that older events could already
  // satisfy.
  bool sawEvent(const std::string& name, const std::set<std::string>& flags) {
    return waitFor([&](const std::vector<Event>& events) {
      for (const auto& e : events) {
        if (e.name == name && flags.count(e.flag) != 0) return true;
      }
      return false;
    });
  }
  // Returns a copy taken under the lock, so callers can iterate while the reader keeps appending.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::string dump() {
    std::ostringstream out;
    for (const auto& e : events()) out << e.flag << " " << e.cookie << " " << e.name << "\n";
    return out.str();
  }

 private:
  Watcher() = default;
  // Keeps partial lines in `pending` across reads and parses each complete line under mutex_.
  // Waiters are woken once per chunk read.
  void read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end-of-file, when the watcher closed its stdout or exited; any error other than
      // EINTR also ends the loop.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "READY") {
          ready_ = true;
          continue;
        }
        std::istringstream fields(line);
        Event e;
        // If the cookie is not a number, the extraction sets it to 0 and fails the stream. getline
        // then reads nothing, and the event is stored with an empty name.
        fields >> e.flag >> e.cookie;
        std::getline(fields >> std::ws, e.name);
        events_.push_back(e);
      }
      changed_.notify_all();
    }
    // ended_ lets every waitFor stop early once no more events can come.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool ready_ = false, ended_ = false;
};

// An event with any of these flags counts as a modification.
const std::set<std::string> kModification = {"MODIFY", "ATTRIB", "CLOSE_WRITE"};

// Returns 0 on success, else the errno of open, write or close. A close error is reported only
// when the write succeeded.
int writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : 0;
  if (::close(fd) != 0 && error == 0) return errno;
  return error;
}

// An unreadable path gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every stored file: its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const std::string& root) {
  // Keyed by full path; the mtime is in nanoseconds, e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
  // lstat skips symlinks and directories, and the error_code form stops the walk at the first
  // error instead of throwing.
  std::map<std::string, std::pair<std::string, std::int64_t>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files[it->path().string()] = {readFile(it->path().string()),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

class ViewEventsTest : public ::testing::Test {
 protected:
  // Skips the test where FUSE cannot be used. The bin folder lies in the machine's folder, outside
  // both storage and the mount point, so the symlink is not heard by any watcher.
  void SetUp() override {
    if (const std::string why = ViewMount::whyMountsAreUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    std::string error;
    mount_ = ViewMount::start("view-events@example.com", kPassword, &error);
    ASSERT_NE(mount_, nullptr) << error;
    // The file manager: the recorder started under another name.
    bin_ = mount_->folder() + "/bin";
    std::filesystem::create_directories(bin_);
    std::error_code ec;
    std::filesystem::create_symlink(QX_DROPBOX_RECORDER_BIN, bin_ + "/nautilus", ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // mount_ may already be null when a test reset it after stopping the mount itself.
  void TearDown() override {
    if (mount_) {
      EXPECT_TRUE(mount_->stop()) << mount_->hostLog();
    }
  }

  // Uses EXPECT because ASSERT cannot return from a function that returns a value; callers ASSERT
  // on the result.
  std::unique_ptr<Watcher> watch(const std::string& program) {
    std::string error;
    auto w = Watcher::start(program, mount_->mountPoint(), &error);
    EXPECT_NE(w, nullptr) << error;
    return w;
  }
  // Waits until the write-back of `viewPath` has put a container in storage.
  bool writtenBack(const std::string& viewPath) {
    // Polls with yield until the container exists with at least one byte, or kDeadline passes.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    const std::string stored = mount_->stored(viewPath + ".quelvix");
    for (;;) {
      struct stat st {};
      if (::stat(stored.c_str(), &st) == 0 && st.st_size > 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
  }

  std::unique_ptr<ViewMount> mount_;
  std::string bin_;
};

TEST_F(ViewEventsTest, ChangesUnderPlainNamesAreHeardUnderContainerNames) {
  ViewMount& m = *mount_;
  auto sync = watch(QX_DROPBOX_RECORDER_BIN);
  ASSERT_NE(sync, nullptr);

  struct Step {
    const char* what;
    std::function<int()> change;
    std::string name;                // the container name the sync client must hear about
    std::set<std::string> flags;
  };
  // The steps run in order and depend on one another: the rename needs report.txt, and chmod,
  // setxattr and unlink act on final.txt. The "new name arrives" step changes nothing; it only
  // checks the MOVED_TO of the rename before it.
  const std::vector<Step> steps = {
      {"write and close", [&] { return writeFile(m.view("/report.txt"), "first draft"); }, "report.txt.quelvix",
       kModification},
      {"rename: the old name leaves", [&] { return ::rename(m.view("/report.txt").c_str(), m.view("/final.txt").c_str()) == 0 ? 0 : errno; },
       "report.txt.quelvix", {"MOVED_FROM"}},
      {"rename: the new name arrives", [] { return 0; }, "final.txt.quelvix", {"MOVED_TO"}},
      {"chmod", [&] { return ::chmod(m.view("/final.txt").c_str(), 0600) == 0 ? 0 : errno; }, "final.txt.quelvix",
       kModification},
      {"setxattr", [&] { return ::setxattr(m.view("/final.txt").c_str(), "user.note", "x", 1, 0) == 0 ? 0 : errno; },
       "final.txt.quelvix", kModification},
      {"unlink", [&] { return ::unlink(m.view("/final.txt").c_str()) == 0 ? 0 : errno; }, "final.txt.quelvix",
       {"DELETE"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.change(), 0) << std::strerror(errno);
    // Only the first write must reach storage before its container name can be heard. The later
    // steps act on a container that already exists.
    if (std::string(step.what) == "write and close") {
      ASSERT_TRUE(writtenBack("/report.txt")) << m.hostLog();
    }
    EXPECT_TRUE(sync->sawEvent(step.name, step.flags)) << "events:\n" << sync->dump() << m.hostLog();
  }
  // The replayed move is one move: the same cookie on both names.
  unsigned from = 0, to = 0;
  for (const auto& e : sync->events()) {
    if (e.flag == "MOVED_FROM" && e.name == "report.txt.quelvix") from = e.cookie;
    if (e.flag == "MOVED_TO" && e.name == "final.txt.quelvix") to = e.cookie;
  }
  EXPECT_NE(from, 0u);
  EXPECT_EQ(from, to) << sync->dump();

  // What the user did is all that happened in storage: the replays moved and removed nothing.
  struct stat st {};
  // Neither container may remain in storage: report.txt was renamed and final.txt was unlinked.
  EXPECT_NE(::lstat(m.stored("/report.txt.quelvix").c_str(), &st), 0);
  EXPECT_NE(::lstat(m.stored("/final.txt.quelvix").c_str(), &st), 0);
}

TEST_F(ViewEventsTest, TheFileManagerHearsTheSyncClientsChangesUnderPlainNames) {
  ViewMount& m = *mount_;
  ASSERT_EQ(writeFile(m.view("/shared.txt"), "from elsewhere"), 0);
  ASSERT_TRUE(writtenBack("/shared.txt")) << m.hostLog();
  // The container as it arrives from another machine.
  const std::string arriving = m.folder() + "/arriving.quelvix";
  // The copy goes into the machine's folder, outside both storage and the view, so making it
  // produces no event.
  std::filesystem::copy_file(m.stored("/shared.txt.quelvix"), arriving);

  auto fileManager = watch(bin_ + "/nautilus");
  ASSERT_NE(fileManager, nullptr);
  // `put` writes the arriving container under its container name through the view, as the sync
  // client would.
  const auto put = m.run({QX_DROPBOX_RECORDER_BIN, "put", arriving, m.view("/shared.txt.quelvix")});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_TRUE(fileManager->sawEvent("shared.txt", kModification)) << "events:\n" << fileManager->dump() << m.hostLog();

  // Another program's new file is heard by the file manager directly: no replay for it.
  fileManager->clear();
  ASSERT_EQ(writeFile(m.view("/mine.txt"), "mine"), 0);
  ASSERT_TRUE(writtenBack("/mine.txt"));
  ASSERT_TRUE(fileManager->sawEvent("mine.txt", {"CLOSE_WRITE"}));
  // The plain-name event comes straight from the write. The container-name event is the replay
  // after write-back.
  ASSERT_TRUE(fileManager->sawEvent("mine.txt.quelvix", kModification)) << "the write-back's replay";
}

TEST_F(ViewEventsTest, ReplaysChangeNoStoredByteAndNoneOutlivesTheView) {
  ViewMount& m = *mount_;
  ASSERT_EQ(writeFile(m.view("/keep.txt"), "unchanged content"), 0);
  ASSERT_TRUE(writtenBack("/keep.txt")) << m.hostLog();
  // Sets the mode the file already has from its creation (0644), so every chmod below leaves the
  // mode as it is.
  ASSERT_EQ(::chmod(m.view("/keep.txt").c_str(), 0644), 0);
  auto sync = watch(QX_DROPBOX_RECORDER_BIN);
  ASSERT_NE(sync, nullptr);
  // Taken after the watcher is up and before the replays, as the reference that must not change.
  const auto before = snapshot(m.storage());
  sync->clear();

  // The same mode each time: the calls change nothing themselves, their replays must not either.
  constexpr int kReplays = 1000;
  for (int i = 0; i < kReplays; ++i) ASSERT_EQ(::chmod(m.view("/keep.txt").c_str(), 0644), 0) << i;
  // Waits for at least one CLOSE_WRITE on the container for each of the 1000 chmods.
  EXPECT_TRUE(sync->waitFor([&](const std::vector<Event>& events) {
    int closes = 0;
    for (const auto& e : events) closes += e.name == "keep.txt.quelvix" && e.flag == "CLOSE_WRITE";
    return closes >= kReplays;
  })) << "replays heard: " << sync->events().size();
  EXPECT_TRUE(snapshot(m.storage()) == before) << "a replay changed storage";

  // Leaving with replays and directory marks still pending: nothing reaches the bare folder.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::chmod(m.view("/keep.txt").c_str(), 0644), 0);
  // Stopping while the 50 extra replays may still be queued.
  ASSERT_TRUE(m.stop()) << m.hostLog();
  EXPECT_TRUE(snapshot(m.storage()) == before) << "a replay changed storage";
  std::error_code ec;
  // On an error, is_empty returns false, so an unreadable mount point also fails.
  EXPECT_TRUE(std::filesystem::is_empty(m.mountPoint(), ec)) << "something was created beneath the view";
  char value[8];
  // A negative result means the attribute is absent on the bare folder left after unmounting.
  EXPECT_LT(::getxattr(m.mountPoint().c_str(), "com.quelvix.directoryModified", value, sizeof value), 0);
  // Resetting makes TearDown skip its stop, and the destructor removes the machine's folder.
  mount_.reset();
}

}  // namespace
}  // namespace qx::test
