/*
 * Tests KeyService request handling against a real Store in a temporary directory, then Store's
 * conversion of old fingerprint bindings, PasswordHasher and AccountService's password rules. One
 * store serves the whole KeyService suite and holds three accounts: two in team acme and one in
 * team zeta. make() builds a key request the way a client would, and request() passes it to
 * handle() at the fixed time kNow. Assertions read the reply's status and JSON body, and read
 * audit entries back through the store.
 */
#include "devserver/key_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/util/base64.h"
#include "common/util/digest.h"
#include "devserver/account_service.h"
#include "devserver/password_hasher.h"

namespace qx::devserver {
namespace {

using nlohmann::json;

// Fixed clock passed both to account creation and to handle(), so reply and audit times can be
// compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;

class KeyServiceTest : public testing::Test {
 protected:
  // Runs once for the suite, before any fixture is built. The store is shared by every test, so
  // audit checks count entries from a baseline instead of expecting an empty log.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qx-keyservice-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array and not a
    // string literal.
    dir_ = mkdtemp(pattern);
    std::string error;
    // release() moves ownership to the static raw pointer, which TearDownTestSuite deletes.
    store_ = Store::open(dir_, &error).release();
    ASSERT_NE(store_, nullptr) << error;
    AccountService accounts(*store_);
    for (auto [email, team] : {std::pair{"owner@x.org", "acme"}, std::pair{"mate@x.org", "acme"},
                               std::pair{"other@x.org", "zeta"}}) {
      ASSERT_EQ(accounts.createAccount(email, "pw", "", "", std::string(team), false, kNow).outcome,
                AccountService::Outcome::Ok);
    }
  }
  // Deleting the store before removing the directory closes the database before its files go away.
  static void TearDownTestSuite() {
    delete store_;
    std::filesystem::remove_all(dir_);
  }

  UserRecord user(const char* email) { return *store_->userByEmail(email); }

  struct Made {
    std::string fingerprint;
    Params params;
    json descriptor;
    std::string metaJson;
  };
  // A container's key request as the client sends it, for the owner's key.
  Made make(const json& extraMeta = json::object()) {
    const auto key = *store_->keyForUser(user("owner@x.org").id);
    Made m;
    // Fresh random AES and HMAC key strings make each call's descriptor distinct.
    m.descriptor = {{"type", "AES_PBKDF2_TYPE"}, {"aesKeyString", Base64::encodeUrl(Digest::randomBytes(32))},
                    {"size", "256"}, {"mode", "CBC"},
                    {"hmacKey", {{"type", "HMAC_PBKDF2_TYPE"},
                                 {"hmacKeyString", Base64::encodeUrl(Digest::randomBytes(32))},
                                 {"size", "256"}}}};
    // The descriptor's JSON text is RSA-encrypted with the owner's public key and carried
    // base64url in the metadata, next to the key text and id it was made for.
    auto wrapped = RsaKeyPair::encryptFor(key.publicKey, asBytes(m.descriptor.dump()));
    json meta = {{"quelvix_user", "owner@x.org"},
                 {"file_encryption_key", Base64::encodeUrl(*wrapped)},
                 {"public_key", key.publicKey},
                 {"public_key_id", key.keyId}};
    // update() overwrites top-level keys of the same name, so extraMeta can replace public_key as
    // well as add fields such as team.
    meta.update(extraMeta);
    m.metaJson = meta.dump();
    // The md block is the metadata text followed by its HMAC-SHA1, keyed with the HMAC key inside
    // the wrapped descriptor. Only a holder of the matching private key can therefore check it.
    Bytes block(m.metaJson.begin(), m.metaJson.end());
    const auto hmacKey = Base64::decodeUrl(m.descriptor["hmacKey"]["hmacKeyString"].get<std::string>());
    const Bytes mac = Digest::hmacSha1(*hmacKey, asBytes(m.metaJson));
    block.insert(block.end(), mac.begin(), mac.end());
    // Random fingerprint, so each made request names a new container.
    m.fingerprint = Base64::encodeUrl(Digest::randomBytes(32));
    m.params = {{"header", "2"}, {"md", Base64::encodeUrl(block)}, {"path", "/Q/f.txt"},
                {"operation", "READ"}};
    return m;
  }

  Reply request(const char* email, const Made& m, const std::string& device = "dev") {
    DeviceRecord d;
    d.deviceId = device;
    return service_.handle(user(email), d, m.fingerprint, m.params, kNow);
  }

  static int code(const Reply& r) {
    return json::parse(r.body)["errors"][0]["code"].get<int>();
  }

  static inline std::string dir_;
  static inline Store* store_ = nullptr;
  // Built with each test's fixture, which gtest constructs after SetUpTestSuite, so *store_ is
  // already set.
  KeyService service_{*store_};
};

TEST_F(KeyServiceTest, OwnerAndTeamMateGetTheDescriptorOthersDoNot) {
  // The metadata claims team zeta, yet the acme mate is served and the zeta user is refused.
  // Access follows the stored teams.
  const Made m = make({{"team", {{"name", "zeta"}}}});  // the metadata's team claim is ignored
  for (const char* email : {"owner@x.org", "mate@x.org"}) {
    const Reply r = request(email, m);
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["key"], m.descriptor);
    // Equals KeyService::kDefaultCacheLifetime.
    EXPECT_EQ(body["cache_lifetime"], 86400);
  }
  const Reply refused = request("other@x.org", m);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code(refused), 15);
}

