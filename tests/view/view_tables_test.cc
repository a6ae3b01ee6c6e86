// The view's tables through real FUSE mounts: who sees which name and which bytes (the test
// process, a renamed thread of it, coreutils, a file manager, the sync client), what content
// calls leave in the containers (checked by decrypting them), namespace calls, extended
// attributes, and a save interrupted by a killed host. The same tables run in-process in
// app/fs/quelvix_fs_test.cc.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/format/quelvix_file_parser.h"
#include "tests/view/view_host.h"
#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

// The password for every account whose mount is started in this file.
const std::string kPassword = "Passw0rd!";
// The upper bound for each wait on storage; waits return as soon as their condition holds.
constexpr auto kDeadline = std::chrono::seconds(60);

// ---------------------------------------------------------------------------------------------
// Helpers

// The result of one call: an errno, or 0 and what it gave.
struct Outcome {
  // 0 means success, and `data` then holds what the call gave.
  int error = 0;
  std::string data;
  // Failures compare by errno only, so two ENOENT results are equal whatever `data` holds.
  // Successes compare by data.
  bool operator==(const Outcome& o) const { return error == o.error && (error != 0 || data == o.data); }
};

Outcome ok(std::string data) { return {0, std::move(data)}; }
Outcome err(int error) { return {error, {}}; }

// Data longer than 80 bytes, or holding any byte below 9 (for example container bytes), is shown
// only as a byte count. Tab and newline count as printable.
std::string show(const Outcome& o) {
  if (o.error != 0) return "errno " + std::to_string(o.error) + " (" + std::strerror(o.error) + ")";
  if (o.data.size() > 80 || std::any_of(o.data.begin(), o.data.end(), [](unsigned char c) { return c < 9; })) {
    return std::to_string(o.data.size()) + " bytes";
  }
  return "'" + o.data + "'";
}

enum class Op { Stat, List, Read };

const char* opName(Op op) { return op == Op::Stat ? "stat" : op == Op::List ? "list" : "read"; }

// Produces the same words the coreutils branch derives from `stat -c %F:%s`, so both routes can
// meet one expected value. Only regular files carry a size.
std::string statText(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "reg " + std::to_string(st.st_size);
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "lnk";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "other";
}

// Sorting makes the result independent of readdir or ls order. Each name ends with a newline, so
// an empty folder gives "".
std::string joinLines(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

Outcome readAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  // errno is read before close, which could change it.
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  return error != 0 ? err(error) : ok(text);
}

// One operation by the calling thread.
Outcome inProcess(Op op, const std::string& path) {
  if (op == Op::Stat) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(errno);
    return ok(statText(st));
  }
  if (op == Op::Read) return readAll(path);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return err(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only a cleared errno tells the two
  // apart, so it is reset before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(d);
  return error != 0 ? err(error) : ok(joinLines(names));
}

// The errno whose message a coreutils program printed.
int errnoFromMessage(const std::string& text) {
  // Checks the codes in the listed order and takes the first whose strerror text appears in the
  // program's stderr. Text that matches none counts as EIO.
  for (int e : {ENOENT, EISDIR, ENOTDIR, EINVAL, EACCES, EPERM, EIO, ENOTCONN, ENODATA}) {
    if (text.find(std::strerror(e)) != std::string::npos) return e;
  }
  return EIO;
}

// Writes straight into storage, bypassing the view, and creates the parent folders first. It is
// used to plant plain files beside the containers.
void writeStorage(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// 0, or the errno of the failed step.
int writeView(const std::string& path, const std::string& text, int flags) {
  // The text goes out in a single write call, and a short write counts as EIO. A close error is
  // reported only when the write succeeded, so the first failure wins. Empty text skips the write,
  // so only open (with its flags, such as O_TRUNC) and close happen.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = text.empty() ? 0 : ::write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? EIO : 0;
  if (::close(fd) != 0 && error == 0) return errno;
  return error;
}

// Waits until `done` holds, woken by changes in `folder` (never by a fixed sleep).
bool waitInFolder(const std::string& folder, const std::function<bool()>& done,
                  std::chrono::seconds deadline = kDeadline) {
  // If inotify cannot start, the condition is checked once and that result is returned.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  ::inotify_add_watch(fd, folder.c_str(),
                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB);
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is checked before waiting, so a condition that already holds returns at once.
  // Only the named folder is watched, not its subfolders.
  bool ok = done();
  while (!ok) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // Stops once the deadline has passed without the condition holding.
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    char events[4096];
    // Queued events only serve to wake the loop; they are drained unread so the next poll blocks
    // again. The descriptor is non-blocking, so read returns -1 once the queue is empty.
    while (::read(fd, events, sizeof events) > 0) {
    }
    ok = done();
  }
  ::close(fd);
  return ok;
}

// Reads the container's metadata and returns its "file_size" field, which is stored as a decimal
// string. Returns nullopt when the container cannot be parsed or the field is missing or not a
// string.
std::optional<std::uint64_t> announcedPlainSize(const std::string& container) {
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(container)) return std::nullopt;
  auto meta = parser.getMetadataFields();
  parser.closeFile();
  if (!meta) return std::nullopt;
  auto it = meta->find("file_size");
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return std::stoull(it->get<std::string>());
}

// For example "/x/a.txt" gives "/x".
std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Decrypts stored containers with the signed-in user's key (`quelvix decrypt`), once per
// version of each container.
class Decrypter {
 public:
  // Plain outputs go to a "decrypted" folder inside the mount's working folder.
  explicit Decrypter(const ViewMount& m) : m_(m), out_(m.folder() + "/decrypted") {
    std::filesystem::create_directories(out_);
  }
  // The plain file of `container`'s current version, or nullopt (with why in lastError()).
  std::optional<std::string> plainFile(const std::string& container) {
    // The container is checked first, so a missing one is reported plainly instead of through a
    // failed command.
    struct stat st {};
    if (::stat(container.c_str(), &st) != 0) {
      error_ = container + " is missing";
      return std::nullopt;
    }
    // Each run writes a new numbered file ("1", "2", ...), so earlier outputs are never
    // overwritten.
    const std::string out = out_ + "/" + std::to_string(++count_);
    // A failed run is tried again: the binary may be relinked by a build meanwhile.
    ViewMount::Run r;
    // The command is run again only while its status is nonzero, at most three times in all.
    for (int attempt = 0; attempt < 3 && r.status != 0; ++attempt) {
      r = m_.run({QX_QUELVIX_BIN, "decrypt", "--force", container, out});
    }
    if (r.status != 0) {
      error_ = "quelvix decrypt " + container + " exited with " + std::to_string(r.status) + ": " + r.err;
      return std::nullopt;
    }
    return out;
  }
  std::optional<std::string> plain(const std::string& container) {
    auto file = plainFile(container);
    if (!file) return std::nullopt;
    auto text = readAll(*file);
    if (text.error != 0) return std::nullopt;
    return text.data;
  }
  // Waits until the container behind `viewPath` decrypts to `expected` (woken by storage
  // changes); the last decrypted text or why not, for the failure message.
  bool waitFor(const std::string& viewPath, const std::string& expected, std::string* seen) {
    // The container of a view path is its storage path with the container extension appended.
    const std::string container = m_.stored(viewPath + ".quelvix");
    std::string lastStamp;
    return waitInFolder(folderOf(container), [&] {
      // Waiting for the announced size first avoids decrypting the old version while a write-back
      // is still pending.
      if (announcedPlainSize(container) != expected.size()) {
        *seen = "announced size differs";
        return false;
      }
      struct stat st {};
      if (::stat(container.c_str(), &st) != 0) return false;
      // Inode, modification time in nanoseconds and size together identify one version; a
      // container replaced by rename gets a new inode.
      const std::string stamp = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                std::to_string(st.st_mtim.tv_nsec) + ":" +
                                std::to_string(st.st_size);
      // A version is stamped only after it decrypts, so a failed attempt is tried again on the
      // next storage event.
      if (stamp == lastStamp) return false;  // this version was decrypted already
      auto text = plain(container);
      if (text) lastStamp = stamp;
      *seen = text ? *text : error_;
      return text && *text == expected;
    });
  }
  const std::string& lastError() const { return error_; }

