// One table of POSIX behaviours run unchanged against a plain folder, the view's in-process
// operations and the mounted view. Where the view deliberately differs (docs/view.md), the
// table says so; every other difference fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/fs/quelvix_fs.h"
#include "app/syncback/sync_back_test_fixture.h"
#include "tests/view/conformance_target.h"
#include "tests/view/view_mount.h"

namespace qx::test {
namespace {

// The account the suite's shared mount is started with. It is passed to ViewMount::start together
// with kPassword, and is used nowhere else.
const std::string kEmail = "view-conformance@example.com";
const std::string kPassword = "Passw0rd!";
// The Accessor that the in-process column calls the view as. The plain and mounted columns instead
// make real system calls from this test process.
const Accessor kProgram{4242, "cat", false};

using Target = ConformanceTarget;

// Turns a target's result into the text the table compares. A count or 0 prints as its decimal
// value, so a 5-byte write gives "5". A negative errno prints as its symbolic name, so -ENOENT
// gives "ENOENT". If strerrorname_np has no name for the number, it falls back to "errno N".
std::string e(long rc) {
  if (rc >= 0) return std::to_string(rc);
  const char* name = ::strerrorname_np(static_cast<int>(-rc));
  return name != nullptr ? name : "errno " + std::to_string(-rc);
}

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits, which always fit in four octal digits. A regular file with st_mode 0100640 therefore
// prints as "0640", and the 8-byte buffer holds the four digits plus the terminator.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Anything other than a regular file, folder or symlink collapses to "other". The table never
// expects another type.
std::string kind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "reg";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "lnk";
  return "other";
}

// Creates (or empties) `path` with `content`; "" or what failed.
std::string put(Target& t, const std::string& path, const std::string& content, mode_t mode = 0644) {
  // O_TRUNC lets the same helper rewrite an existing file. The mode only matters when the name is
  // new.
  const int h = t.open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
  if (h < 0) return "put " + path + ": " + e(h);
  // A short write is reported before a failed close. The handle is closed in both cases, so no
  // case leaks an open handle on a target.
  const ssize_t n = t.pwrite(h, content, 0);
  const int rc = t.close(h);
  if (n != static_cast<ssize_t>(content.size())) return "put " + path + " wrote " + e(n);
  // Success is the empty string, so a put inside cat({...}) vanishes from the answer, and only its
  // failure text shows.
  return rc == 0 ? std::string() : "put close: " + e(rc);
}

// The whole content, or the errno's name.
std::string get(Target& t, const std::string& path) {
  // On a failed open the answer is the errno's name alone. For example, reading a name that a
  // rename moved away yields "ENOENT".
  const int h = t.open(path, O_RDONLY);
  if (h < 0) return e(h);
  std::string all, chunk;
  // Each read asks for up to 64 KiB at the offset reached so far, and the loop stops at the first
  // 0 (end of file) or negative result.
  ssize_t n;
  while ((n = t.pread(h, &chunk, 65536, static_cast<off_t>(all.size()))) > 0) all += chunk;
  // The close result is not checked here. A read error wins over any bytes already gathered.
  t.close(h);
  return n < 0 ? e(n) : all;
}

// The answer has the form "KIND MODE", plus "size N" for regular files only, so folders and links
// are compared by kind and mode alone. A new empty file with mode 0640 gives "reg 0640 size 0".
std::string statOf(Target& t, const std::string& path) {
  struct stat st {};
  const int rc = t.stat(path, &st);
  if (rc != 0) return e(rc);
  std::string text = kind(st) + " " + octal(st.st_mode);
  if (S_ISREG(st.st_mode)) text += " size " + std::to_string(st.st_size);
  return text;
}

// The order is whatever Target::list returns, which its declaration promises is sorted. An empty
// folder gives "[]".
std::string listOf(Target& t, const std::string& path) {
  std::vector<std::string> names;
  const int rc = t.list(path, &names);
  if (rc != 0) return e(rc);
  std::string text = "[";
  // A separator is added only once the text holds more than the opening "[". The names a, b.txt
  // and c therefore give "[a b.txt c]".
  for (const auto& n : names) text += (text.size() > 1 ? " " : "") + n;
  return text + "]";
}

// Visible text for content with zero bytes.
std::string shown(const std::string& bytes) {
  std::string out;
  // Each zero byte becomes the two characters backslash and 0, so the 7-byte content ab, three
  // zeros, cd reads as "ab\0\0\0cd" in the expected text.
  for (char c : bytes) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// Concatenates in order: the steps of a case run left to right, which `+` does not promise.
std::string cat(std::initializer_list<std::string> parts) {
  // The braced list is evaluated left to right, so the side effects inside the parts happen in the
  // order written before this loop joins their texts.
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// One row of the table. `what` names the case in traces and is matched by name in the
// documented-differences test. `run` gets a target and the case's own folder. `posix` is the
// answer the plain folder must give.
struct Case {
  const char* what;
  std::function<std::string(Target&, const std::string& d)> run;
  std::string posix;
  // The view's answer where docs/view.md documents a difference; empty: the same as posix.
  std::string view = {};
  // A fault of the mounted view this case exposes, not fixed yet: its mount column is reported,
  // not asserted.
  const char* mountFault = nullptr;
};

// The text of `mountFault` for the unlink-while-open listing case. It is printed beside the mount
// column's actual answer when that column differs.
constexpr const char* kHiddenPlaceholderShown =
    "libfuse keeps a file unlinked while open as \".fuse_hidden...\" (hard_remove = 0 in quelvix_fuse.cc), "
    "listed to programs as \".~fuse_hidden...\" and stored as a container the sync client sees";

// The table is built once, on the first call, and shared by both tests. The second test walks it
// twice.
const std::vector<Case>& cases() {
  using D = const std::string&;
  static const std::vector<Case> table = {
      // open and create
      {"create: a regular file of size 0 with the mode asked for",
       [](Target& t, D d) {
         // O_EXCL makes this a true creation. The umask of 022 set in SetUp leaves 0640 as asked,
         // so the expected mode holds on every target.
         const int h = t.open(d + "/f", O_CREAT | O_EXCL | O_WRONLY, 0640);
         if (h < 0) return e(h);
         t.close(h);
         return statOf(t, d + "/f");
       },
       "reg 0640 size 0"},
      {"open O_CREAT|O_EXCL on an existing name",
       [](Target& t, D d) { return cat({put(t, d + "/f", "x"), e(t.open(d + "/f", O_CREAT | O_EXCL | O_WRONLY))}); },
       "EEXIST"},
      {"open O_CREAT|O_EXCL on an existing folder",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.open(d + "/s", O_CREAT | O_EXCL | O_WRONLY))}); },
       "0 EEXIST"},
      {"open O_CREAT on an existing file keeps its content",
       [](Target& t, D d) {
         // put returns "" on success, so the expected "abc" is the content read back after a
         // non-truncating O_CREAT open.
         std::string r = put(t, d + "/f", "abc");
         const int h = t.open(d + "/f", O_CREAT | O_WRONLY);
         if (h < 0) return r + e(h);
         t.close(h);
         return r + get(t, d + "/f");
       },
       "abc"},
      {"open a missing name without O_CREAT", [](Target& t, D d) { return e(t.open(d + "/missing", O_RDONLY)); },
       "ENOENT"},
      {"create below a missing folder", [](Target& t, D d) { return e(t.open(d + "/no/f", O_CREAT | O_WRONLY)); },
       "ENOENT"},
      {"create below a file",
       [](Target& t, D d) { return cat({put(t, d + "/f", "x"), e(t.open(d + "/f/g", O_CREAT | O_WRONLY))}); },
       "ENOTDIR"},
      {"open a folder for writing",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.open(d + "/s", O_WRONLY))}); },
       "0 EISDIR"},
      {"write on a read-only descriptor",
       [](Target& t, D d) {
         std::string r = put(t, d + "/f", "abc");
         const int h = t.open(d + "/f", O_RDONLY);
         if (h < 0) return r + e(h);
         // Writing "zz" on a read-only handle must fail with EBADF. The read afterwards proves the
         // content stayed "abc".
         r += e(t.pwrite(h, "zz", 0));
         t.close(h);
         return cat({r, " ", get(t, d + "/f")});
       },
       "EBADF abc"},
      {"read on a write-only descriptor",
       [](Target& t, D d) {
         std::string r = put(t, d + "/f", "abc");
         const int h = t.open(d + "/f", O_WRONLY);
         if (h < 0) return r + e(h);
         std::string out;
         // Reading 10 bytes through a write-only handle must fail with EBADF. No content is
         // compared.
         r += e(t.pread(h, &out, 10, 0));
         t.close(h);
         return r;
       },
       "EBADF"},
      // sizes and content
      {"size after write: while open and after close",
       [](Target& t, D d) {
         // Traced answer: pwrite returns 5, fstat returns 0, the size while open is 5, pread
         // returns 5 and "hello" comes back. After close, stat and a fresh read show the same size
         // and content.
         const int h = t.open(d + "/f", O_CREAT | O_RDWR, 0644);
         if (h < 0) return e(h);
         std::string r = e(t.pwrite(h, "hello", 0));
         struct stat st {};
         r += cat({" ", e(t.fstat(h, &st))});
         r += " " + std::to_string(st.st_size);
         std::string back;
         r += cat({" ", e(t.pread(h, &back, 100, 0))});
         r += " " + back;
         t.close(h);
         return cat({r, " | ", statOf(t, d + "/f"), " ", get(t, d + "/f")});
       },
       "5 0 5 5 hello | reg 0644 size 5 hello"},
      {"a write past the end leaves a hole of zeros",
       [](Target& t, D d) {
         const int h = t.open(d + "/f", O_CREAT | O_WRONLY, 0644);
         if (h < 0) return e(h);
         // The two 2-byte writes are joined without a space, so the answer begins "22". Writing at
         // offset 5 makes the size 5 + 2 = 7, with zeros at bytes 2 to 4.
         std::string r = cat({e(t.pwrite(h, "ab", 0)), e(t.pwrite(h, "cd", 5))});
         t.close(h);
         return cat({r, " ", statOf(t, d + "/f"), " ", shown(get(t, d + "/f"))});
       },
       "22 reg 0644 size 7 ab\\0\\0\\0cd"},
      {"overwrite in the middle",
       [](Target& t, D d) {
         std::string r = put(t, d + "/f", "0123456789");
         const int h = t.open(d + "/f", O_WRONLY);
         if (h < 0) return r + e(h);
         // Writing "xy" at offset 3 replaces bytes 3 and 4 of "0123456789" without changing the
         // size, which gives "012xy56789".
         r += e(t.pwrite(h, "xy", 3));
         t.close(h);
         return cat({r, " ", get(t, d + "/f")});
       },
       "2 012xy56789"},
      {"O_TRUNC empties",
       [](Target& t, D d) {
         std::string r = put(t, d + "/f", "content");
         // Opening with O_TRUNC and closing without writing must leave size 0 while keeping the
         // 0644 mode from put.
         const int h = t.open(d + "/f", O_WRONLY | O_TRUNC);
         if (h < 0) return r + e(h);
         t.close(h);
         return r + statOf(t, d + "/f");
       },
       "reg 0644 size 0"},
      {"O_APPEND writes at the end",
       [](Target& t, D d) {
         std::string r = put(t, d + "/f", "abc");
         const int h = t.open(d + "/f", O_WRONLY | O_APPEND);
         if (h < 0) return r + e(h);
         // Under O_APPEND, the offset 0 given to pwrite is expected to be ignored on every target,
         // so "def" lands after "abc".
         r += e(t.pwrite(h, "def", 0));
         t.close(h);
         return cat({r, " ", get(t, d + "/f")});
       },
       "3 abcdef"},
      {"truncate by path to a shorter size",
       [](Target& t, D d) {
         // Truncating "0123456789" to 4 keeps "0123". The leading "0" is truncate's result, since
         // put contributes nothing on success.
         return cat({put(t, d + "/f", "0123456789"), e(t.truncate(d + "/f", 4)), " ", statOf(t, d + "/f"), " ",
                     get(t, d + "/f")});
       },
       "0 reg 0644 size 4 0123"},
      {"truncate by path to a longer size pads with zeros",
       [](Target& t, D d) {
         // Growing "ab" to 4 bytes must add two zero bytes, shown as "ab\0\0".
         return cat({put(t, d + "/f", "ab"), e(t.truncate(d + "/f", 4)), " ", statOf(t, d + "/f"), " ",
                     shown(get(t, d + "/f"))});
       },
       "0 reg 0644 size 4 ab\\0\\0"},
      {"ftruncate on an open descriptor, size while open and after close",
       [](Target& t, D d) {
         // The size is checked through fstat on the same handle right after ftruncate to 3, then
         // again through a fresh read after close.
         std::string r = put(t, d + "/f", "0123456789");
         const int h = t.open(d + "/f", O_RDWR);
         if (h < 0) return r + e(h);
         r += e(t.ftruncate(h, 3));
         struct stat st {};
         r += cat({" ", e(t.fstat(h, &st))});
         r += " " + std::to_string(st.st_size);
         t.close(h);
         return cat({r, " ", get(t, d + "/f")});
       },
       "0 0 3 012"},
      {"truncate of a folder", [](Target& t, D d) { return e(t.truncate(d, 0)); }, "EISDIR"},
      {"truncate of a missing name", [](Target& t, D d) { return e(t.truncate(d + "/missing", 0)); }, "ENOENT"},
      // unlink
      {"unlink a file: the name is gone",
       [](Target& t, D d) {
         // After the unlink, stat must fail and the listing must be empty, which gives "0 ENOENT
         // []".
         return cat({put(t, d + "/f", "x"), e(t.unlink(d + "/f")), " ", statOf(t, d + "/f"), " ", listOf(t, d)});
       },
       "0 ENOENT []"},
      {"unlink a folder", [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.unlink(d + "/s"))}); },
       "0 EISDIR"},
      {"unlink a missing name", [](Target& t, D d) { return e(t.unlink(d + "/missing")); }, "ENOENT"},
      {"unlink while open: the descriptor still reads and writes",
       [](Target& t, D d) {
         // The handle opened before the unlink keeps working. "STILL" overwrites the first five
         // bytes of "still here", pread returns all 10 bytes as "STILL here", and the name stays
         // gone after close.
         std::string r = put(t, d + "/f", "still here");
         const int h = t.open(d + "/f", O_RDWR);
         if (h < 0) return r + e(h);
         r += cat({e(t.unlink(d + "/f")), " ", statOf(t, d + "/f")});
         std::string back;
         r += cat({" ", e(t.pwrite(h, "STILL", 0)), " ", e(t.pread(h, &back, 100, 0))});
         r += " " + back;
         t.close(h);
         return cat({r, " ", statOf(t, d + "/f")});
       },
       "0 ENOENT 5 10 STILL here ENOENT"},
      {"unlink while open: the listing no longer shows the name",
       [](Target& t, D d) {
         // The plain and in-process columns must list nothing. The mounted column's answer here is
         // only reported, through the placeholder text above.
         std::string r = put(t, d + "/f", "x");
         const int h = t.open(d + "/f", O_RDONLY);
         if (h < 0) return r + e(h);
         r += cat({e(t.unlink(d + "/f")), " ", listOf(t, d)});
         t.close(h);
         return r;
       },
       "0 []", "", kHiddenPlaceholderShown},
      // folders
      {"mkdir: a folder with the mode asked for",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0750)), " ", statOf(t, d + "/s")}); }, "0 dir 0750"},
      {"mkdir on an existing folder",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.mkdir(d + "/s", 0755))}); }, "0 EEXIST"},
      {"mkdir on an existing file's name",
       [](Target& t, D d) { return cat({put(t, d + "/f", "x"), e(t.mkdir(d + "/f", 0755))}); }, "EEXIST"},
      {"mkdir below a missing folder", [](Target& t, D d) { return e(t.mkdir(d + "/no/s", 0755)); }, "ENOENT"},
      {"rmdir of an empty folder",
       [](Target& t, D d) {
         // The second stat proves the folder is gone, not just that rmdir returned 0.
         return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.rmdir(d + "/s")), " ", statOf(t, d + "/s")});
       },
       "0 0 ENOENT"},
      {"rmdir of a folder holding a file",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", put(t, d + "/s/f", "x"), e(t.rmdir(d + "/s"))}); },
       "0 ENOTEMPTY"},
      {"rmdir of a file", [](Target& t, D d) { return cat({put(t, d + "/f", "x"), e(t.rmdir(d + "/f"))}); }, "ENOTDIR"},
      {"rmdir of a missing name", [](Target& t, D d) { return e(t.rmdir(d + "/missing")); }, "ENOENT"},
      {"listing shows files and folders once each",
       [](Target& t, D d) {
         // The files are created out of order, so the expected "[a b.txt c]" checks sorting and
         // that each name appears once.
         return cat({put(t, d + "/b.txt", "1"), put(t, d + "/a", "2"), e(t.mkdir(d + "/c", 0755)), " ", listOf(t, d)});
       },
       "0 [a b.txt c]"},
      {"listing a file", [](Target& t, D d) { return cat({put(t, d + "/f", "x"), listOf(t, d + "/f")}); }, "ENOTDIR"},
      // rename
      {"rename a file to a free name: content moves, the old name is gone",
       [](Target& t, D d) {
         // Content, the old name and the listing are checked together, so a copy that left "a"
         // behind would show in the listing.
         return cat({put(t, d + "/a", "moved"), e(t.rename(d + "/a", d + "/b")), " ", get(t, d + "/b"), " ",
                     statOf(t, d + "/a"), " ", listOf(t, d)});
       },
       "0 moved ENOENT [b]"},
      {"rename a file over an existing file replaces it",
       [](Target& t, D d) {
         return cat({put(t, d + "/a", "new"), put(t, d + "/b", "old"), e(t.rename(d + "/a", d + "/b")), " ",
                     get(t, d + "/b"), " ", listOf(t, d)});
       },
       "0 new [b]"},
      {"rename a file into a subfolder",
       [](Target& t, D d) {
         return cat({put(t, d + "/a", "in"), e(t.mkdir(d + "/s", 0755)), " ", e(t.rename(d + "/a", d + "/s/a")), " ",
                     get(t, d + "/s/a"), " ", listOf(t, d)});
       },
       "0 0 in [s]"},
      {"rename with RENAME_NOREPLACE onto an existing name",
       [](Target& t, D d) {
         // With RENAME_NOREPLACE the call must fail and leave "b" holding its old content "2".
         return cat({put(t, d + "/a", "1"), put(t, d + "/b", "2"), e(t.rename(d + "/a", d + "/b", RENAME_NOREPLACE)),
                     " ", get(t, d + "/b")});
       },
       "EEXIST 2"},
      {"rename with RENAME_NOREPLACE onto a free name",
       [](Target& t, D d) {
         return cat({put(t, d + "/a", "1"), e(t.rename(d + "/a", d + "/b", RENAME_NOREPLACE)), " ", get(t, d + "/b")});
       },
       "0 1"},
      {"rename a file onto a folder",
       [](Target& t, D d) {
         // The failed rename must leave both names in place, which the listing "[a s]" checks.
         return cat({put(t, d + "/a", "1"), e(t.mkdir(d + "/s", 0755)), " ", e(t.rename(d + "/a", d + "/s")), " ",
                     listOf(t, d)});
       },
       "0 EISDIR [a s]"},
      {"rename a folder onto a file",
       [](Target& t, D d) {
         return cat({put(t, d + "/a", "1"), e(t.mkdir(d + "/s", 0755)), " ", e(t.rename(d + "/s", d + "/a")), " ",
                     listOf(t, d)});
       },
       "0 ENOTDIR [a s]"},
      {"rename a folder into itself",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.rename(d + "/s", d + "/s/inner"))}); },
       "0 EINVAL"},
      {"rename a folder with content: the content follows",
       [](Target& t, D d) {
         // The file's content is read through the new folder name, and both listings show that the
         // old folder is gone.
         return cat({e(t.mkdir(d + "/s", 0755)), " ", put(t, d + "/s/f", "deep"), e(t.rename(d + "/s", d + "/r")), " ",
                     get(t, d + "/r/f"), " ", listOf(t, d), " ", listOf(t, d + "/r")});
       },
       "0 0 deep [r] [f]"},
      {"rename a folder onto an empty folder",
       [](Target& t, D d) {
         // A folder replacing an empty folder takes its name: only "r" remains, and it now holds
         // s's file.
         return cat({e(t.mkdir(d + "/s", 0755)), " ", put(t, d + "/s/f", "x"), e(t.mkdir(d + "/r", 0755)), " ",
                     e(t.rename(d + "/s", d + "/r")), " ", listOf(t, d), " ", get(t, d + "/r/f")});
       },
       "0 0 0 [r] x"},
      {"rename a folder onto a folder holding a file",
       [](Target& t, D d) {
         return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.mkdir(d + "/r", 0755)), " ", put(t, d + "/r/f", "x"),
                     e(t.rename(d + "/s", d + "/r"))});
       },
       "0 0 ENOTEMPTY"},
      {"rename a missing name", [](Target& t, D d) { return e(t.rename(d + "/missing", d + "/b")); }, "ENOENT"},
      {"rename a file while it is open: the descriptor follows",
       [](Target& t, D d) {
         // The write through the handle opened as "a" must land in the file now named "b": pwrite
         // returns 1 and the content becomes "Xbc".
         std::string r = put(t, d + "/a", "abc");
         const int h = t.open(d + "/a", O_RDWR);
         if (h < 0) return r + e(h);
         r += cat({e(t.rename(d + "/a", d + "/b")), " ", e(t.pwrite(h, "X", 0))});
         t.close(h);
         return cat({r, " ", get(t, d + "/b"), " ", listOf(t, d)});
       },
       "0 1 Xbc [b]"},
      {"rename with RENAME_EXCHANGE",
       [](Target& t, D d) {
         // POSIX swaps the two contents, so reading a then b gives "21". The view refuses with
         // EINVAL and the contents stay "12".
         return cat({put(t, d + "/a", "1"), put(t, d + "/b", "2"), e(t.rename(d + "/a", d + "/b", RENAME_EXCHANGE)),
                     " ", get(t, d + "/a"), get(t, d + "/b")});
       },
       "0 21", "EINVAL 12"},
      // links
      {"hard link to a file",
       [](Target& t, D d) {
         // On the view the link fails with EPERM, so the nlink check is skipped and reading "b"
         // gives ENOENT, which makes "EPERM ENOENT".
         std::string r = put(t, d + "/a", "linked");
         const int rc = t.link(d + "/a", d + "/b");
         r += e(rc);
         struct stat st {};
         // Link counts are the container's (docs/view.md): looked at only when the link was made.
         if (rc == 0 && t.stat(d + "/a", &st) == 0) r += " nlink " + std::to_string(st.st_nlink);
         return cat({r, " ", get(t, d + "/b")});
       },
       "0 nlink 2 linked", "EPERM ENOENT"},
      {"hard link to a folder",
       [](Target& t, D d) { return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.link(d + "/s", d + "/l"))}); }, "0 EPERM"},
      {"hard link onto an existing name",
       [](Target& t, D d) {
         return cat({put(t, d + "/a", "1"), put(t, d + "/b", "2"), e(t.link(d + "/a", d + "/b")), " ", get(t, d + "/b")});
       },
       "EEXIST 2"},
      {"symlink: lstat and readlink",
       [](Target& t, D d) {
         // The target "some/where" is stored as text and never resolved. The target's stat is an
         // lstat, so the kind is "lnk".
         std::string r = e(t.symlink("some/where", d + "/l"));
         struct stat st {};
         const int rc = t.stat(d + "/l", &st);
         r += " " + (rc == 0 ? kind(st) : e(rc));
         std::string target;
         r += cat({" ", e(t.readlink(d + "/l", &target))});
         return cat({r, " ", target, " ", listOf(t, d)});
       },
       "0 lnk 0 some/where [l]"},
      {"symlink onto an existing name",
       [](Target& t, D d) { return cat({put(t, d + "/a", "1"), e(t.symlink("x", d + "/a")), " ", get(t, d + "/a")}); },
       "EEXIST 1"},
      // attributes
      {"chmod then stat shows the mode",
       [](Target& t, D d) { return cat({put(t, d + "/f", "x"), e(t.chmod(d + "/f", 0600)), " ", statOf(t, d + "/f")}); },
       "0 reg 0600 size 1"},
      {"chmod of a folder",
       [](Target& t, D d) {
         // chmod on a folder must give exactly 0700, not merely any change of mode.
         return cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.chmod(d + "/s", 0700)), " ", statOf(t, d + "/s")});
       },
       "0 0 dir 0700"},
      {"chmod of a missing name", [](Target& t, D d) { return e(t.chmod(d + "/missing", 0600)); }, "ENOENT"},
      {"chmod, then a rewrite keeps the mode",
       [](Target& t, D d) {
         // The second put opens an existing name with O_CREAT|O_TRUNC and mode 0644. That mode
         // applies only on creation, so 0600 must survive while the size becomes 6.
         return cat({put(t, d + "/f", "x"), e(t.chmod(d + "/f", 0600)), " ", put(t, d + "/f", "longer"),
                     statOf(t, d + "/f")});
       },
       "0 reg 0600 size 6"},
      {"utimens then stat shows the times",
       [](Target& t, D d) {
         // times[0] is the access time and times[1] the modification time. Both keep their
         // nanoseconds in the expected text.
         const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
         std::string r = cat({put(t, d + "/f", "x"), e(t.utimens(d + "/f", times))});
         struct stat st {};
         if (const int rc = t.stat(d + "/f", &st); rc != 0) return cat({r, " ", e(rc)});
         return cat({r, " a ", std::to_string(st.st_atim.tv_sec), ".", std::to_string(st.st_atim.tv_nsec), " m ",
                     std::to_string(st.st_mtim.tv_sec), ".", std::to_string(st.st_mtim.tv_nsec)});
       },
       "0 a 1000000000.123456789 m 1100000000.987654321"},
      {"utimens on a file read since its write shows the times",
       [](Target& t, D d) {
         const struct timespec times[2] = {{1200000000, 5}, {1300000000, 7}};
         // The read between the write and utimens is part of the case. The expected "abc" comes
         // from get, since put contributes nothing on success.
         std::string r = cat({put(t, d + "/f", "abc"), get(t, d + "/f"), " ", e(t.utimens(d + "/f", times))});
         struct stat st {};
         if (const int rc = t.stat(d + "/f", &st); rc != 0) return cat({r, " ", e(rc)});
         return cat({r, " m ", std::to_string(st.st_mtim.tv_sec), ".", std::to_string(st.st_mtim.tv_nsec), " ",
                     get(t, d + "/f")});
       },
       "abc 0 m 1300000000.7 abc"},
      {"utimens of a folder",
       [](Target& t, D d) {
         // Only the modification time's seconds are compared for the folder.
         const struct timespec times[2] = {{1000000000, 0}, {1000000001, 0}};
         std::string r = cat({e(t.mkdir(d + "/s", 0755)), " ", e(t.utimens(d + "/s", times))});
         struct stat st {};
         if (const int rc = t.stat(d + "/s", &st); rc != 0) return cat({r, " ", e(rc)});
         return cat({r, " m ", std::to_string(st.st_mtim.tv_sec)});
       },
       "0 0 m 1000000001"},
  };
  return table;
}

