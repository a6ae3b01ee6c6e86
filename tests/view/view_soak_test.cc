// Random file operations by an ordinary program through the mounted view, mirrored on a plain
// shadow folder: after every step the answers, the listing and every file's content must match.
// QX_VIEW_SOAK_SECONDS sets the duration (30 by default), QX_VIEW_SOAK_SEED replays a run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

const std::string kEmail = "view-soak@example.com";
const std::string kPassword = "Passw0rd!";

// Turns a call's result into text. Non-negative values print as decimals. A negative value is read
// as a negated errno and printed by its symbolic name, for example -2 gives "ENOENT". If the
// library has no name for the number, it prints "errno N" instead.
std::string e(long rc) {
  if (rc >= 0) return std::to_string(rc);
  const char* name = ::strerrorname_np(static_cast<int>(-rc));
  return name != nullptr ? name : "errno " + std::to_string(-rc);
}

// Folds the libc convention of -1 plus errno into one value: the negated errno on failure,
// otherwise the result. Both sides' answers then print alike. It must run right after the call,
// before anything else can change errno.
long call(long rc) { return rc < 0 ? -errno : rc; }

// Names only the view lists, by design: libfuse's placeholder for a file unlinked while open
// (hard_remove = 0) until its release.
const char* knownFaultOf(const std::string& path) {
  // Takes the last path component. With no '/' in the path, find_last_of returns npos, and npos +
  // 1 wraps to 0, so the whole string is used as the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // rfind(prefix, 0) == 0 is a starts-with test. Both the plain and the tilde-prefixed spelling of
  // the placeholder name are accepted.
  if (name.rfind(".fuse_hidden", 0) == 0 || name.rfind(".~fuse_hidden", 0) == 0) {
    return "libfuse's placeholder for a file unlinked while open is listed (hard_remove = 0 in quelvix_fuse.cc)";
  }
  // nullptr means the name has no known explanation, so differences() reports it as a real
  // mismatch.
  return nullptr;
}

// Reads the whole file in 64 KiB chunks. A failed open or read is returned as "<...>" text rather
// than thrown, so an error on one side shows up as a content difference in the snapshot.
std::string readAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<" + e(-errno) + ">";
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  // errno is saved before close, because close may overwrite it.
  const int error = errno;
  ::close(fd);
  // n is negative only when read failed; a read returning 0 ends the loop at end of file.
  if (n < 0) return "<read " + e(-error) + ">";
  return text;
}

// Every name below `root` with its type, and each file's content.
void snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  // A folder that cannot be opened is recorded under rel + "/", so an unreadable folder on one
  // side only still shows as a difference. The first call passes an empty rel, which opens the
  // root itself.
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) {
    (*out)[rel + "/"] = "<opendir " + e(-errno) + ">";
    return;
  }
  // All names are collected and the stream is closed before recursing, so at most one directory
  // stream is open at any time during the walk.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    // Keys are relative paths that start with "/", for example "/d0/e/h". They are the same for
    // both roots, so the two maps can be compared key by key.
    const std::string path = rel + "/" + name;
    struct stat st {};
    // lstat does not follow symlinks, so a link is recorded as "other" and never as its target.
    if (::lstat((root + path).c_str(), &st) != 0) {
      (*out)[path] = "<lstat " + e(-errno) + ">";
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "dir";
      snapshot(root, path, out);
    } else if (S_ISREG(st.st_mode)) {
      // The entry holds both the stat size and the full content. A 3-byte file "abc" becomes "file
      // 3 abc", so a wrong size or wrong bytes both change the string.
      const std::string content = readAll(root + path);
      (*out)[path] = "file " + std::to_string(st.st_size) + " " + content;
    } else {
      (*out)[path] = "other";
    }
  }
}