 private:
  // A reference: the ViewMount must outlive the Decrypter.
  const ViewMount& m_;
  std::string out_;
  std::string error_;
  int count_ = 0;
};

// A test suite with one mounted machine.
class MountedSuite : public ::testing::Test {
 protected:
  // Runs once per suite. When mounts are unavailable it records why and leaves mount_ null. A
  // failed start also leaves mount_ null, with the reason in error_.
  static void startMount(const std::string& email) {
    skip_ = ViewMount::whyMountsAreUnavailable();
    if (!skip_.empty()) return;
    // The suite owns the raw pointer until TearDownTestSuite deletes it.
    mount_ = ViewMount::start(email, kPassword, &error_).release();
  }
  static void TearDownTestSuite() {
    delete mount_;
    mount_ = nullptr;
  }
  // Every test first skips or fails here, so test bodies can dereference mount_ freely.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(mount_, nullptr) << error_;
  }
  // One static slot shared by every derived suite. Each suite fills it in SetUpTestSuite and
  // empties it in TearDownTestSuite, so the suites use it one after another.
  static ViewMount* mount_;
  static std::string skip_;
  static std::string error_;
};
ViewMount* MountedSuite::mount_ = nullptr;
std::string MountedSuite::skip_;
std::string MountedSuite::error_;

// ---------------------------------------------------------------------------------------------
// 1. Routing per caller

class ViewRoutingTest : public MountedSuite {
 protected:
  // Each suite signs in with its own account.
  static void SetUpTestSuite() { startMount("view-routing@example.com"); }
};

enum class Caller { FileManager, SyncClient, Coreutils, Program, RenamedThread, SyncStandIn };

const char* callerName(Caller c) {
  switch (c) {
    case Caller::FileManager: return "nautilus";
    case Caller::SyncClient: return "dropbox";
    case Caller::Coreutils: return "cat/ls/stat";
    case Caller::Program: return "the test process";
    case Caller::RenamedThread: return "a thread of the test process named dropbox-worker";
    case Caller::SyncStandIn: return "dropbox-standin";
  }
  return "?";
}

// The outcome reported by view-caller or dropbox-standin.
Outcome fromChild(const ViewMount::Run& r) {
  // Exit 0 means stdout is the data. Exit 1 means an error, read from an "errno N" line on stderr
  // or else from the message text. Any other status maps to -1000 - status, for example 2 gives
  // -1002, which never equals a real errno.
  if (r.status == 0) return ok(r.out);
  if (r.status == 1) {
    int e = 0;
    if (std::sscanf(r.err.c_str(), "errno %d", &e) == 1 && e > 0) return err(e);
    return err(errnoFromMessage(r.err));
  }
  return err(-1000 - r.status);  // did not run properly
}

