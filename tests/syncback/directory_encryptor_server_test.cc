// The encryptor as the mount path uses it: the signed-in user's key material from the credential
// store and the default key cache, with a user signed in at a quelvix-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/syncback/directory_encryptor.h"
#include "common/format/decryptor_factory.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_parser.h"
#include "common/keys/fake_key_cache_delegate.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/runtime/thread.h"
#include "tests/support/signed_in_machine.h"

namespace qx::test {
namespace {

// The same credentials create the server user and unlock the default key cache.
const std::string kEmail = "encryptor@example.com";
const std::string kPassword = "Passw0rd!";

TEST(DirectoryEncryptorServerTest, SecuresWithTheSignedInUsersKeysAndCachesEveryKey) {
  std::string error;
  auto machine = SignedInMachine::start(kEmail, kPassword, &error);
  ASSERT_TRUE(machine) << error;
  FakeKeyCacheDelegate keeper;
  // The default cache is process-wide; the end of the test drops it so later tests start without
  // it.
  ASSERT_TRUE(QXFileKeyDatabase::initDefaultCacheForUser(kEmail, kPassword, &keeper));
  auto cache = QXFileKeyDatabase::defaultCache();
  ASSERT_TRUE(cache);

  const std::string root = machine->folder() + "/storage";
  // Three cases: a short file, a 70000-byte file in a subfolder, and an empty file.
  const std::map<std::string, std::string> files = {
      {"/a.txt", "alpha"}, {"/Docs/b.pdf", std::string(70000, 'b')}, {"/Docs/empty", ""}};
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + name).parent_path());
    qx::testing::writeFile(root + name, asBytes(content));
  }

  Thread progress("progress");
  {
    // Scoping the encryptor ends it before any container is examined.
    DirectoryEncryptor::Collaborators c;  // production defaults but for the progress loop
    c.progressLoop = progress.loop();
    DirectoryEncryptor encryptor(c);
    encryptor.scanAndEncryptDirectory(root, true);
    // Each plaintext file counts once, so three are expected to be secured.
    EXPECT_EQ(encryptor.securedItems(), static_cast<std::int32_t>(files.size()));
  }

  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    // Each file is expected to be replaced by a sibling with ".quelvix" appended; the original
    // must be gone.
    const std::string container = root + name + ".quelvix";
    EXPECT_FALSE(std::filesystem::exists(root + name));
    QuelvixFileParser parser;
    ASSERT_TRUE(parser.initFromQuelvixFile(container));
    const auto metadata = parser.getMetadataFields();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->value("quelvix_user", std::string()), kEmail);
    // The key is looked up by the fingerprint of the container's dna. Finding it shows the
    // encryptor stored each file's key in the default cache.
    const auto descriptor = cache->getFileKeyForFingerprint(QXKeyManager::fingerprintBase64FromData(parser.dna()));
    ASSERT_TRUE(descriptor);
    auto engine = DecryptorFactory::decryptorFromJson(nlohmann::json::parse(*descriptor, nullptr, false));
    ASSERT_TRUE(engine);
    const std::string out = machine->folder() + "/out";
    // The output file is created empty before decryptInto writes into it.
    qx::testing::writeFile(out, Bytes{});
    ASSERT_TRUE(parser.decryptInto(out, *engine));
    parser.closeFile();
    const Bytes plain = qx::testing::readFile(out);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), content);
  }
  // The local reference is released before the shared default cache is reset.
  cache.reset();
  QXFileKeyDatabase::resetDefaultCache();
}

}  // namespace
}  // namespace qx::test
