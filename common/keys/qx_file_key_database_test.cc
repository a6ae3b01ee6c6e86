/*
 * Tests the per-user key cache end to end: known-answer checks of its static key derivation and
 * value encryption, then database behaviour through a fixture that either signs in
 * (initCacheForUser) or starts up (loadCacheForUser) against a temporary cache home and a fake
 * keeper. Helpers read the files directly, through raw bytes, file modes and a separate SQLite
 * connection, so each test checks what another program would find on disk, not only what the class
 * returns. A log sink captures messages so that failure paths which still return true can be told
 * apart. Each test gets its own home and keeper, so tests share no state except the default cache,
 * which its test resets at both ends.
 */
#include "common/keys/qx_file_key_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/temp_cache_home.h"
#include "common/util/base64.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Parses two hex digits at a time, so "0a1b" gives bytes 0x0a and 0x1b; a trailing odd digit is
// dropped, and a non-hex pair makes std::stoi throw.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A missing file yields an empty string rather than an error, which lets rawCacheBytes append
// absent -wal or -shm files.
std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every byte the cache left on disk: the database and its WAL and shared-memory files.
std::string rawCacheBytes(const std::string& path) {
  // Concatenates the three files so that a search for plaintext covers data not yet checkpointed
  // into the main file.
  return readRaw(path) + readRaw(path + "-wal") + readRaw(path + "-shm");
}