TEST_F(ViewRoutingTest, EachCallerSeesItsOwnNamesAndBytes) {
  ViewMount& m = *mount_;
  std::string seen;
  // Storage states: a container only, a plain file only, both, a folder, hidden volume files.
  ASSERT_EQ(writeView(m.view("/a.txt"), "secret A", O_CREAT | O_EXCL | O_WRONLY), 0) << m.hostLog();
  ASSERT_EQ(writeView(m.view("/c.txt"), "container C", O_CREAT | O_EXCL | O_WRONLY), 0);
  ASSERT_EQ(::mkdir(m.view("/d").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeView(m.view("/d/inner.txt"), "inside", O_CREAT | O_EXCL | O_WRONLY), 0);
  // The sizes are the plain lengths: "secret A" is 8 bytes, "container C" 11 and "inside" 6.
  for (const auto& [path, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"/a.txt.quelvix", 8}, {"/c.txt.quelvix", 11}, {"/d/inner.txt.quelvix", 6}}) {
    ASSERT_TRUE(waitInFolder(folderOf(m.stored(path)), [&] { return announcedPlainSize(m.stored(path)) == size; }))
        << path << " was not written back\n" << m.hostLog();
  }
  // Planted straight into storage: b.txt exists only as a plain file, c.txt as both a plain file
  // and a container, and .Trash-0 as a hidden volume folder.
  writeStorage(m.stored("/b.txt"), "plain B");
  writeStorage(m.stored("/c.txt"), "plain C");
  writeStorage(m.stored("/.Trash-0/files/t"), "trashed");
  // The raw container bytes, which callers that see containers must read back unchanged.
  const std::string containerA = readAll(m.stored("/a.txt.quelvix")).data;
  const std::string containerC = readAll(m.stored("/c.txt.quelvix")).data;
  ASSERT_FALSE(containerA.empty());
  // The container's byte length, which is what a stat of the container name must show.
  const std::string sizeA = "reg " + std::to_string(containerA.size());
  const std::string sizeC = "reg " + std::to_string(containerC.size());

  // Callers that see plain content: the test process, its renamed thread and coreutils.
  struct Row {
    std::string path;
    Op op;
    // The expected outcome for the test process, its renamed thread and coreutils.
    Outcome plain;
    // The expected outcome for the child run under the file-manager name.
    Outcome fileManager;
    Outcome sync;
  };
  const Outcome noent = err(ENOENT);
  // Per the table, the sync column lists container names and plain files but not .Trash-0. For
  // c.txt, plain callers get the plain file "plain C", never the container's "container C".
  const std::vector<Row> rows = {
      {"/", Op::List, ok(".Trash-0\na.txt\nb.txt\nc.txt\nd\n"), ok(".Trash-0\na.txt\nb.txt\nc.txt\nd\n"),
       ok("a.txt.quelvix\nb.txt\nc.txt\nc.txt.quelvix\nd\n")},
      {"/a.txt", Op::Stat, ok("reg 8"), ok("reg 8"), noent},
      {"/a.txt", Op::Read, ok("secret A"), ok("secret A"), noent},
      {"/a.txt.quelvix", Op::Stat, ok(sizeA), noent, ok(sizeA)},
      {"/a.txt.quelvix", Op::Read, ok(containerA), noent, ok(containerA)},
      {"/b.txt", Op::Stat, ok("reg 7"), ok("reg 7"), ok("reg 7")},
      {"/b.txt", Op::Read, ok("plain B"), ok("plain B"), ok("plain B")},
      {"/c.txt", Op::Stat, ok("reg 7"), ok("reg 7"), ok("reg 7")},
      {"/c.txt", Op::Read, ok("plain C"), ok("plain C"), ok("plain C")},
      {"/c.txt.quelvix", Op::Stat, ok(sizeC), noent, ok(sizeC)},
      {"/c.txt.quelvix", Op::Read, ok(containerC), noent, ok(containerC)},
      {"/d", Op::Stat, ok("dir"), ok("dir"), ok("dir")},
      {"/d", Op::List, ok("inner.txt\n"), ok("inner.txt\n"), ok("inner.txt.quelvix\n")},
      {"/d/inner.txt", Op::Read, ok("inside"), ok("inside"), noent},
      {"/.Trash-0", Op::Stat, ok("dir"), ok("dir"), ok("dir")},
      {"/.Trash-0", Op::List, ok("files\n"), ok("files\n"), noent},
      {"/.Trash-0/files/t", Op::Stat, ok("reg 7"), ok("reg 7"), noent},
      {"/.Trash-0/files/t", Op::Read, ok("trashed"), ok("trashed"), noent},
      {"/missing.txt", Op::Stat, noent, noent, noent},
      {"/missing.txt", Op::Read, noent, noent, noent},
  };

  // Program names the view goes by; symlinks keep the executable and change the name.
  const std::string bin = m.folder() + "/bin";
  // Symlinks to the caller helper give it different program names while keeping the same
  // executable.
  std::filesystem::create_directories(bin);
  std::error_code ec;
  // The error_code overload ignores a link that already exists instead of throwing.
  std::filesystem::create_symlink(QX_VIEW_CALLER_BIN, bin + "/nautilus", ec);
  std::filesystem::create_symlink(QX_VIEW_CALLER_BIN, bin + "/dropbox", ec);

  // The name the worker reads back about itself, checked after the rounds.
  std::string threadName;
  // Returns nullopt when the caller has no such operation; the tables then skip that cell.
  auto perform = [&](Caller caller, Op op, const std::string& path) -> std::optional<Outcome> {
    switch (caller) {
      case Caller::Program: return inProcess(op, path);
      case Caller::RenamedThread: {
        Outcome out;
        // A new thread for each call, so the name applies only to that worker. PR_SET_NAME keeps
        // at most 15 characters, and the 14-character name fits.
        std::thread worker([&] {
          ::prctl(PR_SET_NAME, "dropbox-worker");
          char name[17] = {};
          ::prctl(PR_GET_NAME, name);
          threadName = name;
          out = inProcess(op, path);
        });
        worker.join();
        return out;
      }
      case Caller::FileManager:
      case Caller::SyncClient: {
        // Maps the operation to the verb the helper takes.
        const char* verb = op == Op::Stat ? "stat" : op == Op::List ? "ls" : "cat";
        return fromChild(m.run({bin + (caller == Caller::FileManager ? "/nautilus" : "/dropbox"), verb, path}));
      }
      case Caller::SyncStandIn:
        if (op == Op::Stat) return std::nullopt;  // it has no stat
        return fromChild(m.dropbox({op == Op::List ? "ls" : "cat", path}));
      case Caller::Coreutils: {
        if (op == Op::Read) {
          const auto r = m.run({"cat", path});
          return r.status == 0 ? ok(r.out) : err(errnoFromMessage(r.err));
        }
        if (op == Op::List) {
          // -A lists hidden names but not "." and ".."; -1 prints one name per line. The lines are
          // re-sorted by joinLines.
          const auto r = m.run({"ls", "-A", "-1", path});
          if (r.status != 0) return err(errnoFromMessage(r.err));
          std::vector<std::string> names;
          std::istringstream in(r.out);
          for (std::string line; std::getline(in, line);) names.push_back(line);
          return ok(joinLines(names));
        }
        // `%F:%s` prints the type and the size, for example "regular file:8" followed by a
        // newline, which becomes "reg 8".
        const auto r = m.run({"stat", "-c", "%F:%s", path});
        if (r.status != 0) return err(errnoFromMessage(r.err));
        const std::string type = r.out.substr(0, r.out.find(':'));
        // The size is the text between the colon and the newline.
        const std::string size = r.out.substr(r.out.find(':') + 1, r.out.find('\n') - r.out.find(':') - 1);
        if (type == "regular file" || type == "regular empty file") return ok("reg " + size);
        if (type == "directory") return ok("dir");
        // Any other type text is returned as it stands, so it can never equal "reg", "dir" and so
        // on by accident.
        return ok(type);
      }
    }
    // Reached only for a value outside the enum.
    return std::nullopt;
  };

  // Callers alternate on each path, and every table runs twice: an answer cached for one caller
  // would show up for the next (nautilus stats a.txt, then the sync client, then cat reads it).
  const std::vector<Caller> callers = {Caller::FileManager, Caller::SyncClient, Caller::Coreutils,
                                       Caller::Program,     Caller::RenamedThread, Caller::SyncStandIn};
  // Within each row the callers alternate, and the whole table runs twice, so an answer cached for
  // one caller would surface as a wrong answer for the next.
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      for (Caller caller : callers) {
        const auto got = perform(caller, row.op, m.view(row.path));
        if (!got) continue;
        // The file-manager caller uses its own column, the two sync callers share the sync column,
        // and everyone else uses the plain column.
        const Outcome& want = caller == Caller::FileManager ? row.fileManager
                              : caller == Caller::SyncClient || caller == Caller::SyncStandIn ? row.sync
                                                                                               : row.plain;
        EXPECT_TRUE(*got == want) << "round " << round << ": " << callerName(caller) << " " << opName(row.op) << " "
                                  << row.path << ": got " << show(*got) << ", expected " << show(want);
      }
    }
  }
  // Confirms the rename took effect; otherwise the RenamedThread cells would have tested an
  // ordinary thread.
  EXPECT_EQ(threadName, "dropbox-worker") << "the worker thread was not renamed";

  // The same sequence back to back, in well under the kernel's usual one-second caches.
  struct Step {
    Caller caller;
    Op op;
    const char* path;
    Outcome expected;
  };
  // Different callers hit the same path back to back, faster than the kernel's usual one-second
  // caches expire.
  const std::vector<Step> steps = {
      {Caller::FileManager, Op::Stat, "/a.txt", ok("reg 8")},
      {Caller::SyncClient, Op::Stat, "/a.txt", noent},
      {Caller::Coreutils, Op::Read, "/a.txt", ok("secret A")},
      {Caller::SyncClient, Op::Read, "/a.txt", noent},
      {Caller::Program, Op::Read, "/a.txt", ok("secret A")},
      {Caller::SyncClient, Op::Stat, "/a.txt.quelvix", ok(sizeA)},
      {Caller::FileManager, Op::Stat, "/a.txt.quelvix", noent},
      {Caller::RenamedThread, Op::Stat, "/a.txt", ok("reg 8")},
      {Caller::SyncClient, Op::List, "/", ok("a.txt.quelvix\nb.txt\nc.txt\nc.txt.quelvix\nd\n")},
      {Caller::FileManager, Op::List, "/", ok(".Trash-0\na.txt\nb.txt\nc.txt\nd\n")},
  };
  for (const auto& step : steps) {
    const auto got = perform(step.caller, step.op, m.view(step.path));
    // Every step uses an operation its caller supports, so perform always gives an outcome here.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == step.expected) << "sequence: " << callerName(step.caller) << " " << opName(step.op) << " "
                                       << step.path << ": got " << show(*got) << ", expected "
                                       << show(step.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// 2. Content, checked by decrypting the containers

class ViewContentTest : public MountedSuite {
 protected:
  static void SetUpTestSuite() { startMount("view-content@example.com"); }
};

// checkDatabase expects 270 rows: 300 minus the 30 whose id is a multiple of 10.
constexpr int kDatabaseRows = 300;

// Creates a database with enough rows for several pages and a rollback journal per commit.
std::string fillDatabase(const std::string& path) {
  // Returns "" on success, otherwise the first SQLite error message.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "open failed";
    sqlite3_close(db);
    return why;
  }
  std::string why;
  // Once `why` is set, later statements are skipped, so the first error is the one kept.
  auto exec = [&](const char* sql) {
    if (why.empty() && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) why = sqlite3_errmsg(db);
  };
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  // All inserts run in one explicit transaction, committed once.
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (why.empty() && sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &insert, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(db);
  }
  for (int i = 0; why.empty() && i < kDatabaseRows; ++i) {
    // Each value is "row i " followed by 100 copies of one letter, cycling a to z; row 27, for
    // example, uses 'b'. The 300 rows fill several pages.
    const std::string value = "row " + std::to_string(i) + " " + std::string(100, static_cast<char>('a' + i % 26));
    // SQLITE_TRANSIENT makes SQLite copy the value, because the string is destroyed at the end of
    // each iteration.
    sqlite3_bind_text(insert, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) why = sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  // The index and the delete run as separate auto-committed statements, so each is a further
  // commit with its own journal.
  exec("CREATE INDEX t_v ON t(v)");
  // Deletes ids 10, 20, ..., 300, which is 30 rows.
  exec("DELETE FROM t WHERE id % 10 = 0");
  if (sqlite3_close(db) != SQLITE_OK && why.empty()) why = "close failed";
  return why;
}

// Empty when `path` is a sound database with the rows fillDatabase leaves, else what is wrong.
std::string checkDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  // Opened read-only, so the check cannot change the file it checks.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string integrity, count;
  // Stores the first column of the first row, or "error: " plus SQLite's message.
  auto one = [&](const char* sql, std::string* out) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(s, 0);
      *out = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      *out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  };
  one("PRAGMA integrity_check", &integrity);
  one("SELECT count(*) FROM t", &count);
  sqlite3_close(db);
  // 300 - 30 = 270.
  const std::string rows = std::to_string(kDatabaseRows - kDatabaseRows / 10);
  if (integrity != "ok") return "integrity_check: " + integrity;
  if (count != rows) return "rows: " + count + " instead of " + rows;
  return {};
}

