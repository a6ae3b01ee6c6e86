/*
 * Exercises FileSecretStore in a fresh temporary folder for each test. The tests cover round trips
 * and replacement, the 0700 and 0600 modes, refusal of a loosened folder, removal of crash
 * leftovers both when the default store opens and on each change, a damaged file, and concurrent
 * writers in forked processes. SetUp only picks the folder path; the store under test creates the
 * folder, so the first write also proves what it sets up.
 */
#include "common/platform/file_secret_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

class FileSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array; the
    // secrets folder two levels below is left uncreated.
    char tmpl[] = "/tmp/qx-fss-XXXXXX";
    root_ = mkdtemp(tmpl);
    folder_ = root_ + "/data/secrets";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits; a failed stat is reported and yields 0 from the zeroed struct.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  std::string folder_;
};

TEST_F(FileSecretStoreTest, ItemsRoundTripPrivatelyAndIndependently) {
  FileSecretStore store(folder_);
  EXPECT_EQ(store.find("svc", "a").status, SecretLookup::Status::NotFound);
  EXPECT_FALSE(std::filesystem::exists(folder_)) << "a lookup must not create the folder";

  Error error;
  ASSERT_TRUE(store.store("svc", "a", "first = \"quoted\"; {x}", &error)) << error.description();
  ASSERT_TRUE(store.store("svc", "b", "second", &error));
  ASSERT_TRUE(store.store("other", "a", "third", &error));
  // Storing the same service and account again replaces the secret, while the two items that
  // differ from it in only one key stay separate.
  ASSERT_TRUE(store.store("svc", "a", "replaced", &error));

  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(store.filePath()), 0600u);

  // A second instance can only know what the first wrote to disk, so these checks prove
  // persistence rather than in-memory state.
  FileSecretStore reopened(folder_);
  EXPECT_EQ(reopened.find("svc", "a").secret, "replaced");
  EXPECT_EQ(reopened.find("svc", "b").secret, "second");
  EXPECT_EQ(reopened.find("other", "a").secret, "third");

  ASSERT_TRUE(reopened.remove("svc", "a", &error));
  ASSERT_TRUE(reopened.remove("svc", "a", &error)) << "removing an absent item succeeds";
  EXPECT_EQ(reopened.find("svc", "a").status, SecretLookup::Status::NotFound);
  EXPECT_EQ(reopened.find("svc", "b").secret, "second");

  // No temporary siblings are left behind by the atomic writes.
  int files = 0;
  // Every entry is counted, hidden ones included, so any temporary copy left by the changes above
  // would push the count past two.
  for (const auto& e : std::filesystem::directory_iterator(folder_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2) << "secrets.json and the lock file only";
}

// A folder others can reach may already have been tampered with: it is refused, not repaired.
TEST_F(FileSecretStoreTest, LoosenedFolderIsRefused) {
  FileSecretStore store(folder_);
  ASSERT_TRUE(store.store("svc", "a", "x", nullptr));
  // After this the same store must fail both writes and lookups, and must report a non-empty error
  // domain.
  chmod(folder_.c_str(), 0755);
  Error error;
  EXPECT_FALSE(store.store("svc", "a", "y", &error));
  EXPECT_FALSE(error.domain.empty());
  EXPECT_EQ(store.find("svc", "a").status, SecretLookup::Status::Failed);
  EXPECT_EQ(modeOf(folder_), 0755u) << "left for the user to look at";
}

