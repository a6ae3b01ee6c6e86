// The view served by an unprivileged user, mounted through fusermount3: that user's programs
// create, write and read through it, root is kept out, and stopping leaves nothing mounted.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/view/alternate_view_host.h"
#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

const std::string kEmail = "view-unprivileged@example.com";
const std::string kPassword = "Passw0rd!";
const char* kUser = "qxviewtest";

// Gives the symbolic errno name, or the decimal number when libc has no name for it.
std::string errnoName(int error) {
  const char* n = ::strerrorname_np(error);
  return n != nullptr ? n : std::to_string(error);
}

// Gives `path` and everything below it to uid:gid.
bool giveTree(const std::string& path, uid_t uid, gid_t gid, std::string* error) {
  // lchown changes a symbolic link itself, not its target. The first failure stops the walk and
  // records the path with its strerror text.
  if (::lchown(path.c_str(), uid, gid) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return true;
  // Iteration errors go into ec instead of throwing. The loop ends at the first one, and after the
  // loop that error becomes the result.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) {
      *error = it->path().string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (ec) *error = path + ": " + ec.message();
  return !ec;
}

// Runs `steps` in a child as uid:gid; "" when every step passed, else the first failure.
// Only system calls between fork and _exit.
struct Step {
  // The label put in front of the failure text that asUser returns.
  const char* what;
  int (*run)(const char* mount);  // 0 or an errno; -1 when the bytes were wrong
};

std::string asUser(uid_t uid, gid_t gid, const std::string& mount, const std::vector<Step>& steps) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe from leaking into any program the process might exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups are dropped first, then the gid, then the uid, because once the uid is no longer root
    // the process can no longer change its groups or gid. Exit status 100 marks this stage so the
    // parent can tell it apart from a failing step, which exits 1.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(100);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const int rc = steps[i].run(mount.c_str());
      if (rc != 0) {
        // The child reports {step index, code}. For example, the third step returning -1 sends {2,
        // -1}.
        const int report[2] = {static_cast<int>(i), rc};
        (void)!::write(pipeFds[1], report, sizeof report);
        _exit(1);
      }
    }
    _exit(0);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return "fork failed";
  }
  // This stays {-1, 0} when nothing arrives, which the range check below turns into the status
  // message.
  int report[2] = {-1, 0};
  const ssize_t got = ::read(pipeFds[0], report, sizeof report);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return "could not become the user";
  // A short read or an index outside steps means the child ended some other way, such as by a
  // signal, so only its raw wait status is given.
  if (got != sizeof report || report[0] < 0 || static_cast<std::size_t>(report[0]) >= steps.size()) {
    return "the child ended with status " + std::to_string(status);
  }
  // Example: {0, ENOENT} gives "create: ENOENT", and {1, -1} gives "read back: wrong bytes".
  return std::string(steps[report[0]].what) + ": " + (report[1] == -1 ? "wrong bytes" : errnoName(report[1]));
}

// Debian's udev rule makes /dev/fuse 0666; a machine without udev may leave it 0600, which keeps
// libfuse from reaching fusermount3 at all. Opened up as udev would, and put back on the way out.
class FuseDeviceOpenToUsers {
 public:
  FuseDeviceOpenToUsers() {
    struct stat st {};
    // When stat fails or others already have read and write, previous_ stays -1 and the destructor
    // leaves the device alone.
    if (::stat("/dev/fuse", &st) != 0 || (st.st_mode & 0006) == 0006) return;
    // previous_ is set only when chmod succeeded. It keeps all of 07777, so special bits come back
    // unchanged.
    if (::chmod("/dev/fuse", (st.st_mode & 07777) | 0666) == 0) previous_ = st.st_mode & 07777;
  }
  ~FuseDeviceOpenToUsers() {
    if (previous_ >= 0) ::chmod("/dev/fuse", static_cast<mode_t>(previous_));
  }
  FuseDeviceOpenToUsers(const FuseDeviceOpenToUsers&) = delete;
  FuseDeviceOpenToUsers& operator=(const FuseDeviceOpenToUsers&) = delete;

 private:
  int previous_ = -1;
};

// Every length check uses sizeof kText - 1, which leaves out the terminating NUL.
constexpr char kText[] = "written by an unprivileged user\n";

std::string joined(const char* mount, const char* name) { return std::string(mount) + name; }

