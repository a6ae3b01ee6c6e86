#pragma once

#include <string>
#include <string_view>

namespace qx::devserver {

// Salted PBKDF2 password hashes: "pbkdf2-sha1$ITERATIONS$SALT$HASH" (salt and hash base64url).
class PasswordHasher {
 public:
  static constexpr int kIterations = 120000;

  static std::string hash(std::string_view password, int iterations = kIterations);
  static bool verify(std::string_view password, const std::string& stored);
};

}  // namespace qx::devserver