// Temporary copies of the file left by a crashed write hold secrets: they go when the store is
// opened and with every change (a sign-out removes items), and nothing else in the folder does.
TEST_F(FileSecretStoreTest, TemporaryFilesLeftByACrashAreRemoved) {
  // Names of the form .~digits~secrets.json are leftovers; a non-digit, an empty number, an extra
  // suffix or an unrelated name must survive.
  const std::vector<std::string> leftovers = {".~1~secrets.json", ".~4294967295~secrets.json"};
  const std::vector<std::string> kept = {".~x1~secrets.json", ".~~secrets.json", ".~1~secrets.json.bak", "notes"};
  auto plant = [&] {
    for (const auto& name : leftovers) std::ofstream(folder_ + "/" + name) << R"({"items":{"svc":{"a":"old"}}})";
    for (const auto& name : kept) std::ofstream(folder_ + "/" + name) << "x";
  };
  auto present = [&](const std::string& name) { return std::filesystem::exists(folder_ + "/" + name); };

  // This first store and its folder stay untouched while the default store opens, which shows that
  // opening cleans only its own folder.
  FileSecretStore store(folder_);
  ASSERT_TRUE(store.store("svc", "a", "x", nullptr));
  plant();
  ::setenv("QUELVIX_SECRET_STORE", "file", 1);
  ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  // With XDG_DATA_HOME pointed into the temporary root, the private folder lands under root_/data;
  // both variables are cleared right after openDefault so later tests do not inherit them.
  ASSERT_EQ(SecretStore::privateFolder(), root_ + "/data/com.quelvix.Quelvix/secrets");
  folder_ = SecretStore::privateFolder();
  std::filesystem::create_directories(folder_);
  // Given 0700, the mode the first test expects of a folder the store creates.
  chmod(folder_.c_str(), 0700);
  plant();
  auto opened = SecretStore::openDefault();
  ::unsetenv("QUELVIX_SECRET_STORE");
  ::unsetenv("XDG_DATA_HOME");
  for (const auto& name : leftovers) EXPECT_FALSE(present(name)) << "at start: " << name;
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;

  folder_ = root_ + "/data/secrets";
  // The first folder still holds its leftovers because openDefault cleaned only the private
  // folder; the remove below must clear them.
  for (const auto& name : leftovers) EXPECT_TRUE(present(name)) << "another folder: " << name;
  ASSERT_TRUE(store.remove("svc", "a", nullptr));
  for (const auto& name : leftovers) EXPECT_FALSE(present(name)) << "at sign-out: " << name;
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
}

TEST_F(FileSecretStoreTest, DamagedFileIsAFailureForReadersAndKeptAsideByWriters) {
  FileSecretStore store(folder_);
  ASSERT_TRUE(store.store("svc", "a", "x", nullptr));
  { std::ofstream(store.filePath(), std::ios::trunc) << "{not json"; }

  // The file now holds text that is not JSON.
  const SecretLookup lookup = store.find("svc", "a");
  EXPECT_EQ(lookup.status, SecretLookup::Status::Failed) << "damage must not read as 'absent'";
  EXPECT_FALSE(lookup.error.domain.empty());

  // The writer sets the damaged content aside as secrets.json.damaged and writes the new item, so
  // it reads back afterwards.
  ASSERT_TRUE(store.store("svc", "b", "y", nullptr));
  EXPECT_TRUE(std::filesystem::exists(store.filePath() + ".damaged"));
  EXPECT_EQ(store.find("svc", "b").secret, "y");
}

// Several processes adding items at once: every item survives because each change is a locked
// read-modify-write of the whole file.
TEST_F(FileSecretStoreTest, ConcurrentProcessesLoseNoItems) {
  constexpr int kProcesses = 4;
  constexpr int kItemsEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child builds its own store and adds 25 distinct accounts. It leaves through _exit so it
    // never returns into the test framework, which would run TearDown in the child and delete the
    // shared folder.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileSecretStore store(folder_);
      for (int i = 0; i < kItemsEach; ++i) {
        if (!store.store("svc", std::to_string(p) + "." + std::to_string(i), "v", nullptr)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // A child exits with 1 as soon as one store fails, so both a crash and a failed write show up
    // here.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileSecretStore store(folder_);
  // All 4 × 25 = 100 items must be found; an unlocked read-modify-write would drop items that
  // another process wrote between its load and its save.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kItemsEach; ++i) {
      EXPECT_EQ(store.find("svc", std::to_string(p) + "." + std::to_string(i)).status,
                SecretLookup::Status::Found)
          << p << "." << i;
    }
  }
}

}  // namespace
}  // namespace qx
