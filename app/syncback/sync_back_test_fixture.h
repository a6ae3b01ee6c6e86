/*
 * Each working-copy test gets a temporary directory holding a storage folder, a cache path and a
 * recovery path, plus a SyncBackForFuse engine wired to a key store, a decrypter and the test
 * user's key material. Containers are written into storage by QuelvixFileWriterV2 with KeyMap as
 * its key store. Decryption then finds each container's descriptor under the fingerprint of its
 * dna. DirectDecrypter and decryptWith both parse a container, look up that descriptor, build a
 * decryptor from it and decrypt into a file. The decrypter also reports failures back to the
 * current engine. startEngine can be called again to rebuild the engine over the same folders.
 */
#pragma once
// What the working-copy tests share: a storage folder of real containers, a key store the
// writer fills, and a decrypter that uses it the way the secured-file handler does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/syncback/sync_back_for_fuse.h"
#include "common/format/decryptor_factory.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/qx_key_manager.h"

namespace qx::testing {

// Keeps each descriptor text under its fingerprint text; a second add with the same fingerprint
// replaces the earlier descriptor. The mutex lets engine threads add keys while a test thread
// reads them.
class KeyMap : public FileKeyStore {
 public:
  bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_[fingerprintText] = descriptorText;
    }
    // A write-back is inside the writer here: its copy's attributes are read, nothing is placed.
    if (onAdd) onAdd();
    return true;
  }
  std::function<void()> onAdd;  // set before the engine writes
  // Returns a copy of the stored text, or nullopt when nothing was added under that fingerprint.
  std::optional<std::string> descriptor(const std::string& fingerprint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keys_.find(fingerprint);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

// Plain content of a container; nullopt when it does not parse or its MAC fails.
inline std::optional<std::string> decryptWith(const KeyMap& keys, const std::string& container) {
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(container)) return std::nullopt;
  // The lookup key is the fingerprint of the container's dna, so a container resolves only when
  // its key was recorded in this KeyMap under that fingerprint.
  auto text = keys.descriptor(QXKeyManager::fingerprintBase64FromData(parser.dna()));
  if (!text) return std::nullopt;
  // Parsed without exceptions: malformed descriptor text yields a discarded JSON value instead of
  // throwing.
  auto engine = DecryptorFactory::decryptorFromJson(nlohmann::json::parse(*text, nullptr, false));
  if (!engine) return std::nullopt;
  // The plain text goes to a sibling file that is created empty with owner-only permissions before
  // decryptInto writes to it. That file is unlinked afterwards whether or not decryption
  // succeeded.
  const std::string out = container + ".plain-check";
  { const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600); ::close(fd); }
  const bool ok = parser.decryptInto(out, *engine);
  parser.closeFile();
  std::optional<std::string> result;
  if (ok) {
    Bytes bytes = readFile(out);
    result = std::string(bytes.begin(), bytes.end());
  }
  ::unlink(out.c_str());
  return result;
}

// Serves only DecryptToPath requests, writing plain content to the attributes' decryptedFilePath.
// calls counts every request, refused ones included.
class DirectDecrypter : public SecuredFileDecrypting {
 public:
  explicit DirectDecrypter(const KeyMap& keys) : keys_(keys) {}
  void setEngine(SyncBackCorruptionDelegate* engine) { engine_ = engine; }
  bool decryptSecuredFile(const std::string& path, std::uint32_t type, const nlohmann::json& attributes,
                          bool) override {
    ++calls;
    if (type != DecryptToPath) return false;
    const std::string out = attributes.value("decryptedFilePath", std::string());
    QuelvixFileParser parser;
    bool ok = parser.initFromQuelvixFile(path);
    std::unique_ptr<Decryptor> engine;
    if (ok) {
      auto text = keys_.descriptor(QXKeyManager::fingerprintBase64FromData(parser.dna()));
      if (text) engine = DecryptorFactory::decryptorFromJson(nlohmann::json::parse(*text, nullptr, false));
      // ok ends false when the container does not parse, its fingerprint has no descriptor, or the
      // descriptor builds no decryptor.
      ok = engine && parser.decryptInto(out, *engine);
    }
    parser.closeFile();
    // On failure the target is emptied so no partial plain text stays in it. The engine, when one
    // is set, is then told that this container is corrupted.
    if (!ok) {
      ::truncate(out.c_str(), 0);
      if (engine_) engine_->markTargetCorrupted(path);
    }
    return ok;
  }
  std::atomic<int> calls{0};