TEST_F(KeyServiceTest, MetadataMustMatchItsHmacAndKey) {
  Made tampered = make();
  auto block = *Base64::decodeUrl(tampered.params["md"]);
  // Flips the low bit of the block's last byte, which belongs to the appended MAC. The metadata
  // text stays intact but no longer matches its MAC.
  block[block.size() - 1] ^= 1;
  tampered.params["md"] = Base64::encodeUrl(block);
  const Reply r = request("owner@x.org", tampered);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), 20);

  // Only public_key is replaced; the descriptor is still wrapped for the owner's real key. The
  // reply carries a different code from the MAC case.
  const Made otherKeyText = make({{"public_key", "AAAA"}});
  EXPECT_EQ(code(request("owner@x.org", otherKeyText)), 19);
}

TEST_F(KeyServiceTest, AuditRecordsEveryRequestWithItsAccessTime) {
  // Baseline count, since earlier tests share this store.
  const auto before = store_->audit(user("mate@x.org").id).size();
  Made m = make();
  request("mate@x.org", m, "mate-dev");
  // The repeated request claims an access one hour before kNow and names the CACHE operation.
  m.params["timestamp"] = std::to_string(kNow - 3600);
  m.params["operation"] = "CACHE";
  request("mate@x.org", m, "mate-dev");
  // Refused request from a user outside the team, reusing the same parameters.
  request("other@x.org", m);
  const auto entries = store_->audit(user("mate@x.org").id);
  // Exactly two new entries: the refused request is logged under the other user, not under the
  // mate.
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].time, kNow);
  EXPECT_EQ(entries[before].operation, "READ");
  // When a timestamp parameter is sent, time holds the claimed access time and received holds the
  // server time.
  EXPECT_EQ(entries[before + 1].time, kNow - 3600);
  EXPECT_EQ(entries[before + 1].received, kNow);
  EXPECT_EQ(entries[before + 1].operation, "CACHE");
  EXPECT_EQ(entries[before + 1].deviceId, "mate-dev");
  EXPECT_EQ(store_->audit(user("other@x.org").id).back().result, "denied");
}

// Older databases bound a fingerprint globally; such a binding becomes the owner's binding.
TEST(StoreTest, GlobalBindingsOfOlderDatabasesBecomeTheOwners) {
  char pattern[] = "/tmp/qx-bindings-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::string keyId;
  std::int64_t ownerId = 0;
  {
    auto store = Store::open(dir, nullptr);
    ASSERT_TRUE(store);
    // Account created with no team.
    ASSERT_EQ(AccountService(*store).createAccount("o@x.org", "pw", "", "", std::nullopt, false,
                                                   kNow).outcome,
              AccountService::Outcome::Ok);
    ownerId = store->userByEmail("o@x.org")->id;
    keyId = store->keyForUser(ownerId)->keyId;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/" + Store::kFileName).c_str(), &db), SQLITE_OK);
  // Old-style table keyed by fingerprint alone. Its hash x'01' equals the bytes of `one` below.
  const std::string old =
      "CREATE TABLE file_bindings(fingerprint TEXT PRIMARY KEY, key_id TEXT NOT NULL, "
      "descriptor_hash BLOB NOT NULL); INSERT INTO file_bindings VALUES('fp', '" + keyId +
      "', x'01');";
  ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Reopening the store converts the old global row.
  auto store = Store::open(dir, nullptr);
  ASSERT_TRUE(store);
  const Bytes one{0x01}, two{0x02};
  // With the owner's key but a different fourth argument and hash, the converted row conflicts, so
  // it survived as the owner's binding.
  EXPECT_EQ(store->bindFingerprint("fp", keyId, ownerId, ownerId + 1, two),
            Store::BindResult::Conflict);
  EXPECT_EQ(store->bindFingerprint("fp", keyId, ownerId, ownerId, one), Store::BindResult::Bound);
  // A different user binding the same fingerprint to another key succeeds, so the fingerprint is
  // no longer bound globally.
  EXPECT_EQ(store->bindFingerprint("fp", "other-key", ownerId + 1, ownerId + 1, two),
            Store::BindResult::Bound);
  // The store is closed before its directory is removed.
  store.reset();
  std::filesystem::remove_all(dir);
}

TEST(PasswordHasherTest, VerifiesOnlyTheRightPasswordAndWellFormedHashes) {
  const std::string stored = PasswordHasher::hash("secret", 1000);
  EXPECT_NE(stored.find("pbkdf2-sha1$1000$"), std::string::npos);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  // Hashing the same password twice gives different strings because each hash draws a random salt.
  EXPECT_NE(stored, PasswordHasher::hash("secret", 1000));  // salted
  EXPECT_TRUE(PasswordHasher::verify("secret", stored));
  EXPECT_FALSE(PasswordHasher::verify("Secret", stored));
  // Rejected forms: empty text, zero iterations, a different scheme, a non-numeric count, a salt
  // outside the base64url alphabet, and only three fields.
  for (const char* bad : {"", "pbkdf2-sha1$0$AA$AA", "md5$1$AA$AA", "pbkdf2-sha1$x$AA$AA",
                          "pbkdf2-sha1$1000$!!$AA", "pbkdf2-sha1$1000$AA"}) {
    EXPECT_FALSE(PasswordHasher::verify("secret", bad)) << bad;
  }
}

TEST(AccountServiceTest, PasswordRules) {
  // The cases show that lower case alone, or lower case with a digit, fails. An upper-case letter
  // with a digit passes even without lower case, a four-character mix fails, and non-ASCII bytes
  // in place of the first letter fail.
  const std::pair<const char*, bool> cases[] = {
      {"abcdefgh", false}, {"abcdefg1", false}, {"Abcdefg1", true}, {"Abc1", false},
      {"ABCDEFGH1", true}, {"12345678", false}, {"\xC3\x89" "bcdefg1", false}};
  for (auto [password, ok] : cases) {
    EXPECT_EQ(AccountService::passwordMeetsRules(password), ok) << password;
  }
}

}  // namespace
}  // namespace qx::devserver
