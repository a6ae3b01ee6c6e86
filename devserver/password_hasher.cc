/*
 * Hashes passwords with salted PBKDF2-SHA1 and checks them later. The stored text carries its own
 * iteration count, salt and hash, so verify needs no settings of its own.
 */
#include "devserver/password_hasher.h"

#include <charconv>
#include <vector>

#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx::devserver {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha1";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 20;

// Keeps empty fields. "a$$b" gives three parts and "" gives one empty part, so an empty stored
// string fails the four-field check.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos
                                                                   : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

std::string PasswordHasher::hash(std::string_view password, int iterations) {
  const Bytes salt = Digest::randomBytes(kSaltBytes);
  auto derived = Digest::pbkdf2Sha1(asBytes(password), salt, iterations, kHashBytes);
  // Returns an empty string if either the salt or the derivation fails; verify rejects such text.
  if (salt.size() != kSaltBytes || !derived) return {};
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64::encodeUrl(salt) +
         "$" + Base64::encodeUrl(*derived);
}

bool PasswordHasher::verify(std::string_view password, const std::string& stored) {
  const auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(),
                                         iterations);
  // from_chars must consume the whole field, so "12x" fails. The count must lie between 1 and
  // 10,000,000.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > 10'000'000) {
    return false;
  }
  auto salt = Base64::decodeUrl(parts[2]);
  auto expected = Base64::decodeUrl(parts[3]);
  if (!salt || !expected || expected->empty()) return false;
  // Derives as many bytes as the stored hash holds, so hashes of other lengths still verify. The
  // comparison runs in constant time.
  auto derived = Digest::pbkdf2Sha1(asBytes(password), *salt, iterations, expected->size());
  return derived && Digest::equalConstantTime(*derived, *expected);
}

}  // namespace qx::devserver
