#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/format/file_key_store.h"
#include "common/format/static_user_key_material.h"
#include "common/util/bytes.h"
#include "common/util/log.h"

namespace qx::testing {

// RSA key pairs made once per test binary (key generation is slow under the sanitizers).
struct TestKeyPair {
  std::string publicKeyText;  // base64url DER SubjectPublicKeyInfo
  std::string privateKeyPem;  // PKCS#8
};
const TestKeyPair& rsa3072();
const TestKeyPair& rsa2048();

// A fresh folder under TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, ByteView data);
// Deterministic pseudo-random content.
Bytes patternBytes(std::size_t size, std::uint32_t seed = 1);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const std::string& text) const;
  std::vector<std::string> lines;
};

// The user of most container tests: RSA-3072 key, fixed salt, e-mail and team.
StaticUserKeyMaterial testUser();

// Remembers what the writer caches.
class RecordingKeyStore : public FileKeyStore {
 public:
  bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) override {
    ++calls;
    descriptor = descriptorText;
    fingerprint = fingerprintText;
    return true;
  }
  int calls = 0;
  std::string descriptor;
  std::string fingerprint;
};

}  // namespace qx::testing
