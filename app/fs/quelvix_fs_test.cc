// The view's operations in-process: who sees which name and which bytes, and what content,
// namespace and attribute calls do to storage. The same tables run through a real mount in
// tests/view.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>

#include "app/fs/quelvix_fs.h"
#include "app/syncback/sync_back_test_fixture.h"

namespace qx::testing {
namespace {

// Four callers told apart by pid and name; kOwn carries this process's own pid and the only true
// flag, and the rows below show it seeing both the plain name and the stored container.
const Accessor kProgram{4242, "cat", false};
const Accessor kDropbox{4343, "dropbox", false};
const Accessor kFileManager{4444, "nautilus", false};
const Accessor kOwn{static_cast<pid_t>(::getpid()), "quelvix", true};

class QuelvixFSTest : public SyncBackFixture {
 protected:
  void SetUp() override {
    SyncBackFixture::SetUp();
    // Default Ports leave every hook empty, so these tests run with no lock gate, no busy check
    // and no event sink.
    view = std::make_unique<QuelvixFS>(storage, dir.path() + "/mount", *engine, QuelvixFS::Ports{});
  }
  void TearDown() override {
    // The view holds a reference to the fixture's engine, so it must go before the fixture tears
    // the engine down.
    view.reset();
    SyncBackFixture::TearDown();
  }

