#include "common/format/format_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/format/openssl_handles.h"
#include "common/util/base64.h"
#include "common/util/file_util.h"

namespace qx::testing {
namespace {

std::string privatePem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

PKeyPtr keyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// ctest runs every case in its own process: keep the generated key in the build tree so the
// slow generation happens once per build rather than once per case.
TestKeyPair makeKeyPair(unsigned bits) {
  std::string folder;
  if (const char* binary = std::getenv("QX_BINARY_DIR"); binary != nullptr && *binary != '\0') {
    folder = binary;
  } else {
    std::error_code ec;
    folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  }
  const std::string cachePath =
      folder.empty() ? std::string() : folder + "/format_test_keys/rsa" + std::to_string(bits) + ".pem";
  PKeyPtr key;
  if (!cachePath.empty()) {
    if (const auto cached = FileUtil::readAll(cachePath)) key = keyFromPem(toString(*cached));
    if (key && EVP_PKEY_get_bits(key.get()) != static_cast<int>(bits)) key.reset();
  }
  if (!key) {
    key.reset(EVP_RSA_gen(bits));
    if (!key) throw std::runtime_error("RSA key generation failed");
    if (!cachePath.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(cachePath).parent_path(), ec);
      FileUtil::writeAtomically(cachePath, asBytes(privatePem(key.get())), 0600);
    }
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key.get(), &der);
  if (derLength <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  TestKeyPair pair;
  pair.publicKeyText = Base64::encodeUrl(ByteView(der, static_cast<std::size_t>(derLength)));
  OPENSSL_free(der);
  pair.privateKeyPem = privatePem(key.get());
  return pair;
}

}  // namespace

const TestKeyPair& rsa3072() {
  static const TestKeyPair pair = makeKeyPair(3072);
  return pair;
}

const TestKeyPair& rsa2048() {
  static const TestKeyPair pair = makeKeyPair(2048);
  return pair;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx-format-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes patternBytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

StaticUserKeyMaterial testUser() {
  StaticUserKeyMaterial user;
  user.emailValue = "alice@example.com";
  user.saltText = Base64::encodeUrl(patternBytes(16, 42));
  user.publicKeyText = rsa3072().publicKeyText;
  user.publicKeyIdValue = "key-17";
  user.teamJson = R"({"id":5,"name":"Ops"})";
  user.deviceIdValue = "device-1";
  return user;
}

LogCapture::LogCapture() {
  Log::setSink([this](Log::Level, std::string_view text) { lines.emplace_back(text); });
}

LogCapture::~LogCapture() { Log::setSink({}); }

bool LogCapture::contains(const std::string& text) const {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qx::testing