// First walks the shadow map, reporting paths that are missing from the view or hold a different
// value. Then it walks the view map for paths the shadow lacks. An empty return means the trees
// agree. Extra view paths that knownFaultOf explains are counted in *known under their reason
// instead of being reported.
std::string differences(const std::map<std::string, std::string>& view, const std::map<std::string, std::string>& shadow,
                        std::map<std::string, int>* known) {
  std::ostringstream text;
  // Long values are cut for the report: a 200-character value prints as its first 60 characters
  // followed by "...(200)".
  auto brief = [](const std::string& s) { return s.size() > 60 ? s.substr(0, 60) + "...(" + std::to_string(s.size()) + ")" : s; };
  for (const auto& [path, what] : shadow) {
    auto it = view.find(path);
    if (it == view.end()) {
      text << "  missing in the view: " << path << " (" << brief(what) << ")\n";
    } else if (it->second != what) {
      text << "  differs: " << path << " view " << brief(it->second) << " shadow " << brief(what) << "\n";
    }
  }
  for (const auto& [path, what] : view) {
    // Paths present in both maps were already compared by the first loop.
    if (shadow.count(path) != 0) continue;
    if (const char* fault = knownFaultOf(path)) {
      // Incremented once for each such path in each comparison, keyed by the reason text.
      ++(*known)[fault];
      continue;
    }
    text << "  only in the view: " << path << " (" << brief(what) << ")\n";
  }
  return text.str();
}

// The same operation on both sides.
class Mirror {
 public:
  // Index 0 is always the view and index 1 the shadow. both(), held_ and root() all rely on this
  // order.
  Mirror(std::string view, std::string shadow) : roots_{std::move(view), std::move(shadow)} {}
  // Closes any descriptor still held, so an early exit from the test does not leave files open.
  ~Mirror() { closeHeld(); }