  // Whole content through the view, or "errno N".
  std::string readView(const Accessor& a, const std::string& path) {
    std::unique_ptr<QuelvixFS::FileHandle> h;
    // Errors come back negative, so -ENOENT turns into "errno 2", the form the tables compare
    // against.
    if (const int rc = view->open(a, path, O_RDONLY, &h); rc != 0) return "errno " + std::to_string(-rc);
    // One read of 65536 bytes at offset 0, so anything longer would come back cut short; the
    // tables keep well under that.
    std::string out(1 << 16, '\0');
    const ssize_t n = view->read(*h, out.data(), out.size(), 0);
    // Released before n is checked, so the handle is closed even when the read failed.
    view->release(std::move(h));
    if (n < 0) return "errno " + std::to_string(-n);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  int writeView(const Accessor& a, const std::string& path, const std::string& text, int flags) {
    std::unique_ptr<QuelvixFS::FileHandle> h;
    // O_CREAT picks create, which implies creation, so the flag is stripped there; without it the
    // file must already exist.
    int rc = (flags & O_CREAT) != 0 ? view->create(a, path, 0644, flags & ~O_CREAT, &h) : view->open(a, path, flags, &h);
    if (rc != 0) return rc;
    const ssize_t n = view->write(*h, text.data(), text.size(), 0);
    view->release(std::move(h));
    // Answers 0 on success rather than the byte count, or the write's negative errno.
    return n < 0 ? static_cast<int>(n) : 0;
  }
  std::vector<std::string> list(const Accessor& a, const std::string& path) {
    std::vector<std::pair<std::string, mode_t>> entries;
    EXPECT_EQ(view->readdir(a, path, &entries), 0);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.first);
    // Sorted so the comparisons do not depend on the order readdir produces.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads storage directly, past the view, so it shows containers exactly as stored.
  std::string raw(const std::string& path) {
    Bytes bytes = readFile(storage + path);
    return std::string(bytes.begin(), bytes.end());
  }

  std::unique_ptr<QuelvixFS> view;
};

TEST_F(QuelvixFSTest, WhoSeesWhat) {
  put("/a.txt", "secret A");
  writeFile(storage + "/b.txt", asBytes("plain B"));
  put("/c.txt", "container C");
  // c.txt now exists both as a container and as a plain file of the same name; the rows show a
  // program reading the plain one.
  writeFile(storage + "/c.txt", asBytes("plain C"));
  std::filesystem::create_directories(storage + "/d");
  std::filesystem::create_directories(storage + "/.Trash-0/files");
  writeFile(storage + "/.Trash-0/files/t", asBytes("trashed"));
  // Captured as raw bytes so the sync client's and the application's rows can expect the container
  // unchanged.
  const std::string containerA = raw("/a.txt.quelvix");

  struct Row {
    const Accessor* accessor;
    const char* path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {&kProgram, "/a.txt", "secret A"},
      {&kProgram, "/a.txt.quelvix", containerA},
      {&kDropbox, "/a.txt.quelvix", containerA},
      {&kDropbox, "/a.txt", "errno 2"},
      {&kFileManager, "/a.txt", "secret A"},
      {&kFileManager, "/a.txt.quelvix", "errno 2"},
      {&kOwn, "/a.txt", "secret A"},
      {&kOwn, "/a.txt.quelvix", containerA},
      {&kProgram, "/b.txt", "plain B"},
      {&kDropbox, "/b.txt", "plain B"},
      {&kProgram, "/c.txt", "plain C"},
      {&kProgram, "/.Trash-0/files/t", "trashed"},
      {&kDropbox, "/.Trash-0/files/t", "errno 22"},  // no descriptors on hidden volume files
      {&kProgram, "/missing.txt", "errno 2"},
  };
  // The second pass repeats every row, so an answer that leaked from an earlier caller's request
  // would show up as a mismatch.
  for (int round = 0; round < 2; ++round) {  // the answers never depend on who asked before
    for (const auto& row : rows) {
      SCOPED_TRACE(row.accessor->name + " " + row.path);
      EXPECT_EQ(readView(*row.accessor, row.path), row.expected);
      struct stat st {};
      const int rc = view->getattr(*row.accessor, row.path, &st, nullptr);
      // Every error row expects getattr to answer ENOENT, including the sync client's trash row
      // whose read gave EINVAL.
      if (row.expected.rfind("errno", 0) == 0) {
        EXPECT_EQ(rc, -ENOENT);
      } else {
        EXPECT_EQ(rc, 0);
        // For a program this is the plain length; for the sync client it is the container's
        // length, since each sees different bytes.
        EXPECT_EQ(st.st_size, static_cast<off_t>(row.expected.size())) << "the size matches the bytes";
        EXPECT_TRUE(S_ISREG(st.st_mode));
      }
    }
  }
  // c.txt is backed by both c.txt and c.txt.quelvix yet appears once, and the trash folder stays
  // visible.
  EXPECT_EQ(list(kProgram, "/"), (std::vector<std::string>{".Trash-0", "a.txt", "b.txt", "c.txt", "d"}))
      << "a plain file and a container of the same name are listed once";
  // The sync client gets stored names, so c.txt shows both entries while .Trash-0 is left out.
  EXPECT_EQ(list(kDropbox, "/"), (std::vector<std::string>{"a.txt.quelvix", "b.txt", "c.txt", "c.txt.quelvix", "d"}));
  std::vector<std::pair<std::string, mode_t>> hidden;
  // A hidden volume folder's listing is refused outright, not merely shown empty.
  EXPECT_EQ(view->readdir(kDropbox, "/.Trash-0", &hidden), -ENOENT);
}

TEST_F(QuelvixFSTest, ContentThroughTheView) {
  // O_RDWR create and read back through the same handle
  std::unique_ptr<QuelvixFS::FileHandle> h;
  // The same O_RDWR handle must read back its own write before anything has been written to
  // storage.
  ASSERT_EQ(view->create(kProgram, "/db.sqlite", 0644, O_RDWR, &h), 0);
  ASSERT_EQ(view->write(*h, "page one", 8, 0), 8);
  char buf[16] = {};
  EXPECT_EQ(view->read(*h, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "page one");
  // fsync writes the container back while the handle stays open.
  EXPECT_EQ(view->fsync(*h, false), 0);
  EXPECT_EQ(plainOf(target("/db.sqlite")), "page one") << "fsync writes the container back";
  EXPECT_EQ(view->flush(*h), 0);
  // Three bytes at offset 5 replace "one" in "page one", which yields the "page two" checked after
  // release.
  EXPECT_EQ(view->write(*h, "two", 3, 5), 3) << "flush leaves the handle usable";
  EXPECT_EQ(view->release(std::move(h)), 0);
  EXPECT_EQ(plainOf(target("/db.sqlite")), "page two");
  EXPECT_FALSE(std::filesystem::exists(storage + "/db.sqlite")) << "no plain file in storage";

  // > over a larger file, >> and : >
  ASSERT_EQ(writeView(kProgram, "/db.sqlite", "short", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(plainOf(target("/db.sqlite")), "short");
  ASSERT_EQ(view->open(kProgram, "/db.sqlite", O_WRONLY | O_APPEND, &h), 0);
  // Offset 5 is the current length of "short", so the append lands at the end and gives
  // "short+more".
  EXPECT_EQ(view->write(*h, "+more", 5, 5), 5);
  view->release(std::move(h));
  EXPECT_EQ(plainOf(target("/db.sqlite")), "short+more");
  // Opening with O_TRUNC and writing nothing still empties the content once the handle is
  // released.
  ASSERT_EQ(view->open(kProgram, "/db.sqlite", O_WRONLY | O_TRUNC, &h), 0);
  view->release(std::move(h));
  EXPECT_EQ(plainOf(target("/db.sqlite")), "");

  // truncate -s to larger and smaller by path
  ASSERT_EQ(writeView(kProgram, "/db.sqlite", "0123456789", O_WRONLY), 0);
  // Growing 10 bytes to 12 pads with two NUL bytes; shrinking to 4 then keeps "0123".
  EXPECT_EQ(view->truncate(kProgram, "/db.sqlite", 12, nullptr), 0);
  EXPECT_EQ(plainOf(target("/db.sqlite")), std::string("0123456789\0\0", 12));
  EXPECT_EQ(view->truncate(kProgram, "/db.sqlite", 4, nullptr), 0);
  EXPECT_EQ(readView(kProgram, "/db.sqlite"), "0123");

  // unlink while open, keep writing, close: gone
  ASSERT_EQ(view->open(kProgram, "/db.sqlite", O_RDWR, &h), 0);
  // After the unlink the handle keeps working, and its release must not bring the container back.
  EXPECT_EQ(view->unlink(kProgram, "/db.sqlite"), 0);
  EXPECT_EQ(view->write(*h, "late", 4, 0), 4);
  EXPECT_EQ(view->read(*h, buf, sizeof buf, 0), 4);
  view->release(std::move(h));
  EXPECT_TRUE(containers(storage).empty());

  // an atomic save: write a temporary, fsync, close, rename over
  ASSERT_EQ(writeView(kProgram, "/doc.txt", "version 1", O_CREAT | O_WRONLY), 0);
  ASSERT_EQ(view->create(kProgram, "/.doc.txt.swp", 0600, O_WRONLY, &h), 0);
  EXPECT_EQ(view->write(*h, "version 2", 9, 0), 9);
  EXPECT_EQ(view->fsync(*h, false), 0);
  view->release(std::move(h));
  // The swap file's content replaces doc.txt, and only one container is left in storage.
  EXPECT_EQ(view->rename(kProgram, "/.doc.txt.swp", "/doc.txt", 0), 0);
  EXPECT_EQ(readView(kProgram, "/doc.txt"), "version 2");
  EXPECT_EQ(containers(storage).size(), 1u);

  // an ordinary program copying a container into the view stores it as it is
  const std::string container = raw("/doc.txt.quelvix");
  // A name already ending in .quelvix from an ordinary program is stored byte for byte, not
  // wrapped a second time.
  ASSERT_EQ(writeView(kProgram, "/copy.txt.quelvix", container, O_CREAT | O_WRONLY), 0);
  EXPECT_EQ(raw("/copy.txt.quelvix"), container);
  EXPECT_EQ(list(kProgram, "/"), (std::vector<std::string>{"copy.txt.quelvix", "doc.txt"}))
      << "listed with its extension until the file manager has seen it";
}

TEST_F(QuelvixFSTest, Namespace) {
  put("/a.txt", "A");
  put("/b.txt", "B");
  struct Row {
    const char* what;
    int rc;
    int expected;
  };
  std::unique_ptr<QuelvixFS::FileHandle> h;
  ASSERT_EQ(view->mkdir(kProgram, "/R", 0755), 0);
  ASSERT_EQ(writeView(kProgram, "/R/open.txt", "dirty", O_CREAT | O_WRONLY), 0);
  ASSERT_EQ(view->open(kProgram, "/R/open.txt", O_RDWR, &h), 0);
  ASSERT_EQ(view->write(*h, "DIRTY", 5, 0), 5);
  char target[300];
  const std::string longTarget(200, 'x');
  // A braced list runs its elements left to right, so the rename of R comes first and each
  // readlink follows the symlink it reads.
  const std::vector<Row> rows = {
      {"rename folder with an open dirty file", view->rename(kProgram, "/R", "/S", 0), 0},
      {"RENAME_NOREPLACE onto an existing name", view->rename(kProgram, "/a.txt", "/b.txt", RENAME_NOREPLACE), -EEXIST},
      {"RENAME_EXCHANGE", view->rename(kProgram, "/a.txt", "/b.txt", RENAME_EXCHANGE), -EINVAL},
      {"mkdir with a missing parent", view->mkdir(kProgram, "/x/y", 0755), -ENOENT},
      {"link on a plain name", view->link(kProgram, "/a.txt", "/a2.txt"), -EPERM},
      {"symlink", view->symlink(kProgram, longTarget, "/ln"), 0},
      {"readlink", view->readlink(kProgram, "/ln", target, sizeof target), 0},
      {"readlink into a short buffer", view->readlink(kProgram, "/ln", target, 10), 0},
      {"mkfifo", view->mknod(kProgram, "/fifo", S_IFIFO | 0600, 0), 0},
      {"device node", view->mknod(kProgram, "/dev", S_IFCHR | 0600, makedev(1, 3)), -EPERM},
      {"unlink a missing name", view->unlink(kProgram, "/none.txt"), -ENOENT},
  };
  for (const auto& row : rows) EXPECT_EQ(row.rc, row.expected) << row.what;
  // The 10-byte buffer holds 9 of the 200 characters plus the terminating NUL, written over the
  // earlier full read.
  EXPECT_EQ(std::string(target), std::string(9, 'x')) << "truncated and terminated";
  // This handle was opened under /R; its release writes to S/open.txt.quelvix, so the handle
  // follows the folder's rename.
  EXPECT_EQ(view->write(*h, "!", 1, 5), 1);
  view->release(std::move(h));
  EXPECT_EQ(plainOf(storage + "/S/open.txt.quelvix"), "DIRTY!");
  EXPECT_EQ(readView(kProgram, "/b.txt"), "B") << "NOREPLACE kept the destination";
  struct statvfs vfs {};
  ASSERT_EQ(view->statfs(kProgram, "/", &vfs), 0);
  // Names keep room for the 8-character ".quelvix" suffix the stored containers carry.
  EXPECT_EQ(vfs.f_namemax, 255u - 8u);
}

TEST_F(QuelvixFSTest, ExtendedAttributes) {
  put("/a.txt", "A");
  char buf[64];
  struct Row {
    const char* what;
    int rc;
    int expected;
  };
  // Size 0 with a null buffer asks only for the length; a buffer shorter than the value gets
  // -ERANGE.
  const std::vector<Row> rows = {
      {"set", view->setxattr(kProgram, "/a.txt", "user.k", "value", 5, 0), 0},
      {"size query", view->getxattr(kProgram, "/a.txt", "user.k", nullptr, 0), 5},
      {"get", view->getxattr(kProgram, "/a.txt", "user.k", buf, sizeof buf), 5},
      {"small buffer", view->getxattr(kProgram, "/a.txt", "user.k", buf, 2), -ERANGE},
      {"empty value", view->setxattr(kProgram, "/a.txt", "user.empty", "", 0, 0), 0},
      {"empty exists", view->getxattr(kProgram, "/a.txt", "user.empty", buf, sizeof buf), 0},
      {"XATTR_CREATE on an existing name", view->setxattr(kProgram, "/a.txt", "user.k", "v", 1, XATTR_CREATE), -EEXIST},
      {"XATTR_REPLACE on a missing name", view->setxattr(kProgram, "/a.txt", "user.none", "v", 1, XATTR_REPLACE),
       -ENODATA},
      {"list size", view->listxattr(kProgram, "/a.txt", nullptr, 0), 18},
      {"list small buffer", view->listxattr(kProgram, "/a.txt", buf, 3), -ERANGE},
      {"remove", view->removexattr(kProgram, "/a.txt", "user.k"), 0},
      {"removed", view->getxattr(kProgram, "/a.txt", "user.k", buf, sizeof buf), -ENODATA},
      {"own directoryModified", view->setxattr(kOwn, "/", QuelvixFS::kDirectoryModifiedAttribute, "1", 1, 0), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(row.rc, row.expected) << row.what;
  // The attribute is set on the stored container, and an empty value still exists rather than
  // answering ENODATA.
  EXPECT_EQ(::lgetxattr(target("/a.txt").c_str(), "user.empty", buf, sizeof buf), 0) << "on the container";
  // The application's own directoryModified mark succeeds through the view yet never reaches the
  // storage root.
  EXPECT_LT(::lgetxattr(storage.c_str(), QuelvixFS::kDirectoryModifiedAttribute, buf, sizeof buf), 0)
      << "the application's own mark is not written";
}

TEST_F(QuelvixFSTest, LockedAccessIsRefusedButTheSyncClientReads) {
  put("/a.txt", "A");
  QuelvixFS::Ports ports;
  // Every kind of access counts as locked here.
  ports.isLocked = [](int) { return true; };
  QuelvixFS locked(storage, dir.path() + "/mount", *engine, ports);
  std::unique_ptr<QuelvixFS::FileHandle> h;
  EXPECT_EQ(locked.open(kProgram, "/a.txt", O_RDONLY, &h), -EACCES);
  // The sync client reads the stored container even while plain access is refused.
  EXPECT_EQ(locked.open(kDropbox, "/a.txt.quelvix", O_RDONLY, &h), 0);
  locked.release(std::move(h));
  view = std::make_unique<QuelvixFS>(storage, dir.path() + "/mount", *engine, QuelvixFS::Ports{});
}

TEST(QuelvixFSNames, Classification) {
  struct Row {
    const char* path;
    std::string fixed;
  };
  // A final component starting with "~" gains a leading ".", and ".fuse_hidden" gains a "~" after
  // its dot; earlier components and ordinary names are left as they are.
  for (const auto& row : std::vector<Row>{{"/a/~$budget.xlsx.tmp", "/a/.~$budget.xlsx.tmp"},
                                          {"/~lock.tmp.quelvix", "/.~lock.tmp.quelvix"},
                                          {"/.fuse_hidden0001", "/.~fuse_hidden0001"},
                                          {"/~x/~y.tmp", "/~x/.~y.tmp"},
                                          {"/report.txt", "/report.txt"}}) {
    EXPECT_EQ(QuelvixFS::fixFileNamesForDropbox(row.path), row.fixed) << row.path;
  }
  EXPECT_TRUE(QuelvixFS::isDropboxConfigFile("/x/.DROPBOX"));
  EXPECT_TRUE(QuelvixFS::isDropboxConfigFile("/x/a.dbtmp-1"));
  EXPECT_TRUE(QuelvixFS::isIgnoredVolumeFile("/.Trash-1000/files/a"));
  // Trash folders count only directly under the volume root.
  EXPECT_FALSE(QuelvixFS::isIgnoredVolumeFile("/docs/.Trash-1000"));
  EXPECT_EQ(QuelvixFS::getLeadingDirectory("/a/b/c"), "a");
  // A top-level entry has no leading directory, so the answer is empty.
  EXPECT_EQ(QuelvixFS::getLeadingDirectory("/a"), "");
}

}  // namespace
}  // namespace qx::testing