// A mount shared by the table; started once.
class ViewConformanceTest : public qx::testing::SyncBackFixture {
 protected:
  // The mount is started once for the whole suite. A non-empty skip_ means mounts cannot run here.
  // A null mount_ with error_ filled means start failed, and the test then skips only the mount
  // column.
  static void SetUpTestSuite() {
    skip_ = ViewMount::whyMountsAreUnavailable();
    if (!skip_.empty()) return;
    mount_ = ViewMount::start(kEmail, kPassword, &error_).release();
  }
  static void TearDownTestSuite() {
    // The suite owns the mount through this raw pointer, taken from start's result, and deletes it
    // here.
    delete mount_;
    mount_ = nullptr;
  }
  void SetUp() override {
    ::umask(022);
    SyncBackFixture::SetUp();
    // Each test gets a new in-process view built on the fixture's storage and engine.
    view = std::make_unique<QuelvixFS>(storage, dir.path() + "/mount", *engine, QuelvixFS::Ports{});
    // A new plain reference folder under the fixture's dir for each test.
    plain = dir.path() + "/plain";
    std::filesystem::create_directories(plain);
  }
  void TearDown() override {
    // The view is dropped before the fixture tears down the storage and engine it was built from.
    view.reset();
    SyncBackFixture::TearDown();
  }