  // The answers of both sides, "view | shadow" when they differ, else the one answer.
  template <typename F>
  std::string both(F&& f) {
    // The same callable runs on the view first and then on the shadow. It receives the side index,
    // so any per-side state it sets (such as a held descriptor) goes into the matching slot.
    const std::string a = f(0, roots_[0]);
    const std::string b = f(1, roots_[1]);
    // When the answers differ the result reads, for example, "ENOENT | 5 0". The test loop
    // searches for that " | " separator.
    return a == b ? a : a + " | " + b;
  }
  int held(int side) const { return held_[side]; }
  void setHeld(int side, int fd) { held_[side] = fd; }
  // True if either side holds a descriptor. A hold can succeed on one side only, so the other
  // branches answer "none" for a side without one.
  bool holding() const { return held_[0] >= 0 || held_[1] >= 0; }
  // Resets each slot to -1 after closing it, so a second call closes nothing twice.
  void closeHeld() {
    for (int& fd : held_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  const std::string& root(int side) const { return roots_[side]; }

 private:
  std::string roots_[2];
  // -1 marks a side that holds no descriptor.
  int held_[2] = {-1, -1};
};

// An unset, non-numeric (atoi gives 0), zero or negative value all fall back to 30 seconds.
int soakSeconds() {
  const char* text = std::getenv("QX_VIEW_SOAK_SECONDS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : 30;
}

TEST(ViewSoakTest, RandomOperationsMatchAShadowFolder) {
  if (const std::string why = ViewMount::whyMountsAreUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto m = ViewMount::start(kEmail, kPassword, &error);
  ASSERT_NE(m, nullptr) << error;
  // The shadow lives in the mount's working folder but outside the mount point, so it is a plain
  // local folder.
  const std::string shadow = m->folder() + "/shadow";
  // create_directories returns false when the folder already exists, so this also requires a fresh
  // shadow.
  ASSERT_TRUE(std::filesystem::create_directories(shadow));
  ::umask(022);

  // The seed is printed at the end and in any failure report. Setting it again through the
  // environment replays the same sequence of draws.
  std::uint64_t seed = std::random_device{}();
  if (const char* text = std::getenv("QX_VIEW_SOAK_SEED")) seed = std::strtoull(text, nullptr, 10);
  // The same seed gives the same draws, and each step draws in a fixed order, so a replay repeats
  // the same operations with the same data.
  std::mt19937_64 rng(seed);
  // Returns a value in [0, n); n must be positive.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto bytes = [&](std::size_t n) {
    std::string data(n, '\0');
    // Each byte is one draw truncated to char, so the data is arbitrary binary, including zero
    // bytes.
    for (auto& c : data) c = static_cast<char>(rng());
    return data;
  };

  // The empty string stands for the root. The names include the folder names d0, d1 and e, so the
  // same path can be a file in one step and a folder in another, for example "/d0" created as a
  // file.
  const std::vector<std::string> folders = {"", "/d0", "/d1", "/d0/e"};
  const std::vector<std::string> names = {"f0.txt", "f1.txt", "g.dat", "h", "d0", "d1", "e"};
  // For example, "/d0" plus "/" plus "h" gives "/d0/h", and the root entry "" with "f0.txt" gives
  // "/f0.txt".
  auto anyPath = [&] { return folders[pick(folders.size())] + "/" + names[pick(names.size())]; };
  // Skips index 0, so it never returns the root: only "/d0", "/d1" or "/d0/e".
  auto folderPath = [&] { return folders[1 + pick(folders.size() - 1)]; };

  Mirror mirror(m->mountPoint(), shadow);
  std::deque<std::string> history;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  int steps = 0, mismatches = 0;
  std::string report;
  std::map<std::string, int> known;  // steps at which a known fault showed, by reason
  // The loop stops at the first mismatch, so the report describes the first step at which the two
  // trees diverged.
  while (std::chrono::steady_clock::now() < end && mismatches == 0) {
    ++steps;
    std::string op, answer;
    // Eleven outcomes: 0 create, 1 and 2 write (double weight), 3 read, 4 truncate, 5 rename, 6
    // unlink, 7 mkdir, 8 rmdir, and 9 and 10 the held-descriptor operations.
    switch (pick(11)) {
      case 0: {  // create and write
        const std::string path = anyPath();
        // With O_CREAT | O_EXCL an existing name must fail with EEXIST on both sides; O_TRUNC
        // empties an existing file before the write.
        const int flags = std::vector<int>{O_CREAT | O_EXCL, O_CREAT | O_TRUNC, O_CREAT}[pick(3)];
        // One write in three is large (up to 199999 bytes); the others stay under 5000 bytes.
        const std::string data = bytes(pick(3) == 0 ? pick(200000) : pick(5000));
        // An offset past the current end leaves a gap, which both sides must read back as zero
        // bytes.
        const off_t at = static_cast<off_t>(pick(3000));
        op = "create " + path + " flags " + std::to_string(flags) + " write " + std::to_string(data.size()) + "@" +
             std::to_string(at);
        answer = mirror.both([&](int, const std::string& root) {
          // Mode 0644 is left unchanged by the 022 umask set above, so both sides create files
          // with the same permissions.
          const int fd = ::open((root + path).c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) return e(-errno);
          // Both the pwrite count and the close result go into the answer, for example "1234 0",
          // so a failure at close also counts.
          const std::string w = e(call(::pwrite(fd, data.data(), data.size(), at)));
          return w + " " + e(call(::close(fd)));
        });
        break;
      }
      case 1:
      case 2: {  // write into an existing file, at an offset or appending
        const std::string path = anyPath();
        // When appending, the offset `at` is still drawn to keep the draw order fixed, but write()
        // ignores it and O_APPEND puts the data at the end.
        const bool append = pick(2) == 0;
        const std::string data = bytes(pick(8000));
        const off_t at = static_cast<off_t>(pick(20000));
        op = std::string(append ? "append " : "write ") + path + " " + std::to_string(data.size()) + "@" + std::to_string(at);
        answer = mirror.both([&](int, const std::string& root) {
          // Without O_CREAT, a missing path answers ENOENT and a folder answers EISDIR; both sides
          // must give the same one.
          const int fd = ::open((root + path).c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
          if (fd < 0) return e(-errno);
          const long n = append ? call(::write(fd, data.data(), data.size())) : call(::pwrite(fd, data.data(), data.size(), at));
          return e(n) + " " + e(call(::close(fd)));
        });
        break;
      }
      case 3: {  // read a range
        const std::string path = anyPath();
        // pread past the end returns fewer bytes, or 0. The answer is the count plus a hash of the
        // bytes, which keeps the history lines short.
        const std::size_t size = pick(70000);
        const off_t at = static_cast<off_t>(pick(20000));
        op = "read " + path + " " + std::to_string(size) + "@" + std::to_string(at);
        answer = mirror.both([&](int, const std::string& root) {
          const int fd = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return e(-errno);
          std::string out(size, '\0');
          const long n = call(::pread(fd, out.data(), size, at));
          ::close(fd);
          if (n < 0) return e(n);
          out.resize(static_cast<std::size_t>(n));
          // Both sides are hashed by the same function in the same process, so equal bytes give
          // equal text.
          return std::to_string(n) + " " + std::to_string(std::hash<std::string>{}(out));
        });
        break;
      }
      case 4: {
        const std::string path = anyPath();
        // Lengths up to 29999 can shrink or grow the file; growth must read back as zeros on both
        // sides.
        const off_t length = static_cast<off_t>(pick(30000));
        op = "truncate " + path + " " + std::to_string(length);
        answer = mirror.both([&](int, const std::string& root) { return e(call(::truncate((root + path).c_str(), length))); });
        break;
      }
      case 5: {
        // In one draw in three, the source or target is a folder path, so whole folders move,
        // including requests to move a folder inside itself or onto a file.
        const std::string from = pick(3) == 0 ? folderPath() : anyPath();
        const std::string to = pick(3) == 0 ? folderPath() : anyPath();
        op = "rename " + from + " " + to;
        answer = mirror.both([&](int, const std::string& root) {
          return e(call(::rename((root + from).c_str(), (root + to).c_str())));
        });
        break;
      }
      case 6: {
        const std::string path = anyPath();
        op = "unlink " + path;
        answer = mirror.both([&](int, const std::string& root) { return e(call(::unlink((root + path).c_str()))); });
        break;
      }
      case 7: {
        // Half the time the path is a folder path, so the nested folders exist often enough for
        // the other paths to resolve.
        const std::string path = pick(2) == 0 ? folderPath() : anyPath();
        op = "mkdir " + path;
        answer = mirror.both([&](int, const std::string& root) { return e(call(::mkdir((root + path).c_str(), 0755))); });
        break;
      }
      case 8: {
        // Non-empty folders, files and missing names each give their own errno, which must match
        // across the sides.
        const std::string path = pick(2) == 0 ? folderPath() : anyPath();
        op = "rmdir " + path;
        answer = mirror.both([&](int, const std::string& root) { return e(call(::rmdir((root + path).c_str()))); });
        break;
      }
      // Covers draws 9 and 10, so descriptor operations make up two elevenths of the steps.
      default: {  // a descriptor kept open across steps, through renames and unlinks
        // O_RDWR without O_CREAT holds only an existing file; a folder or a missing name fails and
        // nothing is held.
        if (!mirror.holding()) {
          const std::string path = anyPath();
          op = "hold " + path;
          answer = mirror.both([&](int side, const std::string& root) {
            const int fd = ::open((root + path).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return e(-errno);
            // A slot is filled only when open succeeds on that side.
            mirror.setHeld(side, fd);
            // Success answers "0" rather than the descriptor number, because the two sides'
            // numbers need not match.
            return std::string("0");
          });
        } else if (const std::size_t what = pick(3); what == 0) {
          op = "release held";
          answer = mirror.both([&](int side, const std::string&) {
            const int fd = mirror.held(side);
            // The slot is cleared before close, so the descriptor is never closed a second time,
            // even if close fails.
            mirror.setHeld(side, -1);
            return fd < 0 ? std::string("none") : e(call(::close(fd)));
          });
        } else if (what == 1) {
          const std::string data = bytes(pick(6000));
          const off_t at = static_cast<off_t>(pick(10000));
          op = "write held " + std::to_string(data.size()) + "@" + std::to_string(at);
          answer = mirror.both([&](int side, const std::string&) {
            const int fd = mirror.held(side);
            // The write goes to the open file whatever has since happened to its path through
            // renames or unlinks; the snapshot then shows where the data landed.
            return fd < 0 ? std::string("none") : e(call(::pwrite(fd, data.data(), data.size(), at)));
          });
        } else {
          const std::size_t size = pick(20000);
          op = "read held " + std::to_string(size);
          answer = mirror.both([&](int side, const std::string&) {
            const int fd = mirror.held(side);
            if (fd < 0) return std::string("none");
            std::string out(size, '\0');
            // The held file is always read from offset 0, so the answer covers its whole start
            // after earlier writes.
            const long n = call(::pread(fd, out.data(), size, 0));
            if (n < 0) return e(n);
            out.resize(static_cast<std::size_t>(n));
            return std::to_string(n) + " " + std::to_string(std::hash<std::string>{}(out));
          });
        }
        break;
      }
    }
    // Only the last 40 steps are kept for the report.
    history.push_back(std::to_string(steps) + ": " + op + " -> " + answer);
    if (history.size() > 40) history.pop_front();
    std::string diff;
    if (answer.find(" | ") != std::string::npos) diff = "  the answers differ (view | shadow)\n";
    std::map<std::string, std::string> onView, onShadow;
    // Both trees are walked completely after every step, so any divergence is caught at the step
    // that caused it.
    snapshot(mirror.root(0), "", &onView);
    snapshot(mirror.root(1), "", &onShadow);
    diff += differences(onView, onShadow, &known);
    if (!diff.empty()) {
      ++mismatches;
      // The report is built only once, because the loop ends right after the first mismatch.
      report = "step " + std::to_string(steps) + " (seed " + std::to_string(seed) + "):\n" + diff + "last steps:\n";
      for (const auto& line : history) report += "  " + line + "\n";
      report += "storage:\n";
      std::error_code ec;
      // The error_code overloads make a failing iteration end the storage listing instead of
      // throwing. Each entry is printed relative to the storage root, with folders marked by a
      // trailing "/".
      for (auto it = std::filesystem::recursive_directory_iterator(m->storage(), ec);
           !ec && it != std::filesystem::end(it); it.increment(ec)) {
        report += "  " + it->path().string().substr(m->storage().size()) + (it->is_directory() ? "/" : "") + "\n";
      }
    }
  }
  // Held descriptors are closed before the mount is stopped, so no open handle in the view remains
  // at the stop.
  mirror.closeHeld();
  std::cout << steps << " steps, seed " << seed << "\n";
  for (const auto& [reason, count] : known) {
    // Known faults do not fail the test; they are printed as skipped counts, one line per reason.
    std::cout << "[ SKIPPED  ] " << count << " listings (known fault: " << reason << ")\n";
  }
  // Only the last 8000 characters of the host log are attached, or the whole log if it is shorter.
  EXPECT_EQ(mismatches, 0) << report << "host log:\n" << m->hostLog().substr(m->hostLog().size() > 8000 ? m->hostLog().size() - 8000 : 0);
  // Guards against a run that ended almost at once passing without testing anything.
  EXPECT_GT(steps, 10);
  EXPECT_TRUE(m->stop()) << m->hostLog();
}

}  // namespace
}  // namespace qx::test