TEST_F(ViewContentTest, WritesReachTheContainers) {
  ViewMount& m = *mount_;
  Decrypter decrypter(m);
  // Waits for the container of `viewPath` to hold `expected`.
  auto stored = [&](const std::string& viewPath, const std::string& expected) {
    std::string seen;
    const bool reached = decrypter.waitFor(viewPath, expected, &seen);
    EXPECT_TRUE(reached) << viewPath << ": the container does not decrypt to the expected "
                         << expected.size() << " bytes; last seen: " << seen.substr(0, 200) << "\n"
                         << m.hostLog().substr(0, 20000);
    return reached;
  };
  auto v = [&](const std::string& path) { return m.view(path); };

  struct Row {
    const char* what;
    std::string path;
    std::function<void()> act;
    // nullopt rows are not checked by decryption in the first loop; they get their own checks
    // further down.
    std::optional<std::string> expected;  // nullopt: the file is gone
  };
  // 8192 bytes of 'a'. The mapped write changes offsets 0 and 5000, so two separate stretches of
  // the file are touched.
  const std::string mappedBefore(8192, 'a');
  std::string mappedAfter = mappedBefore;
  mappedAfter.replace(0, 6, "MAPPED");
  mappedAfter.replace(5000, 6, "MAPPED");
  const std::vector<Row> rows = {
      {"O_RDWR create, read back through the same descriptor", "/rdwr.bin",
       [&] {
         // The reads go through the same descriptor, so they must see writes that have not yet
         // been written back.
         const int fd = ::open(v("/rdwr.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::write(fd, "page one", 8), 8);
         char buf[64] = {};
         EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
         EXPECT_EQ(std::string(buf, 8), "page one");
         // "two" at offset 5 overwrites "one", so the file becomes "page two".
         EXPECT_EQ(::pwrite(fd, "two", 3, 5), 3);
         EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
         EXPECT_EQ(std::string(buf, 8), "page two");
         EXPECT_EQ(::close(fd), 0);
       },
       "page two"},
      {"an SQLite database created and written in the view", "/db.sqlite",
       [&] { EXPECT_EQ(fillDatabase(v("/db.sqlite")), ""); }, std::nullopt},
      {"> over a larger file", "/over.txt",
       [&] {
         // The 4000-byte version is confirmed in storage first; the O_TRUNC rewrite must then
         // shrink the container to 6 bytes.
         ASSERT_EQ(writeView(v("/over.txt"), std::string(4000, 'L'), O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/over.txt", std::string(4000, 'L')));
         EXPECT_EQ(writeView(v("/over.txt"), "short\n", O_WRONLY | O_TRUNC), 0);
       },
       "short\n"},
      {">>", "/append.txt",
       [&] {
         ASSERT_EQ(writeView(v("/append.txt"), "head\n", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/append.txt", "head\n"));
         EXPECT_EQ(writeView(v("/append.txt"), "tail\n", O_WRONLY | O_APPEND), 0);
       },
       "head\ntail\n"},
      {": >", "/empty.txt",
       [&] {
         ASSERT_EQ(writeView(v("/empty.txt"), "something", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/empty.txt", "something"));
         // Empty text means an open with O_TRUNC and a close only, as `: >` does.
         EXPECT_EQ(writeView(v("/empty.txt"), "", O_WRONLY | O_TRUNC), 0);
       },
       ""},
      {"truncate to 0", "/trunc0.txt",
       [&] {
         ASSERT_EQ(writeView(v("/trunc0.txt"), "0123456789", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/trunc0.txt", "0123456789"));
         EXPECT_EQ(::truncate(v("/trunc0.txt").c_str(), 0), 0) << std::strerror(errno);
       },
       ""},
      {"truncate smaller", "/truncs.txt",
       [&] {
         ASSERT_EQ(writeView(v("/truncs.txt"), "0123456789", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/truncs.txt", "0123456789"));
         EXPECT_EQ(::truncate(v("/truncs.txt").c_str(), 4), 0) << std::strerror(errno);
       },
       "0123"},
      {"truncate larger", "/truncl.txt",
       [&] {
         ASSERT_EQ(writeView(v("/truncl.txt"), "0123456789", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/truncl.txt", "0123456789"));
         // Growing from 10 to 12 bytes must add two zero bytes.
         EXPECT_EQ(::truncate(v("/truncl.txt").c_str(), 12), 0) << std::strerror(errno);
       },
       std::string("0123456789\0\0", 12)},
      {"ftruncate on an open descriptor, then a write", "/ftrunc.txt",
       [&] {
         ASSERT_EQ(writeView(v("/ftrunc.txt"), "0123456789", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/ftrunc.txt", "0123456789"));
         const int fd = ::open(v("/ftrunc.txt").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         // Cut to "012", then "X" at offset 5 leaves a gap: "012", two zero bytes, "X", 6 bytes in
         // all.
         EXPECT_EQ(::ftruncate(fd, 3), 0) << std::strerror(errno);
         EXPECT_EQ(::pwrite(fd, "X", 1, 5), 1);
         EXPECT_EQ(::close(fd), 0);
       },
       std::string("012\0\0X", 6)},
      {"a write through mmap(MAP_SHARED), msync, munmap", "/mapped.bin",
       [&] {
         ASSERT_EQ(writeView(v("/mapped.bin"), mappedBefore, O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/mapped.bin", mappedBefore));
         const int fd = ::open(v("/mapped.bin").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         // A shared mapping; msync with MS_SYNC pushes the changed pages through the file before
         // the unmap.
         void* p = ::mmap(nullptr, mappedBefore.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
         std::memcpy(static_cast<char*>(p), "MAPPED", 6);
         std::memcpy(static_cast<char*>(p) + 5000, "MAPPED", 6);
         EXPECT_EQ(::msync(p, mappedBefore.size(), MS_SYNC), 0) << std::strerror(errno);
         EXPECT_EQ(::munmap(p, mappedBefore.size()), 0);
         EXPECT_EQ(::close(fd), 0);
       },
       mappedAfter},
      {"unlink while open, keep writing, close", "/gone.txt",
       [&] {
         ASSERT_EQ(writeView(v("/gone.txt"), "x", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/gone.txt", "x"));
         const int fd = ::open(v("/gone.txt").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::unlink(v("/gone.txt").c_str()), 0) << std::strerror(errno);
         struct stat st {};
         // The name must vanish right away, even though a descriptor is still open on the file.
         EXPECT_NE(::stat(v("/gone.txt").c_str(), &st), 0) << "the name is gone at once";
         // Writes through the open descriptor still succeed after the unlink.
         EXPECT_EQ(::pwrite(fd, "late", 4, 0), 4) << std::strerror(errno);
         char buf[16] = {};
         EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
         EXPECT_EQ(std::string(buf, 4), "late");
         EXPECT_EQ(::close(fd), 0);
       },
       std::nullopt},
      {"an atomic save: temporary, fsync, close, rename over", "/doc.txt",
       [&] {
         ASSERT_EQ(writeView(v("/doc.txt"), "version 1", O_CREAT | O_EXCL | O_WRONLY), 0);
         ASSERT_TRUE(stored("/doc.txt", "version 1"));
         // An exclusively created temporary in the same folder, as editors use for a save.
         const int fd = ::open(v("/.doc.txt.swp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::write(fd, "version 2", 9), 9);
         EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
         EXPECT_EQ(::close(fd), 0);
         EXPECT_EQ(::rename(v("/.doc.txt.swp").c_str(), v("/doc.txt").c_str()), 0) << std::strerror(errno);
       },
       "version 2"},
  };

  // Only the top level of storage is listed.
  auto storageNames = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m.storage())) names.push_back(e.path().filename());
    return names;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.act();
    if (row.expected) {
      // Waits until the container decrypts to the expected text. The result is ignored, because
      // the helper already records any failure.
      stored(row.path, *row.expected);
      // m.stored of the bare path is a plain name with no container extension, which must never
      // appear in storage.
      EXPECT_FALSE(std::filesystem::exists(m.stored(row.path))) << "a plain file reached storage";
    }
  }

  // Rows whose check is not a plain text.
  {
    SCOPED_TRACE("the SQLite database decrypts to a sound database");
    std::string problem = "not checked";
    // While a journal container exists a commit is in progress, so the check waits until it is
    // gone before decrypting and checking the database.
    const bool sound = waitInFolder(m.storage(), [&] {
      const auto names = storageNames();
      if (std::count(names.begin(), names.end(), "db.sqlite-journal.quelvix") != 0) return false;  // mid-commit
      auto plain = decrypter.plainFile(m.stored("/db.sqlite.quelvix"));
      problem = plain ? checkDatabase(*plain) : decrypter.lastError();
      return problem.empty();
    });
    EXPECT_TRUE(sound) << problem;
  }
  {
    SCOPED_TRACE("a file unlinked while open leaves nothing behind at its release");
    // Waits until storage holds no name containing "gone" or the placeholder prefix.
    const bool clean = waitInFolder(m.storage(), [&] {
      for (const auto& name : storageNames()) {
        if (name.find("gone") != std::string::npos || name.find("fuse_hidden") != std::string::npos) return false;
      }
      return true;
    });
    EXPECT_TRUE(clean) << "left in storage: " << joinLines(storageNames());
    EXPECT_FALSE(std::filesystem::exists(m.stored("/.doc.txt.swp.quelvix"))) << "the temporary stayed";
  }

  // A remount with a fresh cache folder serves what the containers hold.
  ASSERT_TRUE(m.stop()) << m.hostLog();
  std::string error;
  // A new cache folder means every answer must come from the containers in storage.
  auto host = ViewHost::start(m, m.folder() + "/fresh-cache", &error);
  ASSERT_NE(host, nullptr) << error;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("after the remount: ") + row.what);
    if (row.expected) {
      const Outcome got = readAll(v(row.path));
      EXPECT_TRUE(got == ok(*row.expected)) << show(got);
    } else if (row.path != "/db.sqlite") {
      // A file unlinked while open must stay gone after the remount.
      EXPECT_EQ(readAll(v(row.path)).error, ENOENT);
    }
  }
  EXPECT_EQ(checkDatabase(v("/db.sqlite")), "") << "PRAGMA integrity_check through the view after the remount";
  EXPECT_TRUE(host->stop()) << host->log();
}

// ---------------------------------------------------------------------------------------------
// 2b. A save interrupted by a killed host

TEST(ViewCrashTest, AtomicSaveWithTheHostKilledBetweenRenameAndRelease) {
  const std::string why = ViewMount::whyMountsAreUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto m = ViewMount::start("view-crash@example.com", kPassword, &error);
  ASSERT_NE(m, nullptr) << error;
  // The mount is stopped at once; it only supplies the account, storage and cache that the hosts
  // below share.
  ASSERT_TRUE(m->stop()) << m->hostLog();  // the hosts below share its storage and cache
  auto v = [&](const std::string& path) { return m->view(path); };

  struct Row {
    const char* what;
    const char* name;
    bool fsyncBeforeRename;
    // Empty means nothing is written after the rename.
    std::string afterRename;  // written to the still open temporary after the rename
  };
  const std::vector<Row> rows = {
      {"write, fsync, rename over, killed before the release", "a", true, ""},
      {"write, rename over without fsync, killed before the release", "b", false, ""},
      {"write, fsync, rename over, write more, killed before the release", "c", true, " and an unsaved tail"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string doc = std::string("/") + row.name + ".txt";
    const std::string temporary = std::string("/.") + row.name + ".txt.swp";
    const std::string oldText = "version 1 of " + doc;
    // For example, row c expects "version 2 of /c.txt and an unsaved tail".
    const std::string newText = "version 2 of " + doc + row.afterRename;
    {
      // The host lives in an inner scope, so it is gone before the next host on the same cache
      // starts.
      auto host = ViewHost::start(*m, m->cache(), &error);
      ASSERT_NE(host, nullptr) << error;
      ASSERT_EQ(writeView(v(doc), oldText, O_CREAT | O_EXCL | O_WRONLY), 0);
      // Waits until the old version is stored, so each outcome is measured against a known
      // starting state.
      ASSERT_TRUE(waitInFolder(m->storage(), [&] { return announcedPlainSize(m->stored(doc + ".quelvix")) == oldText.size(); }))
          << host->log();
      const int fd = ::open(v(temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string first = "version 2 of " + doc;
      EXPECT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
      if (row.fsyncBeforeRename) {
        EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
      }
      // The rename happens while the temporary is still open.
      EXPECT_EQ(::rename(v(temporary).c_str(), v(doc).c_str()), 0) << std::strerror(errno);
      if (!row.afterRename.empty()) {
        EXPECT_EQ(::write(fd, row.afterRename.data(), row.afterRename.size()),
                  static_cast<ssize_t>(row.afterRename.size()));
      }
      // The kill comes while the descriptor is still open, so the release never reaches a running
      // host.
      EXPECT_TRUE(host->kill()) << "the dead view stayed mounted";
      ::close(fd);  // the release has nobody to reach
    }

    // A new host on the same storage and cache recovers what the dead one left.
    auto host = ViewHost::start(*m, m->cache(), &error);
    ASSERT_NE(host, nullptr) << error;
    const Outcome document = readAll(v(doc));
    std::vector<std::string> beside;
    // Collects the contents of the other names that start with the row's name, for example any
    // "a..." besides "a.txt" for row a, as places where the new text may have been set aside.
    for (const auto& e : std::filesystem::directory_iterator(m->mountPoint())) {
      const std::string name = e.path().filename();
      if ("/" + name == doc || name.rfind(row.name, 0) != 0) continue;
      const Outcome text = readAll(e.path());
      if (text.error == 0) beside.push_back(text.data);
    }
    // The new text counts as kept if it is in the document or in one of those side files.
    const bool newKept = document == ok(newText) ||
                         std::find(beside.begin(), beside.end(), newText) != beside.end();
    EXPECT_EQ(document.error, 0) << "the document is lost";
    EXPECT_FALSE(document.error == 0 && document.data.empty()) << "the document is empty";
    // Accepts the old text, the new text, or a prefix of the new text (such as row c without its
    // tail). An empty prefix would pass here, but the check above already fails an empty document.
    EXPECT_TRUE(document == ok(oldText) || document == ok(newText) ||
                (document.error == 0 && newText.rfind(document.data, 0) == 0))
        << "the document holds neither version: " << show(document);
    EXPECT_TRUE(newKept) << "the new content is neither in the document nor beside it; document: " << show(document)
                         << "\n" << host->log();
    EXPECT_TRUE(host->stop()) << host->log();
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Namespace and 4. extended attributes

class ViewNamespaceTest : public MountedSuite {
 protected:
  static void SetUpTestSuite() { startMount("view-namespace@example.com"); }
};

// Returns 0 or errno.
int rc(int result) { return result == 0 ? 0 : errno; }

TEST_F(ViewNamespaceTest, NamespaceCalls) {
  ViewMount& m = *mount_;
  auto v = [&](const std::string& path) { return m.view(path); };
  Decrypter decrypter(m);
  std::string seen;
  ASSERT_EQ(writeView(v("/a.txt"), "A", O_CREAT | O_EXCL | O_WRONLY), 0) << m.hostLog();
  ASSERT_EQ(writeView(v("/b.txt"), "B", O_CREAT | O_EXCL | O_WRONLY), 0);
  ASSERT_EQ(::mkdir(v("/R").c_str(), 0755), 0);
  // After it is stored, the file is opened and dirtied with "DIRTY" and kept open, so the folder
  // rename happens over unsaved data.
  ASSERT_EQ(writeView(v("/R/open.txt"), "dirty", O_CREAT | O_EXCL | O_WRONLY), 0);
  ASSERT_TRUE(decrypter.waitFor("/R/open.txt", "dirty", &seen)) << seen;
  const int fd = ::open(v("/R/open.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "DIRTY", 5, 0), 5);

  // The longest name is 255 minus 8 characters, leaving room for the 8-character container
  // extension within 255; the target is 1000 characters long.
  const std::string longTarget(1000, 't');
  const std::string longestName(255 - 8, 'n');
  // The full buffer is 4096 bytes. shortLink has 16 bytes, but readlink is given only 10 of them.
  char link[4096] = {};
  char shortLink[16] = {};
  // -1 until the readlink rows run.
  ssize_t linkLength = -1, shortLength = -1;
  struct Row {
    const char* what;
    std::function<int()> act;
    int expected;  // errno, 0 for success
  };
  // The rows run in order and depend on each other: b.txt is moved to b2.txt before the exchange
  // and the checks below.
  const std::vector<Row> rows = {
      {"rename a folder holding an open dirty file", [&] { return rc(::rename(v("/R").c_str(), v("/S").c_str())); }, 0},
      {"RENAME_NOREPLACE onto an existing name",
       [&] {
         // renameat2 is called through syscall, which takes flags such as RENAME_NOREPLACE
         // directly.
         return rc(static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, v("/a.txt").c_str(), AT_FDCWD,
                                              v("/b.txt").c_str(), RENAME_NOREPLACE)));
       },
       EEXIST},
      {"RENAME_NOREPLACE onto a free name",
       [&] {
         return rc(static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, v("/b.txt").c_str(), AT_FDCWD,
                                              v("/b2.txt").c_str(), RENAME_NOREPLACE)));
       },
       0},
      {"RENAME_EXCHANGE",
       [&] {
         // The view must refuse an exchange of two names with EINVAL.
         return rc(static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, v("/a.txt").c_str(), AT_FDCWD,
                                              v("/b2.txt").c_str(), RENAME_EXCHANGE)));
       },
       EINVAL},
      {"mkdir with a missing parent", [&] { return rc(::mkdir(v("/x/y").c_str(), 0755)); }, ENOENT},
      {"link on a plain name", [&] { return rc(::link(v("/a.txt").c_str(), v("/a2.txt").c_str())); }, EPERM},
      {"symlink with a long target", [&] { return rc(::symlink(longTarget.c_str(), v("/ln").c_str())); }, 0},
      {"readlink",
       [&] {
         linkLength = ::readlink(v("/ln").c_str(), link, sizeof link);
         return linkLength < 0 ? errno : 0;
       },
       0},
      {"readlink into a short buffer",
       [&] {
         // readlink truncates without error and without a terminating NUL, so it returns 10.
         shortLength = ::readlink(v("/ln").c_str(), shortLink, 10);
         return shortLength < 0 ? errno : 0;
       },
       0},
      {"mkfifo", [&] { return rc(::mkfifo(v("/fifo").c_str(), 0600)); }, 0},
      {"a device node", [&] { return rc(::mknod(v("/dev").c_str(), S_IFCHR | 0600, makedev(1, 3))); }, EPERM},
      {"unlink a missing name", [&] { return rc(::unlink(v("/none.txt").c_str())); }, ENOENT},
      {"a plain name of the advertised longest length",
       [&] { return writeView(v("/" + longestName), "L", O_CREAT | O_EXCL | O_WRONLY); }, 0},
      {"a plain name one longer",
       [&] { return writeView(v("/" + longestName + "n"), "L", O_CREAT | O_EXCL | O_WRONLY); }, ENAMETOOLONG},
  };
  // Each row's errno is compared against its expected value.
  for (const auto& row : rows) {
    const int got = row.act();
    EXPECT_EQ(got, row.expected) << row.what << ": got " << std::strerror(got);
  }

  // What the rows left.
  EXPECT_EQ(::pwrite(fd, "!", 1, 5), 1) << "the handle survives the folder's rename";
  // This close is the release that makes the dirty data be written back under the folder's new
  // name.
  EXPECT_EQ(::close(fd), 0);
  // "DIRTY" with "!" at offset 5 gives "DIRTY!".
  EXPECT_TRUE(decrypter.waitFor("/S/open.txt", "DIRTY!", &seen)) << seen << "\n" << m.hostLog();
  EXPECT_TRUE(readAll(v("/S/open.txt")) == ok("DIRTY!"));
  EXPECT_EQ(readAll(v("/R/open.txt")).error, ENOENT);
  EXPECT_TRUE(readAll(v("/a.txt")) == ok("A")) << "NOREPLACE kept the source";
  EXPECT_TRUE(readAll(v("/b2.txt")) == ok("B"));
  EXPECT_EQ(readAll(v("/b.txt")).error, ENOENT);
  // A failed readlink leaves a negative length, which is compared as an empty string.
  EXPECT_EQ(std::string(link, linkLength > 0 ? static_cast<std::size_t>(linkLength) : 0), longTarget);
  EXPECT_EQ(shortLength, 10);
  EXPECT_EQ(std::string(shortLink, 10), std::string(10, 't')) << "truncated";
  struct stat st {};
  ASSERT_EQ(::lstat(v("/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(v("/ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The longest plain name is stored with the extension added and still fits.
  EXPECT_TRUE(std::filesystem::exists(m.stored("/" + longestName + ".quelvix")));
  struct statfs vfs {};
  ASSERT_EQ(::statfs(v("/").c_str(), &vfs), 0) << std::strerror(errno);
  // The advertised limit is the plain-name limit, not the limit on storage names.
  EXPECT_EQ(vfs.f_namelen, 255 - 8) << "room for the container extension";
}

TEST_F(ViewNamespaceTest, ExtendedAttributes) {
  ViewMount& m = *mount_;
  const std::string path = m.view("/x.txt");
  ASSERT_EQ(writeView(path, "X", O_CREAT | O_EXCL | O_WRONLY), 0) << m.hostLog();
  // Waits for the first write-back, so the attributes go onto a container that exists.
  ASSERT_TRUE(waitInFolder(m.storage(), [&] { return announcedPlainSize(m.stored("/x.txt.quelvix")) == 1u; }));
  char buf[64] = {};
  // -1 becomes -errno; otherwise the byte length, so lengths and errors share one int.
  auto result = [](ssize_t n) { return n < 0 ? -errno : static_cast<int>(n); };
  struct Row {
    const char* what;
    std::function<int()> act;
    int expected;  // a length, 0, or -errno
  };
  // The list length is 7 + 11 + 9 = 27 bytes: "user.k", "user.empty" and "user.new", each followed
  // by a NUL.
  const std::vector<Row> rows = {
      {"set", [&] { return result(::setxattr(path.c_str(), "user.k", "value", 5, 0)); }, 0},
      {"size query", [&] { return result(::getxattr(path.c_str(), "user.k", nullptr, 0)); }, 5},
      {"get", [&] { return result(::getxattr(path.c_str(), "user.k", buf, sizeof buf)); }, 5},
      {"small buffer", [&] { return result(::getxattr(path.c_str(), "user.k", buf, 2)); }, -ERANGE},
      {"empty value", [&] { return result(::setxattr(path.c_str(), "user.empty", "", 0, 0)); }, 0},
      {"empty value read back", [&] { return result(::getxattr(path.c_str(), "user.empty", buf, sizeof buf)); }, 0},
      {"XATTR_CREATE on an existing name",
       [&] { return result(::setxattr(path.c_str(), "user.k", "v", 1, XATTR_CREATE)); }, -EEXIST},
      {"XATTR_CREATE on a new name",
       [&] { return result(::setxattr(path.c_str(), "user.new", "v", 1, XATTR_CREATE)); }, 0},
      {"XATTR_REPLACE on a missing name",
       [&] { return result(::setxattr(path.c_str(), "user.none", "v", 1, XATTR_REPLACE)); }, -ENODATA},
      {"XATTR_REPLACE on an existing name",
       [&] { return result(::setxattr(path.c_str(), "user.k", "val", 3, XATTR_REPLACE)); }, 0},
      {"get the replaced value", [&] { return result(::getxattr(path.c_str(), "user.k", buf, sizeof buf)); }, 3},
      {"list size query", [&] { return result(::listxattr(path.c_str(), nullptr, 0)); }, 7 + 11 + 9},
      {"list into a small buffer", [&] { return result(::listxattr(path.c_str(), buf, 3)); }, -ERANGE},
      {"list", [&] { return result(::listxattr(path.c_str(), buf, sizeof buf)); }, 7 + 11 + 9},
      {"remove", [&] { return result(::removexattr(path.c_str(), "user.k")); }, 0},
      {"removed", [&] { return result(::getxattr(path.c_str(), "user.k", buf, sizeof buf)); }, -ENODATA},
      {"remove again", [&] { return result(::removexattr(path.c_str(), "user.k")); }, -ENODATA},
  };
  std::string listed;
  for (const auto& row : rows) {
    const int got = row.act();
    EXPECT_EQ(got, row.expected) << row.what;
    // Keeps the bytes of the full list for parsing after the loop.
    if (std::string(row.what) == "list" && got > 0) listed.assign(buf, static_cast<std::size_t>(got));
    if (std::string(row.what) == "get the replaced value") {
      EXPECT_EQ(std::string(buf, 3), "val");
    }
  }
  std::set<std::string> names;
  // The list is NUL-separated: each step moves past one name and its NUL.
  for (std::size_t i = 0; i < listed.size(); i += std::strlen(listed.c_str() + i) + 1) names.insert(listed.c_str() + i);
  EXPECT_EQ(names, (std::set<std::string>{"user.k", "user.empty", "user.new"}));
  // lgetxattr on the stored container shows that the attributes live on the container in storage.
  EXPECT_EQ(::lgetxattr(m.stored("/x.txt.quelvix").c_str(), "user.empty", buf, sizeof buf), 0)
      << "kept on the container";
}

// A write-back replaces the container: the attributes a program set must stay with the file.
TEST_F(ViewNamespaceTest, ExtendedAttributesSurviveAWriteBack) {
  ViewMount& m = *mount_;
  const std::string path = m.view("/kept.txt");
  const std::string container = m.stored("/kept.txt.quelvix");
  auto result = [](ssize_t n) { return n < 0 ? -errno : static_cast<int>(n); };
  char buf[64] = {};
  ASSERT_EQ(writeView(path, "K", O_CREAT | O_EXCL | O_WRONLY), 0) << m.hostLog();
  // The first write-back (1 byte) must finish before the attributes are set, so they go onto an
  // existing container.
  ASSERT_TRUE(waitInFolder(m.storage(), [&] { return announcedPlainSize(container) == 1u; }));
  ASSERT_EQ(::setxattr(path.c_str(), "user.keep", "kept", 4, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr(path.c_str(), "user.empty", "", 0, 0), 0) << std::strerror(errno);
  // The rewrite forces a new container; its announced size of 9 is "rewritten".
  ASSERT_EQ(writeView(path, "rewritten", O_WRONLY | O_TRUNC), 0);
  ASSERT_TRUE(waitInFolder(m.storage(), [&] { return announcedPlainSize(container) == 9u; })) << m.hostLog();
  EXPECT_EQ(result(::getxattr(path.c_str(), "user.keep", buf, sizeof buf)), 4) << "lost with the write-back";
  EXPECT_EQ(std::string(buf, 4), "kept");
  // An empty value must survive the write-back as well, not only a non-empty one.
  EXPECT_EQ(result(::getxattr(path.c_str(), "user.empty", buf, sizeof buf)), 0) << "lost with the write-back";
}

// A write-back replaces the container: the name holds the new container with its mode and
// attributes from the moment it appears, never the writer's private mode first.
TEST_F(ViewNamespaceTest, AWriteBackShowsTheContainersModeAndAttributesFromTheStart) {
  ViewMount& m = *mount_;
  const std::string path = m.view("/moded.txt");
  const std::string name = "moded.txt.quelvix";
  const std::string container = m.stored("/" + name);
  ASSERT_EQ(writeView(path, "M", O_CREAT | O_EXCL | O_WRONLY), 0) << m.hostLog();
  ASSERT_TRUE(waitInFolder(m.storage(), [&] { return announcedPlainSize(container) == 1u; }));
  // A non-default mode, so a new container created with any other mode would be detectable.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0) << std::strerror(errno);
  ASSERT_EQ(::setxattr(path.c_str(), "user.keep", "kept", 4, 0), 0) << std::strerror(errno);

  // Every attribute change and rename of the storage folder from here on, in order.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, m.storage().c_str(), IN_ATTRIB | IN_MOVED_TO), 0) << std::strerror(errno);
  ASSERT_EQ(writeView(path, "rewritten", O_WRONLY | O_TRUNC), 0);
  char value[8] = {};
  // Waits until the name holds the new container with mode 0640 and the attribute.
  ASSERT_TRUE(waitInFolder(m.storage(), [&] {
    struct stat st {};
    // Masking with 07777 keeps only the permission and special bits, dropping the file type.
    return announcedPlainSize(container) == 9u && ::stat(container.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640 &&
           ::getxattr(container.c_str(), "user.keep", value, sizeof value) == 4;
  })) << m.hostLog();
  std::vector<std::string> afterRename;  // attribute changes of the name after it took the new container
  bool renamed = false;
  // Aligned so the buffer can be read as inotify_event records.
  alignas(struct inotify_event) char events[65536];
  // A non-blocking read drains everything queued; the loop ends when read returns -1.
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      // Each record is a header followed by `len` bytes of name, including padding.
      at += sizeof *event + event->len;
      // Events without a name or for other names are skipped.
      if (event->len == 0 || name != event->name) continue;
      if ((event->mask & IN_MOVED_TO) != 0) {
        renamed = true;
        // Cleared at each rename, so only attribute changes after the last rename count.
        afterRename.clear();
      } else if (renamed) {
        afterRename.push_back("IN_ATTRIB");
      }
    }
  }
  ::close(watch);
  EXPECT_TRUE(renamed) << "the container was not replaced by a rename";
  // Any attribute change after the rename means the name first appeared with some other mode or
  // other attributes.
  EXPECT_TRUE(afterRename.empty()) << afterRename.size()
                                   << " attribute changes after the new container took the name";
}

}  // namespace
}  // namespace qx::test