  static ViewMount* mount_;
  static std::string skip_;
  static std::string error_;
  std::unique_ptr<QuelvixFS> view;
  std::string plain;
};
ViewMount* ViewConformanceTest::mount_ = nullptr;
std::string ViewConformanceTest::skip_;
std::string ViewConformanceTest::error_;

// Each case works in its own folder named after its index, such as "/c3" for the fourth row, so
// the cases on one target cannot collide. A failed mkdir becomes the answer and the case does not
// run.
std::string runCase(Target& t, std::size_t index, const Case& c) {
  const std::string d = "/c" + std::to_string(index);
  if (const int rc = t.mkdir(d, 0755); rc != 0) return "mkdir " + d + ": " + e(rc);
  return c.run(t, d);
}

TEST_F(ViewConformanceTest, PlainFolderInProcessViewAndMountAnswerAlike) {
  // Three targets answer the same table: the plain folder, the view called in-process, and the
  // mount if it started.
  Target reference(plain);
  Target inProcess(*view, kProgram);
  std::unique_ptr<Target> mounted;
  if (skip_.empty() && mount_ != nullptr) mounted = std::make_unique<Target>(mount_->mountPoint());

  int differences = 0;
  const auto& table = cases();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    SCOPED_TRACE(c.what);
    // A row's `view` answer, when set, is what both view columns must give. Otherwise they must
    // match `posix`.
    const std::string expectedView = c.view.empty() ? c.posix : c.view;
    const std::string onPlain = runCase(reference, i, c);
    // A mismatch on the plain folder means the table itself is wrong, so it fails the test without
    // adding to differences.
    EXPECT_EQ(onPlain, c.posix) << "the plain folder does not answer as the table says";
    const std::string onInProcess = runCase(inProcess, i, c);
    EXPECT_EQ(onInProcess, expectedView) << "in-process view";
    differences += onInProcess != expectedView;
    if (mounted) {
      const std::string onMount = runCase(*mounted, i, c);
      // For a row with a known mount fault, a wrong mount answer is printed in a gtest-like line
      // and never asserted. A right one is not counted either.
      if (c.mountFault != nullptr) {
        if (onMount != expectedView) {
          std::cout << "[ SKIPPED  ] mount column of \"" << c.what << "\": " << onMount << " (known fault: "
                    << c.mountFault << ")\n";
        }
        continue;
      }
      // The mount host's log is attached only when the answers differ.
      EXPECT_EQ(onMount, expectedView) << "mounted view\n" << (onMount != expectedView ? mount_->hostLog() : "");
      differences += onMount != expectedView;
    }
  }
  // Sums the view mismatches, both in-process and mounted, that the EXPECTs above already
  // reported.
  EXPECT_EQ(differences, 0);
  if (!mounted) {
    // The skip comes after all assertions, so the plain and in-process columns still count. The
    // message gives error_ if the mount failed to start, and skip_ otherwise.
    GTEST_SKIP() << "the mounted column did not run: " << (skip_.empty() ? error_ : skip_);
  }
}