 private:
  const KeyMap& keys_;
  // Non-owning; null until startEngine hands over an engine.
  SyncBackCorruptionDelegate* engine_ = nullptr;
};

class SyncBackFixture : public ::testing::Test {
 protected:
  // Only the storage folder is created here; the cache and recovery paths are only passed to the
  // engine.
  void SetUp() override {
    storage = dir.path() + "/storage";
    cache = dir.path() + "/cache/Quelvix SyncBack";
    recovery = dir.path() + "/cache/Recovered";
    std::filesystem::create_directories(storage);
    startEngine();
  }
  void TearDown() override { engine.reset(); }

  // The old engine is destroyed before a new one is built over the same cache folder, so two
  // engines never exist at once.
  void startEngine() {
    engine.reset();
    SyncBackForFuse::Collaborators c;
    c.decrypter = &decrypter;
    c.material = &user;
    c.keyStore = &keys;
    c.recoveryPath = recovery;
    c.startHeartBeat = false;
    engine = std::make_unique<SyncBackForFuse>(cache, c);
    // Re-pointed after every rebuild, otherwise corruption reports would reach an engine that was
    // already destroyed.
    decrypter.setEngine(engine.get());
  }

  // Example: view path "/a/b.txt" maps to storage + "/a/b.txt.quelvix".
  std::string target(const std::string& viewPath) const { return storage + viewPath + ".quelvix"; }

  // A container of `content` at the view path, written as another machine would.
  std::string put(const std::string& viewPath, const std::string& content) {
    // The counter gives every plain input its own file name, so repeated puts in one test do not
    // overwrite each other.
    const std::string plain = dir.path() + "/plain-" + std::to_string(++counter);
    writeFile(plain, asBytes(content));
    std::filesystem::create_directories(std::filesystem::path(target(viewPath)).parent_path());
    QuelvixFileWriterV2 writer(user, &keys);
    EXPECT_TRUE(writer.encrypt(plain, target(viewPath), true));
    ::unlink(plain.c_str());
    return target(viewPath);
  }

  std::optional<std::string> plainOf(const std::string& container) const { return decryptWith(keys, container); }

  std::string readAll(const SyncBackForFuse::Handle& h) {
    // Reads at most 64 KiB from offset 0 in one call. A negative result is a negated errno, turned
    // into text such as "<errno 5>" so that content assertions show the failure.
    std::string out(1 << 16, '\0');
    const ssize_t n = engine->readFromTarget(h, out.data(), out.size(), 0);
    if (n < 0) return "<errno " + std::to_string(-n) + ">";
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  ssize_t write(const SyncBackForFuse::Handle& h, const std::string& text, off_t offset = 0) {
    return engine->writeToTarget(h, text.data(), text.size(), offset);
  }

  // Every container in the folder (recursively), by name, with its plain content.
  std::map<std::string, std::string> containers(const std::string& folder) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
      const std::string p = e.path().string();
      // ".quelvix" is 8 characters long. Keys are relative to the folder: with folder "/s",
      // "/s/a/b.quelvix" becomes "/a/b.quelvix". A container that fails to decrypt maps to
      // "<unreadable>". A folder that cannot be opened gives an empty map.
      if (!e.is_regular_file() || p.size() < 8 || p.substr(p.size() - 8) != ".quelvix") continue;
      out[p.substr(folder.size())] = plainOf(p).value_or("<unreadable>");
    }
    return out;
  }

  TempDir dir;
  std::string storage, cache, recovery;
  StaticUserKeyMaterial user = testUser();
  KeyMap keys;
  // Holds a reference to keys, so keys must be declared before it.
  DirectDecrypter decrypter{keys};
  // Declared last, so it is destroyed before the collaborators it points to.
  std::unique_ptr<SyncBackForFuse> engine;
  int counter = 0;
};

}  // namespace qx::testing