// Masks to the permission bits with 07777 and returns 0 when stat fails, so a missing path never
// matches an expected mode such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Direct access to the file, as another program would see it.
class RawDb {
 public:
  // Opens read-write and creates the file if it is absent; the result is not checked, so a failed
  // open shows up later as false from exec or as no rows.
  explicit RawDb(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
  ~RawDb() { sqlite3_close_v2(db_); }
  // sqlite3_exec runs every statement in the string, so one call can create tables and insert
  // rows, as the damaged-file cases do.
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Returns every result row with each column as text; NULL becomes an empty string, which is why
  // the schema check expects "" for the autoindex entries whose sql is NULL. A statement that
  // fails to prepare yields no rows.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = sqlite3_column_text(stmt, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Replaces the process-wide log sink for its lifetime and records each message; the destructor
// installs an empty sink, so only one capture may be alive at a time. The lock lets messages
// arrive from any thread while contains reads them.
class LogCapture {
 public:
  LogCapture() {
    Log::setSink([this](Log::Level, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { Log::setSink({}); }
  // Matches whole messages exactly, not substrings, so the expected text must include its full
  // punctuation.
  bool contains(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The same hex as the first known-answer case below, which derives it from "password", the
// fixture's default sign-in password; stored rows and the keeper's key are compared against it.
const Bytes kPasswordKey = fromHex("fd9822e2c514080f170c9c9827fc71dffb510bc3d981c309c3eb589d716960ee");

// ---- class operations: known answers from an independent PBKDF2 and AES ----

TEST(FileKeyCacheCrypto, CacheKeyComesFromTheWholeUtf8Password) {
  struct Case {
    const char* password;
    const char* hex;
  } cases[] = {
      {"password", "fd9822e2c514080f170c9c9827fc71dffb510bc3d981c309c3eb589d716960ee"},
      {"\xc3\xa9", "aa33a2121533b11b66f1235beb6cafb54db3c59fb3511f90a6a698a55a89d43a"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "036f6cf10ed8b372eb24052f3e4ad6ac8555cded1e64c8a60e495f43a2e34d87"},
      {"", "a352cdf92312599de774874ad9f3fcc5adc591b87c1f6d44c47a8d8ef0feec5d"},
  };
  // Each case pins the exact key derived from the password's UTF-8 bytes, including the empty
  // password and multi-byte characters.
  for (const auto& c : cases) {
    EXPECT_EQ(QXFileKeyDatabase::generateEncryptionKeyFromPassword(c.password), fromHex(c.hex)) << c.password;
  }
  // One two-byte character must not collapse to its first byte (one UTF-16 unit's worth).
  EXPECT_NE(QXFileKeyDatabase::generateEncryptionKeyFromPassword("\xc3\xa9"),
            QXFileKeyDatabase::generateEncryptionKeyFromPassword("\xc3"));
}

// Each plaintext must encrypt to exactly the listed base64url text and decrypt back, so encryption
// is deterministic for a given key, which later tests rely on to compare stored rows.
TEST(FileKeyCacheCrypto, ValuesEncryptAsAes256CbcZeroIvInBase64Url) {
  struct Case {
    const char* plain;
    const char* cipher;
  } cases[] = {
      {R"({"type":"AES256HMAC","key":"k"})", "XkafOJZ2kfyd5CDPLCcWr6Ois5YaY_pIXecmkm_Rzig"},
      {"", "TMAfduLy_46Ifi_9Gm1pLg"},
      {"0123456789abcdef", "nlNpU-ARCkhawxOKvRn7y31HkFhWki4F_AdF-lURZkA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QXFileKeyDatabase::encrypt(c.plain, kPasswordKey), c.cipher) << c.plain;
    EXPECT_EQ(QXFileKeyDatabase::decrypt(c.cipher, kPasswordKey), c.plain) << c.cipher;
  }
  // Every bad input below must decrypt to nothing under this key: the valid ciphertext under the
  // wrong key, a truncated one, one in the standard rather than the URL alphabet, the empty
  // string, and text that is not base64.
  const Bytes otherKey = *QXFileKeyDatabase::generateEncryptionKeyFromPassword("other");
  for (const char* bad : {"XkafOJZ2kfyd5CDPLCcWr6Ois5YaY_pIXecmkm_Rzig" /* wrong key below */, "XkafOJZ2kfyd5CDP",
                          "XkafOJZ2kfyd5CDPLCcWr6Ois5YaY/pIXecmkm+Rzig", "", "not base64!"}) {
    EXPECT_FALSE(QXFileKeyDatabase::decrypt(bad, otherKey)) << bad;
  }
  // A 16-byte key makes encrypt return nothing rather than throw.
  EXPECT_FALSE(QXFileKeyDatabase::encrypt("x", Bytes(16, 1))) << "only 32-byte keys";
}

// ---- the database ----

class FileKeyDatabaseTest : public ::testing::Test {
 protected:
  // Creates a new file for the fixed user and hands the derived key to the fake keeper; the EXPECT
  // records a failure without stopping the test.
  std::unique_ptr<QXFileKeyDatabase> signIn(const std::string& password = "password") {
    auto db = std::make_unique<QXFileKeyDatabase>();
    EXPECT_TRUE(db->initCacheForUser("user@example.com", password, &delegate_));
    return db;
  }
  // Opens whatever file is already at the path, using the key the keeper already holds; no
  // password is involved.
  std::unique_ptr<QXFileKeyDatabase> startUp() {
    auto db = std::make_unique<QXFileKeyDatabase>();
    EXPECT_TRUE(db->loadCacheForUser("user@example.com", &delegate_));
    return db;
  }

  // Gives each test its own cache folder and database path, so tests never see each other's files.
  TempCacheHome home_;
  FakeKeyCacheDelegate delegate_;
};

// Sign-in must place the file at the shared per-home path (the same for any user name), with
// owner-only modes on file and folder, the fixed schema, one version row, WAL journaling and no
// rows.
TEST_F(FileKeyDatabaseTest, SignInCreatesAnEmptyPrivateDatabaseWithTheSchema) {
  auto db = signIn();
  EXPECT_EQ(db->cachePath(), home_.databasePath());
  EXPECT_EQ(QXFileKeyDatabase::cacheLocationForUser("anyone"), home_.databasePath());
  EXPECT_TRUE(db->cacheExists());
  EXPECT_EQ(modeOf(home_.databasePath()), 0600u);
  EXPECT_EQ(modeOf(home_.cacheFolder()), 0700u);
  EXPECT_EQ(delegate_.key(), kPasswordKey) << "the derived key goes to the keeper, not the file";
  EXPECT_EQ(delegate_.lastUsername(), "user@example.com");

  RawDb raw(home_.databasePath());
  EXPECT_EQ(raw.rows("SELECT name, sql FROM sqlite_master ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"key_table", "CREATE TABLE key_table (fingerprint TEXT NOT NULL PRIMARY KEY, timestamp TEXT NOT NULL, "
                              "encryption_key TEXT NOT NULL)"},
                {"metadata", "CREATE TABLE metadata (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL)"},
                {"sqlite_autoindex_key_table_1", ""},
                {"sqlite_autoindex_metadata_1", ""},
            }));
  EXPECT_EQ(raw.rows("SELECT key, value FROM metadata"), (std::vector<std::vector<std::string>>{{"db_version", "1"}}));
  // WAL mode is what produces the -wal and -shm files that the other tests read and remove.
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  EXPECT_TRUE(db->getAllCachedFingerprints().empty());
}

// A cache folder others can reach is not written to: sign-in fails and start-up keeps the cache
// closed (keys then come from the server), with nothing left in the folder.
TEST_F(FileKeyDatabaseTest, CacheFolderOthersCanReachIsNotUsed) {
  // The folder is created privately first and then opened to others, so the class meets an
  // existing folder with a wrong mode rather than creating one.
  ASSERT_TRUE(Paths::ensurePrivateDirectory(home_.cacheFolder()));
  ASSERT_EQ(::chmod(home_.cacheFolder().c_str(), 0755), 0);
  QXFileKeyDatabase db;
  EXPECT_FALSE(db.initCacheForUser("user@example.com", "password", &delegate_));
  // Start-up still returns true, but the cache stays closed, so the add and get below quietly
  // store and find nothing.
  EXPECT_TRUE(db.loadCacheForUser("user@example.com", &delegate_));
  db.addFileKey("descriptor", "fp");
  EXPECT_FALSE(db.getFileKeyForFingerprint("fp"));
  EXPECT_TRUE(std::filesystem::is_empty(home_.cacheFolder()));
  EXPECT_EQ(modeOf(home_.cacheFolder()), 0755u);
}

TEST_F(FileKeyDatabaseTest, StoresReplacesRemovesAndClearsRows) {
  auto db = signIn();
  EXPECT_TRUE(db->addFileKey(R"({"k":"a1"})", "fpA"));
  EXPECT_TRUE(db->addFileKey(R"({"k":"b"})", "fpB"));
  // A second add for fpA replaces its row instead of adding one, as the fingerprint set below
  // confirms.
  EXPECT_TRUE(db->addFileKey(R"({"k":"a2"})", "fpA"));
  EXPECT_EQ(db->getFileKeyForFingerprint("fpA"), R"({"k":"a2"})");
  EXPECT_EQ(db->getFileKeyForFingerprint("fpB"), R"({"k":"b"})");
  EXPECT_FALSE(db->getFileKeyForFingerprint("fpC"));
  EXPECT_EQ(db->getAllCachedFingerprints(), (std::set<std::string>{"fpA", "fpB"}));

  RawDb raw(home_.databasePath());
  auto rows = raw.rows("SELECT fingerprint, timestamp, encryption_key FROM key_table WHERE fingerprint = 'fpA'");
  ASSERT_EQ(rows.size(), 1u);
  // The timestamp is stored as text in UTC, to the second, with a +0000 offset.
  EXPECT_TRUE(std::regex_match(rows[0][1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000)"))) << rows[0][1];
  // The column equals the encryption of the latest descriptor under the keeper's key, a comparison
  // only deterministic encryption allows.
  EXPECT_EQ(rows[0][2], QXFileKeyDatabase::encrypt(R"({"k":"a2"})", kPasswordKey));

  EXPECT_TRUE(db->removeFileKeyForFingerPrint("fpA"));
  EXPECT_FALSE(db->getFileKeyForFingerprint("fpA"));
  EXPECT_TRUE(db->clearCache());
  EXPECT_TRUE(db->getAllCachedFingerprints().empty());
  EXPECT_FALSE(db->getFileKeyForFingerprint("fpB"));
}

// Lookups reuse idle connections: each must still read the current file and its latest rows,
// and none may keep a read transaction open between lookups.
TEST_F(FileKeyDatabaseTest, ReusedLookupConnectionsReadTheLatestRowsOfTheCurrentFile) {
  auto db = signIn();
  db->addFileKey("a", "fpA");
  ASSERT_EQ(db->getFileKeyForFingerprint("fpA"), "a");
  db->addFileKey("b", "fpB");
  EXPECT_EQ(db->getFileKeyForFingerprint("fpB"), "b");
  {
    // A second connection deletes a row while the instance's connections stay open; a TRUNCATE
    // checkpoint reports 0 in its first column only when no reader blocked it, so a nonzero value
    // means a lookup left a read transaction open.
    RawDb other(home_.databasePath());  // another process removes a row
    ASSERT_TRUE(other.exec("DELETE FROM key_table WHERE fingerprint = 'fpA'"));
    EXPECT_EQ(other.rows("PRAGMA wal_checkpoint(TRUNCATE)").at(0).at(0), "0") << "a lookup holds a read transaction";
  }
  // The lookup must see the other connection's deletion, not an older snapshot.
  EXPECT_FALSE(db->getFileKeyForFingerprint("fpA"));

  // The same instance signed in again: a new file at the same path.
  ASSERT_TRUE(db->initCacheForUser("user@example.com", "password", &delegate_));
  // Signing in again replaced the file, so fpB from the old file must be gone even though lookup
  // connections had been idle on it.
  EXPECT_FALSE(db->getFileKeyForFingerprint("fpB"));
  db->addFileKey("c", "fpC");
  EXPECT_EQ(db->getFileKeyForFingerprint("fpC"), "c");
}

TEST_F(FileKeyDatabaseTest, FileHoldsNoReadableKeyMaterial) {
  auto db = signIn();
  const std::string secret = "U2KhicW2JathBUfcgV7hcWQmnSCmSGBqVlD8Gfy0VW";
  const std::string descriptor = R"({"type":"AES256HMAC","key":")" + secret + R"(","hmac":"aG1hYw"})";
  // Fifty rows plus one removal spread data over the WAL and the main file, so plaintext left
  // anywhere in them would be found.
  for (int i = 0; i < 50; ++i) db->addFileKey(descriptor, "fp" + std::to_string(i));
  db->removeFileKeyForFingerPrint("fp0");
  ASSERT_EQ(db->getFileKeyForFingerprint("fp1"), descriptor);

  // Checks the bytes twice, while open and after closeCache; list elements are evaluated in order,
  // so the lambda closes the cache only after the first read.
  for (const auto& raw : {rawCacheBytes(home_.databasePath()), [&] { db->closeCache(); return rawCacheBytes(home_.databasePath()); }()}) {
    ASSERT_FALSE(raw.empty());
    // Neither the secret, the whole descriptor, its type name, nor the keeper's key in raw or
    // either base64 form may appear.
    for (const std::string& needle : {secret, descriptor, std::string("AES256HMAC"), toString(kPasswordKey),
                                      Base64::encodeUrl(kPasswordKey), Base64::encode(kPasswordKey)}) {
      EXPECT_EQ(raw.find(needle), std::string::npos) << "found " << needle;
    }
  }
}

TEST_F(FileKeyDatabaseTest, DelegateDecidesWhatMayBeReadAndStored) {
  auto db = signIn();
  LogCapture log;
  db->addFileKey("d1", "fp1");

  // With reading refused the keeper returns no key, so the value cannot be read, while
  // fingerprints, which need no key, are still listed.
  delegate_.setReadingAllowed(false);
  EXPECT_FALSE(db->getFileKeyForFingerprint("fp1"));
  EXPECT_EQ(db->getAllCachedFingerprints(), std::set<std::string>{"fp1"}) << "fingerprints need no key";
  delegate_.setReadingAllowed(true);

  delegate_.setShouldCache(false);
  // addFileKey reports true even when the keeper forbids caching; the fingerprint set checked
  // below shows fp2 was not stored.
  EXPECT_TRUE(db->addFileKey("d2", "fp2"));
  delegate_.setShouldCache(true);

  const auto key = delegate_.key();
  delegate_.setKey(std::nullopt);
  // With no key stored, the add still reports true and only logs the error; nothing is written.
  EXPECT_TRUE(db->addFileKey("d3", "fp3"));
  EXPECT_TRUE(log.contains("Error: key could not be cached because cache encryption key was unavailable."));
  EXPECT_EQ(db->getAllCachedFingerprints(), std::set<std::string>{"fp1"});

  // A row written under another key reads as missing, so the server is asked again.
  delegate_.setKey(QXFileKeyDatabase::generateEncryptionKeyFromPassword("another password"));
  // Decryption under a different key fails, and the class reports that as a missing row rather
  // than an error.
  EXPECT_FALSE(db->getFileKeyForFingerprint("fp1"));
  delegate_.setKey(key);
  EXPECT_EQ(db->getFileKeyForFingerprint("fp1"), "d1");
}

TEST_F(FileKeyDatabaseTest, PasswordTestAndSignOutPaths) {
  auto db = signIn("\xc3\xa9t\xc3\xa9");
  // Only the exact password matches; a prefix, or the lone lead byte of its first character, must
  // not.
  EXPECT_TRUE(db->testPassword("\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(db->testPassword("\xc3\xa9t"));
  EXPECT_FALSE(db->testPassword("\xc3"));
  db->addFileKey("d1", "fp1");

  // Sign-out keeping data: rows survive into the next start-up; the closed instance stores nothing.
  LogCapture log;
  // After closeCache, addFileKey still returns true but logs its failure, and clearCache returns
  // false.
  EXPECT_TRUE(db->closeCache());
  EXPECT_TRUE(db->addFileKey("d2", "fp2"));
  EXPECT_TRUE(log.contains("addFileKey: Cache failed to store new key to sqlite db."));
  EXPECT_FALSE(db->clearCache());
  // A fresh instance started up from the same file, with the keeper still holding the key, reads
  // the row written before the close but not the one attempted after it.
  db = startUp();
  EXPECT_EQ(db->getFileKeyForFingerprint("fp1"), "d1");
  EXPECT_FALSE(db->getFileKeyForFingerprint("fp2"));

  // A new sign-in, even as the same user, starts empty.
  db = signIn("\xc3\xa9t\xc3\xa9");
  EXPECT_TRUE(db->getAllCachedFingerprints().empty());
  db->addFileKey("d3", "fp3");

  // Sign-out clearing data: file gone, key forgotten, the right password no longer matches.
  const int setsBefore = delegate_.setCalls();
  // deleteCache calls the keeper's setter exactly once, leaving no key, and removes the database
  // together with its WAL and shared-memory files.
  EXPECT_TRUE(db->deleteCache());
  EXPECT_EQ(delegate_.setCalls(), setsBefore + 1);
  EXPECT_FALSE(delegate_.key());
  EXPECT_FALSE(db->cacheExists());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(home_.databasePath() + suffix)) << suffix;
  // Later reads on the deleted instance find nothing and must not recreate the file, which the
  // last check confirms.
  EXPECT_FALSE(db->getFileKeyForFingerprint("fp3"));
  EXPECT_FALSE(db->testPassword("\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(std::filesystem::exists(home_.databasePath())) << "a read must not create the file";
}

// Start-up finds a file it cannot use: it is replaced by an empty cache, nothing of it stays.
TEST_F(FileKeyDatabaseTest, StartUpRebuildsDamagedOrForeignFilesEmpty) {
  const std::string marker = "MARKER-PLAINTEXT-KEY-0123456789";
  const std::string path = home_.databasePath();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"missing file", [] {}},
      {"empty file", [&] { std::ofstream(path, std::ios::binary); }},
      {"not a database, with a stale wal",
       [&] {
         // Garbage longer than a database header plus a -wal file; neither may survive start-up.
         std::ofstream(path, std::ios::binary) << "garbage " << marker << std::string(5000, 'x');
         std::ofstream(path + "-wal", std::ios::binary) << "stale " << marker;
       }},
      {"foreign database",
       [&] {
         RawDb raw(path);
         raw.exec("CREATE TABLE secrets (k TEXT); INSERT INTO secrets VALUES ('" + marker + "');");
       }},
      {"our names, foreign columns",
       [&] {
         RawDb raw(path);
         raw.exec("CREATE TABLE key_table (id INTEGER, blob TEXT); CREATE TABLE metadata (a, b);"
                  "INSERT INTO key_table VALUES (1, '" + marker + "');");
       }},
      {"metadata table dropped",
       [&] {
         // A real cache whose metadata table is dropped: key_table and its row remain, but the
         // version row is gone.
         signIn()->addFileKey(marker, "fpOld");
         RawDb(path).exec("DROP TABLE metadata;");
       }},
      {"damaged page behind an intact schema",
       [&] {
         {
           // 300 rows make the file span more than four 4096-byte pages; destroying the instance
           // at the closing brace checkpoints the WAL into the file, which the next assert relies
           // on.
           auto db = signIn();
           for (int i = 0; i < 300; ++i) db->addFileKey(marker + std::to_string(i), "fpOld" + std::to_string(i));
         }
         ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "closing checkpoints";
         ASSERT_GT(std::filesystem::file_size(path), 4u * 4096);
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites the fourth page and leaves page 1, which holds the schema, intact, so the
         // tables look right and only an integrity check finds the damage.
         f.seekp(3 * 4096);
         const std::string junk(4096, '\xA5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from no database files, with the folder present and private.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    ASSERT_TRUE(Paths::ensurePrivateDirectory(home_.cacheFolder()));
    c.prepare();
    // Restores the keeper's key before start-up, whatever the preparation did to it.
    delegate_.setKey(kPasswordKey);

    auto db = startUp();
    // Each case must yield an empty, healthy cache: no old rows, no marker in any file, one
    // version row, a passing quick_check, owner-only mode and working writes.
    EXPECT_TRUE(db->getAllCachedFingerprints().empty());
    EXPECT_FALSE(db->getFileKeyForFingerprint("fpOld"));
    EXPECT_EQ(rawCacheBytes(path).find(marker), std::string::npos);
    {
      RawDb raw(path);
      EXPECT_EQ(raw.rows("SELECT key, value FROM metadata"), (std::vector<std::vector<std::string>>{{"db_version", "1"}}));
      EXPECT_EQ(raw.rows("PRAGMA quick_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    }
    EXPECT_EQ(modeOf(path), 0600u);
    db->addFileKey("fresh", "fpNew");
    EXPECT_EQ(db->getFileKeyForFingerprint("fpNew"), "fresh");
  }
}

TEST_F(FileKeyDatabaseTest, DefaultCacheIsReplacedAtSignInAndStartUp) {
  // The default cache is process-wide, so it is reset before and after, keeping other tests
  // independent of it.
  QXFileKeyDatabase::resetDefaultCache();
  {
    LogCapture log;
    // Before any init, defaultCache returns null and logs instead of creating an instance.
    EXPECT_EQ(QXFileKeyDatabase::defaultCache(), nullptr);
    EXPECT_TRUE(log.contains("Trying to use default key cache before it was init."));
  }
  ASSERT_TRUE(QXFileKeyDatabase::initDefaultCacheForUser("user@example.com", "password", &delegate_));
  auto first = QXFileKeyDatabase::defaultCache();
  ASSERT_NE(first, nullptr);
  first->addFileKey("d1", "fp1");

  // Start-up installs a new instance over the same file, which sees the rows the first one wrote.
  EXPECT_TRUE(QXFileKeyDatabase::loadDefaultCacheForUser("user@example.com", &delegate_));
  auto second = QXFileKeyDatabase::defaultCache();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->getFileKeyForFingerprint("fp1"), "d1");
  // A holder of the replaced instance can still call it safely.
  EXPECT_TRUE(first->addFileKey("d2", "fp2"));
  EXPECT_FALSE(second->getFileKeyForFingerprint("fp2"));

  // Sign-in through the default path replaces the file as well, so the new default starts empty.
  EXPECT_TRUE(QXFileKeyDatabase::initDefaultCacheForUser("user@example.com", "password", &delegate_));
  EXPECT_TRUE(QXFileKeyDatabase::defaultCache()->getAllCachedFingerprints().empty());
  QXFileKeyDatabase::resetDefaultCache();
}

}  // namespace
}  // namespace qx