TEST(ViewUnprivilegedTest, AnUnprivilegedUserMountsWritesAndReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "making the test user needs root";
  if (const std::string why = ViewMount::whyMountsAreUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct stat fusermount {};
  // The set-user-ID bit is required because an unprivileged user can mount only through this
  // helper.
  if (::stat("/usr/bin/fusermount3", &fusermount) != 0 || (fusermount.st_mode & S_ISUID) == 0) {
    GTEST_SKIP() << "fusermount3 is missing or not set-user-ID root";
  }
  if (::getpwnam(kUser) == nullptr) {
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is not installed";
    const pid_t pid = ::fork();
    // The child silences useradd's output. It exits 127 if execl itself fails, which the status
    // check below treats as failure.
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl("/usr/sbin/useradd", "useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser,
              static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    // Any failure to create the account skips the test rather than failing it.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::getpwnam(kUser) == nullptr) {
      GTEST_SKIP() << "could not create the user " << kUser << " (status " << status << ")";
    }
  }
  const struct passwd* user = ::getpwnam(kUser);
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;

  std::string error;
  auto m = ViewMount::start(kEmail, kPassword, &error);
  ASSERT_NE(m, nullptr) << error;
  // The view is started and stopped once so its folder, home and storage exist before they are
  // handed to the user. Stopping it leaves the mount point free for the user's host.
  ASSERT_TRUE(m->stop()) << m->hostLog();

  // The user's HOME, storage, mount point and cache; the rest stays root's but reachable.
  const std::string cache = m->folder() + "/cache-user";
  ASSERT_TRUE(std::filesystem::create_directories(cache));
  // 0755 lets the user enter root's folder to reach the parts handed over below.
  ASSERT_EQ(::chmod(m->folder().c_str(), 0755), 0);
  for (const std::string& tree : {m->home(), m->folder() + "/storage", m->folder() + "/Dropbox", cache,
                                  m->folder() + "/deployment.json"}) {
    ASSERT_TRUE(giveTree(tree, uid, gid, &error)) << error;
  }
  // Each ancestor is checked, stopping before "/". One without the others-execute bit would leave
  // the user unable to reach the paths.
  for (std::string p = m->folder(); p.size() > 1; p = std::filesystem::path(p).parent_path().string()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if ((st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " cannot be entered by other users";
  }

  // This is declared before host, so it is destroyed after host and the device mode is put back
  // only once the host is gone.
  FuseDeviceOpenToUsers fuseDevice;
  AlternateViewHost::Options options;
  options.cache = cache;
  options.otherUser = true;
  options.uid = uid;
  options.gid = gid;
  auto host = AlternateViewHost::start(*m, options, &error);
  ASSERT_NE(host, nullptr) << error;

  // The steps run in order in one child, and each needs the one before: read back needs the
  // created file, and the rename moves it.
  const std::vector<Step> steps = {
      {"create", [](const char* mount) {
         // O_EXCL requires that hello.txt does not exist yet; an existing one fails with EEXIST.
         const int fd = ::open(joined(mount, "/hello.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         const ssize_t n = ::write(fd, kText, sizeof kText - 1);
         // A short write is reported as -1, and a failed write as its errno.
         if (n != static_cast<ssize_t>(sizeof kText - 1)) return n < 0 ? errno : -1;
         return ::close(fd) == 0 ? 0 : errno;
       }},
      {"read back", [](const char* mount) {
         const int fd = ::open(joined(mount, "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         char buffer[256];
         const ssize_t n = ::read(fd, buffer, sizeof buffer);
         ::close(fd);
         if (n < 0) return errno;
         // A file with extra bytes gives n larger than the text and therefore -1.
         return n == static_cast<ssize_t>(sizeof kText - 1) && ::memcmp(buffer, kText, sizeof kText - 1) == 0 ? 0 : -1;
       }},
      {"stat shows the plain size", [](const char* mount) {
         struct stat st {};
         if (::stat(joined(mount, "/hello.txt").c_str(), &st) != 0) return errno;
         return st.st_size == static_cast<off_t>(sizeof kText - 1) ? 0 : -1;
       }},
      {"mkdir and rename into it", [](const char* mount) {
         if (::mkdir(joined(mount, "/folder").c_str(), 0755) != 0) return errno;
         if (::rename(joined(mount, "/hello.txt").c_str(), joined(mount, "/folder/hello.txt").c_str()) != 0) return errno;
         struct stat st {};
         return ::stat(joined(mount, "/folder/hello.txt").c_str(), &st) == 0 ? 0 : errno;
       }},
  };
  const std::string failed = asUser(uid, gid, m->mountPoint(), steps);
  EXPECT_EQ(failed, "") << host->log();

  // Not allow_other: root, another user, is kept out of the user's plain content.
  struct stat st {};
  EXPECT_NE(::stat(m->view("/folder/hello.txt").c_str(), &st), 0);
  // errno is read straight after the failed stat, before anything else can change it.
  EXPECT_EQ(errno, EACCES) << errnoName(errno);

  EXPECT_TRUE(host->stop()) << host->log();
  EXPECT_FALSE(ViewMount::isMountPoint(m->mountPoint()));
  // What reached storage is a container owned by the user, never the plain file.
  ASSERT_EQ(::stat(m->stored("/folder/hello.txt.quelvix").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_FALSE(std::filesystem::exists(m->stored("/folder/hello.txt")));
}

}  // namespace
}  // namespace qx::test
