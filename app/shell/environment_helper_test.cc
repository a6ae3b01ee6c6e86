/*
 * Tests EnvironmentHelper against simulated machines. Each is a temporary folder with its own
 * HOME, XDG folders, a fake Dropbox launcher and in-memory server settings injected through
 * Sources. Every Machine sets environment variables in its constructor and restores them in its
 * destructor, so cases run one after another in one process without leaking state. The parsers of
 * outside input are also tested directly as static functions, with damaged and hostile text. Tests
 * that need a second file system mount a tmpfs, which needs mount privileges; one of them skips
 * when the mount fails.
 */
#include "app/shell/environment_helper.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/format/format_test_support.h"
#include "common/util/base64.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the parent folders first, so a file deep in a fresh temporary tree can be written in one
// call.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Standard-alphabet Base64 of the text, used to build host.db files; encodeUrl below gives the
// URL-safe form.
std::string encodeStandard(const std::string& text) {
  return Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string encodeUrl(const std::string& text) {
  return Base64::encodeUrl(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One simulated machine: its own HOME and XDG folders, an installed Dropbox client and the
// named server settings a test chooses.
class Machine {
 public:
  // dir_ is declared before prefs_, so the temporary folder exists when prefs_ is built from it.
  // The executable dropboxd makes isDropboxInstalled true without a real client.
  Machine() : prefs_(dir_.file("config/quelvix/com.quelvix.Quelvix.plist")) {
    home_ = dir_.file("home");
    fs::create_directories(home_ + "/.dropbox-dist");
    writeText(home_ + "/.dropbox-dist/dropboxd", "#!/bin/sh\n");
    ::chmod((home_ + "/.dropbox-dist/dropboxd").c_str(), 0755);
    // Every variable is set through saveAndSet so that the destructor can restore it.
    saveAndSet("HOME", home_);
    saveAndSet("XDG_DATA_HOME", dir_.file("data"));
    saveAndSet("XDG_CACHE_HOME", dir_.file("cache"));
    saveAndSet("XDG_CONFIG_HOME", dir_.file("config"));
    // The runtime folder is created with mode 0700 before it is named in XDG_RUNTIME_DIR; the
    // export test writes there.
    fs::create_directories(dir_.file("runtime"));
    ::chmod(dir_.file("runtime").c_str(), 0700);
    saveAndSet("XDG_RUNTIME_DIR", dir_.file("runtime"));
  }
  ~Machine() {
    // Restores each variable to its value from before the first saveAndSet, or unsets it if it had
    // none.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Each call builds a fresh helper with an empty Dropbox cache. The lambdas capture this and read
  // settings and defaultName when called, so tests may change them after building the helper, and
  // the Machine must outlive it.
  EnvironmentHelper helper() {
    EnvironmentHelper::Sources sources;
    sources.preferences = &prefs_;
    sources.namedSetting = [this](const std::string& name) -> std::optional<std::string> {
      auto it = settings.find(name);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    };
    sources.defaultFolderName = [this] { return defaultName; };
    return EnvironmentHelper(sources);
  }

  // emplace keeps the first saved value, so setting a name twice still restores the value from
  // before the Machine.
  void saveAndSet(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Returns the canonical path, because getDropboxFolderPath returns canonical paths and the tests
  // compare them as text.
  std::string folder(const std::string& relative) {
    const std::string path = home_ + "/" + relative;
    fs::create_directories(path);
    return fs::canonical(path).string();
  }
  void infoJson(const std::string& text) { writeText(home_ + "/.dropbox/info.json", text); }
  void hostDb(const std::string& text) { writeText(home_ + "/.dropbox/host.db", text); }

  const std::string& home() const { return home_; }
  TempDir& dir() { return dir_; }
  Preferences& prefs() { return prefs_; }

  std::map<std::string, std::string> settings;
  std::string defaultName = "Quelvix";

 private:
  TempDir dir_;
  std::string home_;
  Preferences prefs_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---- Finding the Dropbox folder ----

TEST(EnvironmentHelperDropboxFolderTest, SourcesInOrder) {
  // Each case chooses which sources exist; expected names the folder that must win, or is empty
  // when none should.
  struct Case {
    const char* name;
    bool personal, business;            // folders named by info.json
    const char* secureIn;               // "personal", "business", "both" or ""
    const char* hostDb;                 // "std", "url", "padless", "damaged" or ""
    bool dropboxInHome;
    const char* expected;               // "personal", "business", "hostdb", "home" or ""
  } cases[] = {
      {"only personal", true, false, "", "", false, "personal"},
      {"only business", false, true, "", "", false, "business"},
      {"both, secure in business", true, true, "business", "", false, "business"},
      {"both, secure in both", true, true, "both", "", false, "business"},
      {"both, secure in personal", true, true, "personal", "", false, "personal"},
      {"both, secure in neither -> host.db", true, true, "", "std", false, "hostdb"},
      {"host.db standard alphabet", false, false, "", "std", false, "hostdb"},
      {"host.db web-safe alphabet", false, false, "", "url", false, "hostdb"},
      {"host.db without padding", false, false, "", "padless", false, "hostdb"},
      {"damaged host.db -> ~/Dropbox", false, false, "", "damaged", true, "home"},
      {"nothing but ~/Dropbox", false, false, "", "", true, "home"},
      {"nothing at all", false, false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Machine per case keeps files from one case out of the next.
    Machine m;
    const std::string personal = m.folder("Dropbox (Personal)");
    // The quote, ampersand and $( ) in this name must come back unchanged from info.json.
    const std::string business = m.folder("Dropbox (O'Neil Ltd) & $(touch x)");
    // Characters of both alphabets appear in the encoding of this name.
    const std::string fromHostDb = m.folder("Hosted>>>??~~~ Dropbox");
    // The secure folder name is the Machine's default, "Quelvix", so these folders decide between
    // the two accounts.
    if (std::string(c.secureIn) == "personal" || std::string(c.secureIn) == "both")
      fs::create_directories(personal + "/Quelvix");
    if (std::string(c.secureIn) == "business" || std::string(c.secureIn) == "both")
      fs::create_directories(business + "/Quelvix");
    nlohmann::json info = nlohmann::json::object();
    if (c.personal) info["personal"] = {{"path", personal}, {"host", 1}};
    if (c.business) info["business"] = {{"path", business}};
    // info.json is written only when an account is named, so the other cases run with the file
    // missing.
    if (c.personal || c.business) m.infoJson(info.dump());
    const std::string kind = c.hostDb;
    std::string encoded = kind == "url" ? encodeUrl(fromHostDb) : encodeStandard(fromHostDb);
    // Padding is stripped for the padless case, and the text is replaced outright for the damaged
    // one.
    if (kind == "padless") while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    if (kind == "damaged") encoded = "not base64 at all!";
    // The first line is arbitrary, because parseHostDb reads only the second.
    if (!kind.empty()) m.hostDb("6b2d7e0e1f\n" + encoded + "\n");
    const std::string inHome = m.home() + "/Dropbox";
    if (c.dropboxInHome) fs::create_directories(inHome);

    auto helper = m.helper();
    const std::string expected = c.expected;
    // The expectations are canonical paths; ~/Dropbox is canonicalised here because it was made
    // without folder().
    const std::optional<std::string> want =
        expected == "personal"  ? std::optional(personal)
        : expected == "business" ? std::optional(business)
        : expected == "hostdb"   ? std::optional(fromHostDb)
        : expected == "home"     ? std::optional(fs::canonical(inHome).string())
                                 : std::nullopt;
    EXPECT_EQ(helper.getDropboxFolderPath(), want);
  }
}

// The old account's folder is never created, so canonicalising it fails and the ~/Dropbox
// candidate wins.
TEST(EnvironmentHelperDropboxFolderTest, AFolderGoneFromInfoJsonGivesWayToTheNextSource) {
  Machine m;
  m.infoJson(nlohmann::json{{"personal", {{"path", m.home() + "/old account"}}}}.dump());
  const std::string home = m.folder("Dropbox");
  EXPECT_EQ(m.helper().getDropboxFolderPath(), home);
}

// With no launcher and a PATH that finds nothing, an existing ~/Dropbox is still not reported.
TEST(EnvironmentHelperDropboxFolderTest, NotInstalledFindsNothing) {
  Machine m;
  fs::remove_all(m.home() + "/.dropbox-dist");
  m.saveAndSet("PATH", "/nonexistent");
  m.folder("Dropbox");
  EXPECT_EQ(m.helper().getDropboxFolderPath(), std::nullopt);
}

// The first helper stores the choice; a second one, with an empty cache, must read it back from
// the preferences.
TEST(EnvironmentHelperDropboxFolderTest, StoredFolderIsUsedUntilItIsNoLongerAPlainFolder) {
  Machine m;
  const std::string chosen = m.folder("Elsewhere/Dropbox");
  const std::string link = m.home() + "/Linked";
  fs::create_directory_symlink(chosen, link);
  {
    auto helper = m.helper();
    helper.setDropboxFolderPath(chosen);
    EXPECT_EQ(m.prefs().getString("dropbox_home_folder"), chosen);
  }
  EXPECT_EQ(m.helper().getDropboxFolderPath(), chosen);

  // A symbolic link is forgotten, and the search goes on without it.
  m.prefs().setString("dropbox_home_folder", link);
  // The link's target is a real folder, but lstat sees the link, so the stored value is erased.
  // With no other source present, nothing is found.
  EXPECT_EQ(m.helper().getDropboxFolderPath(), std::nullopt);
  EXPECT_EQ(m.prefs().getString("dropbox_home_folder"), std::nullopt);

  // Only a real folder is accepted; links, relative paths, missing paths and regular files are all
  // rejected.
  EXPECT_FALSE(EnvironmentHelper::verifyDropboxFolderPath(link));
  EXPECT_FALSE(EnvironmentHelper::verifyDropboxFolderPath("relative/path"));
  EXPECT_FALSE(EnvironmentHelper::verifyDropboxFolderPath(m.home() + "/missing"));
  writeText(m.home() + "/file", "x");
  EXPECT_FALSE(EnvironmentHelper::verifyDropboxFolderPath(m.home() + "/file"));
  EXPECT_TRUE(EnvironmentHelper::verifyDropboxFolderPath(chosen));
}

// Each text must fail to name a folder. The cases are bad JSON, wrong types, relative or empty
// paths, too few lines, non-Base64 text, and decoded bytes that are relative, hold a NUL or are
// not UTF-8.
TEST(EnvironmentHelperDropboxFolderTest, DamagedFilesGiveNothing) {
  for (const char* text : {"", "{", "[]", "{\"personal\": 3}", "{\"personal\": {\"path\": 7}}",
                           "{\"personal\": {\"path\": \"relative\"}}",
                           "{\"personal\": {\"path\": \"\"}}"}) {
    const auto folders = EnvironmentHelper::parseInfoJson(text);
    EXPECT_FALSE(folders.personal) << text;
    EXPECT_FALSE(folders.business) << text;
  }
  for (const char* text : {"", "one line only", "x\n", "x\n\n", "x\n!!!!\n",
                           "x\ncmVsYXRpdmU=\n" /* "relative" */, "x\nL2EA\n" /* "/a\0" */,
                           "x\nL/8=\n" /* "/\xff" */}) {
    EXPECT_EQ(EnvironmentHelper::parseHostDb(text), std::nullopt) << text;
  }
  // CRLF line ends are accepted because the carriage return is trimmed before decoding.
  EXPECT_EQ(EnvironmentHelper::parseHostDb("x\r\nL2hvbWUvRHJvcGJveA==\r\n"), "/home/Dropbox");
}

// ---- The secure folder ----

TEST(EnvironmentHelperSecureFolderTest, NameSourcesAndSanitising) {
  // Each case gives the two named settings and the fallback; expected is the first usable name,
  // taken in that order.
  struct Case {
    std::optional<std::string> cloudAccount;
    std::optional<std::string> secureFolderNames;
    std::string fallback;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"secure_folders":[{"path":"/Team Secure"}]})", R"({"dropbox":"Other"})", "Quelvix", "Team Secure"},
      {R"({"secure_folders":[{"path":"Team"}]})", std::nullopt, "Quelvix", "Team"},
      {R"({"secure_folders":[{"path":"/"}]})", R"({"dropbox":"/Other"})", "Quelvix", "Other"},
      {R"({"secure_folders":[{"path":""}]})", std::nullopt, "Quelvix", "Quelvix"},
      {R"({"secure_folders":[{"path":"/a/b"}]})", std::nullopt, "Quelvix", "Quelvix"},
      {R"({"secure_folders":[{"path":"//x"}]})", std::nullopt, "Quelvix", "Quelvix"},
      {R"({"secure_folders":[{"path":".."}]})", R"({"dropbox":"."})", "Quelvix", "Quelvix"},
      {R"({"secure_folders":[{"path":"/.."}]})", std::nullopt, "QuelvixStaging", "QuelvixStaging"},
      {R"({"secure_folders":[]})", R"({"dropbox":7})", "Quelvix", "Quelvix"},
      {"not json", "not json", "Quelvix", "Quelvix"},
      {std::nullopt, std::nullopt, "..", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.cloudAccount) m.settings["cloud_account"] = *c.cloudAccount;
    if (c.secureFolderNames) m.settings["secure_folder_names"] = *c.secureFolderNames;
    m.defaultName = c.fallback;
    EXPECT_EQ(m.helper().getSecureFolderName(), c.expected)
        << c.cloudAccount.value_or("-") << " / " << c.secureFolderNames.value_or("-");
  }
  // An embedded NUL makes any name unusable.
  EXPECT_EQ(EnvironmentHelper::sanitizeSecureFolderName(std::string("a\0b", 3)), std::nullopt);
}

TEST(EnvironmentHelperSecureFolderTest, WhatLiesInsideTheSecureFolder) {
  Machine m;
  const std::string dropbox = m.folder("Dropbox");
  auto helper = m.helper();
  // The default name is "Quelvix", so this is the secure folder.
  const std::string secure = dropbox + "/Quelvix";
  ASSERT_EQ(helper.getSecureFolderPath(), secure);
  // Inside means strictly below the secure folder after normalising. Dot segments are resolved, a
  // trailing slash is ignored, and the folder itself is outside.
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {secure + "/a.txt", true},
      {secure + "/x/y/z.txt", true},
      {secure + "/x/./y/../z.txt", true},
      {secure + "/sub/", true},
      {secure, false},
      {secure + "/", false},
      {dropbox + "/QuelvixOther/a.txt", false},
      {dropbox + "/a.txt", false},
      // Storage is case-sensitive: this is another folder.
      {dropbox + "/quelvix/x/a.txt", false},
      {"Dropbox/Quelvix/a.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.isFileInSecureFolder(c.path), c.inside) << c.path;

  // Only the last extension counts, in any letter case.
  EXPECT_TRUE(EnvironmentHelper::isFileEncrypted("/a/b.QUELVIX"));
  EXPECT_TRUE(EnvironmentHelper::isFileEncrypted("/a/b.txt.quelvix"));
  EXPECT_FALSE(EnvironmentHelper::isFileEncrypted("/a/b.quelvix.txt"));
  EXPECT_FALSE(EnvironmentHelper::isFileEncrypted("/a/quelvix"));
}

TEST(EnvironmentHelperSecureFolderTest, OnlyALeadingStorageRootBecomesTheSecureFolder) {
  Machine m;
  const std::string dropbox = m.folder("Dropbox");
  auto helper = m.helper();
  // The storage root must be found here, because the mapping below is checked against it.
  const auto root = helper.getPathForApplicationSupportDirectory();
  ASSERT_TRUE(root.ok()) << root.message;
  const std::string secure = dropbox + "/Quelvix";
  EXPECT_EQ(helper.getDropboxPathForEncryptedFile(*root.path + "/a.txt.quelvix"), secure + "/a.txt.quelvix");
  EXPECT_EQ(helper.getDropboxPathForEncryptedFile(*root.path), secure);
  // The root's text again further down is a name of the user's, kept as it is.
  const std::string nested = *root.path + "/copy" + *root.path + "/b.quelvix";
  EXPECT_EQ(helper.getDropboxPathForEncryptedFile(nested),
            secure + "/copy" + *root.path + "/b.quelvix");
  // A sibling whose name merely starts with the root's text is not under the root, so it is left
  // unchanged.
  EXPECT_EQ(helper.getDropboxPathForEncryptedFile(*root.path + "Other/c.quelvix"),
            *root.path + "Other/c.quelvix");
  EXPECT_EQ(helper.getDropboxPathForEncryptedFile("/elsewhere/d.quelvix"), "/elsewhere/d.quelvix");
}

// settings is changed after the helper is built. The lambda reads it on every call, so each
// expectation sees the new record.
TEST(EnvironmentHelperSecureFolderTest, DropboxUsernameOnlyForADropboxAccount) {
  Machine m;
  auto helper = m.helper();
  EXPECT_EQ(helper.getDropboxUsername(), std::nullopt);
  m.settings["cloud_account"] = R"({"type":"dropbox","username":"ann@example.com"})";
  EXPECT_EQ(helper.getDropboxUsername(), "ann@example.com");
  m.settings["cloud_account"] = R"({"type":"box","username":"ann@example.com"})";
  EXPECT_EQ(helper.getDropboxUsername(), std::nullopt);
  m.settings["cloud_account"] = R"({"type":"dropbox","username":5})";
  EXPECT_EQ(helper.getDropboxUsername(), std::nullopt);
}

// ---- Folders of the application ----

TEST(EnvironmentHelperFoldersTest, CachesUnderTheApplicationCacheFolder) {
  // The expected paths put both caches in the bundle's folder under XDG_CACHE_HOME.
  Machine m;
  auto helper = m.helper();
  EXPECT_EQ(helper.getPathForLocalFileCache(),
            m.dir().file("cache") + "/com.quelvix.Quelvix/Quelvix Temporary Files");
  EXPECT_EQ(helper.getPathForSyncBackFolder(), m.dir().file("cache") + "/com.quelvix.Quelvix/Quelvix SyncBack");
}

// A tmpfs mounted by the test: another file system than the Dropbox folder's.
class OtherFileSystem {
 public:
  // Mounting needs privileges. mounted() reports whether it worked, and the destructor detaches
  // only a mount it made.
  explicit OtherFileSystem(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~OtherFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Four cases: both places under one temporary tree, the data home on its own file system, the
// Dropbox folder on its own, and no Dropbox client.
TEST(EnvironmentHelperFoldersTest, StorageRootStaysOnTheDropboxFoldersFileSystem) {
  {
    Machine m;
    const std::string dropbox = m.folder("Dropbox");
    const auto root = m.helper().getPathForApplicationSupportDirectory();
    ASSERT_TRUE(root.ok()) << root.message;
    // Everything is on one file system, so the data-home candidate wins: data/Quelvix followed by
    // the secure folder name.
    EXPECT_EQ(*root.path, m.dir().file("data") + "/Quelvix/Quelvix");
  }
  {
    Machine m;
    OtherFileSystem data(m.dir().file("data"));
    if (!data.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string dropbox = m.folder("Dropbox");
    const auto root = m.helper().getPathForApplicationSupportDirectory();
    ASSERT_TRUE(root.ok()) << root.message;
    // The data home is now another device, so the folder beside the Dropbox folder, under HOME's
    // .quelvix-storage, is chosen.
    EXPECT_EQ(*root.path, m.home() + "/.quelvix-storage/Quelvix");
  }
  {
    // The Dropbox folder is a file system of its own: neither place shares it.
    Machine m;
    const std::string dropbox = m.folder("Dropbox");
    OtherFileSystem own(dropbox);
    ASSERT_TRUE(own.mounted());
    // Neither candidate shares the Dropbox folder's device, so no root is given and the message
    // says why.
    const auto root = m.helper().getPathForApplicationSupportDirectory();
    EXPECT_FALSE(root.ok());
    EXPECT_NE(root.message.find("same file system"), std::string::npos) << root.message;
  }
  {
    Machine m;
    m.saveAndSet("PATH", "/nonexistent");
    fs::remove_all(m.home() + "/.dropbox-dist");
    // There is no client, so no Dropbox folder is found and the message is not empty.
    const auto root = m.helper().getPathForApplicationSupportDirectory();
    EXPECT_FALSE(root.ok());
    EXPECT_FALSE(root.message.empty());
  }
}

// ---- Exported preferences ----

TEST(EnvironmentHelperExportTest, ExportedCopyIsPrivateAndCompleteAndWithdrawn) {
  // Checks the exported copy's mode and content, that it was renamed into place, that the stored
  // preferences were flushed, and that unloading removes it.
  Machine m;
  auto helper = m.helper();
  m.prefs().setString("secure_folder_path", "/home/ann/Dropbox/Quelvix");
  testing::LogCapture log;
  ASSERT_TRUE(helper.loadExportedQuelvixPreferences());
  const std::string exported = m.dir().file("runtime") + "/quelvix/com.quelvix.Quelvix.plist";
  struct stat st{};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Preferences copy(exported);
  copy.reload();
  EXPECT_EQ(copy.getString("secure_folder_path"), "/home/ann/Dropbox/Quelvix");
  EXPECT_TRUE(log.contains("Preferences were loaded (synced 1)"));
  // Written under a temporary name and renamed: nothing else is left in the folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(m.dir().file("runtime") + "/quelvix")) {
    (void)e;
    ++entries;
  }
  // A single entry means the write left no temporary file behind.
  EXPECT_EQ(entries, 1u);
  // The stored preferences were flushed as well.
  Preferences stored(m.prefs().path());
  stored.reload();
  EXPECT_EQ(stored.getString("secure_folder_path"), "/home/ann/Dropbox/Quelvix");

  helper.unloadExportedQuelvixPreferences();
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_TRUE(log.contains("Preferences were unloaded"));
}

// ---- Machine name and resources ----

TEST(EnvironmentHelperMachineTest, MachineNameFromPrettyHostName) {
  // Each case runs machine-info text and a host name through both parsers. The expectations cover
  // quoting, escapes, and the fallbacks when the pretty name is unusable.
  struct Case {
    std::string machineInfo;
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ann\xE2\x80\x99s Laptop\"\n", "ann-host", "Anns-Laptop"},
      {"PRETTY_HOSTNAME='Bob''s box'\n", "h", "Bobs-box"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=Plain\\ Name\n", "h", "Plain-Name"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$x\"\n", "h", "say-\"hi\"-$x"},
      {"PRETTY_HOSTNAME=\"unterminated\n", "ann-host", "ann-host"},
      {"PRETTY_HOSTNAME=\n", "ann-host", "ann-host"},
      {"", "my host", "my-host"},
      {"", std::nullopt, "Linux"},
      {"", std::string(), "Linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvironmentHelper::machineNameFrom(EnvironmentHelper::parseMachineInfo(c.machineInfo), c.host),
              c.expected)
        << c.machineInfo;
  }
  // The real machine's name is never empty, because "Linux" is the last fallback.
  EXPECT_FALSE(EnvironmentHelper::machineName().empty());
}

// The previous QUELVIX_RESOURCES is saved and restored, because this test changes the process
// environment directly rather than through a Machine.
TEST(EnvironmentHelperMachineTest, ResourcesFromTheEnvironmentThenTheSourceTree) {
  const char* old = std::getenv("QUELVIX_RESOURCES");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUELVIX_RESOURCES", "/opt/qx/resources", 1);
  EXPECT_EQ(EnvironmentHelper::resourcePath("QuelvixAppLauncher"), "/opt/qx/resources/QuelvixAppLauncher");
  ::unsetenv("QUELVIX_RESOURCES");
  // With the variable unset, the file must exist at the installed or the source-tree location.
  EXPECT_TRUE(fs::exists(EnvironmentHelper::resourcePath("QuelvixAppLauncher")));
  if (saved) ::setenv("QUELVIX_RESOURCES", saved->c_str(), 1);
}

}  // namespace
}  // namespace qx