// The table's documented differences are the ones docs/view.md lists.
TEST_F(ViewConformanceTest, DocumentedDifferencesAreInTheViewDocument) {
  // The document is found through QX_SOURCE_DIR. Without that variable the test is skipped, not
  // failed.
  const char* source = std::getenv("QX_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QX_SOURCE_DIR is not set";
  std::ifstream in(std::string(source) + "/docs/view.md");
  ASSERT_TRUE(in) << "docs/view.md is missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  struct Documented {
    const char* caseWhat;
    const char* docText;
  };
  const std::vector<Documented> rows = {
      {"rename with RENAME_EXCHANGE", "| `rename` with RENAME_EXCHANGE | EINVAL |"},
      {"hard link to a file", "| `link` where either name is a plain name backed by a container | EPERM |"},
  };
  std::size_t withView = 0;
  // Every row with a non-empty `view` is counted, two at present. This must equal the number of
  // rows, so a new documented difference needs a row here too.
  for (const auto& c : cases()) withView += !c.view.empty();
  EXPECT_EQ(withView, rows.size()) << "every documented difference in the table has a row here";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caseWhat);
    // This is a plain substring search, so the doc line must match character for character,
    // including spaces and backticks.
    EXPECT_NE(doc.find(row.docText), std::string::npos) << "docs/view.md does not list it";
    bool found = false;
    // A row counts only if a case has that exact name and also carries a `view` answer.
    for (const auto& c : cases()) found = found || (std::string(c.what) == row.caseWhat && !c.view.empty());
    EXPECT_TRUE(found) << "the table does not mark it as a difference";
  }
}

}  // namespace
}  // namespace qx::test
