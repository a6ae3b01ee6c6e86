/*
 * Thin wrappers over Base64 and Digest helpers, plus a generator of hidden temporary file names
 * placed beside a given path.
 */
#include "common/util/quelvix_utils.h"

#include <cstring>
#include <filesystem>

#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {

std::optional<std::string> QuelvixUtils::encodeData(const std::optional<Bytes>& data) {
  if (!data) return std::nullopt;
  return Base64::encode(*data);
}

Bytes QuelvixUtils::generateSignatureOverString(std::string_view text, ByteView key) {
  return Digest::hmacSha1(key, asBytes(text));
}

Bytes QuelvixUtils::generateSHA256HashFrom(ByteView data) { return Digest::sha256(data); }

std::optional<Bytes> QuelvixUtils::generateXorFrom(ByteView a, ByteView b) {
  return Digest::xorBytes(a, b);
}

// Example: "/a/b/" normalizes to a path with no filename, so "b" is used and the result is
// "/a/.~N~b", where N is a random 32-bit number. N is 0 when randomBytes returns fewer than four
// bytes.
std::string QuelvixUtils::getTempFileForFilePath(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  std::uint32_t random = 0;
  const Bytes r = Digest::randomBytes(sizeof random);
  if (r.size() == sizeof random) std::memcpy(&random, r.data(), sizeof random);
  const std::string name = ".~" + std::to_string(random) + "~" + p.filename().string();
  return (p.parent_path() / name).string();
}

}  // namespace qx
