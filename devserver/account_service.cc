/*
 * Implements account checks and creation, sign-in and token issue on top of the store. The e-mail
 * and password checks are static, so the HTTP layer and the operator command share them.
 * createAccount validates its input, then makes a key pair, a password hash and a 32-byte salt
 * before one store write. signIn verifies the password and hands off to issueToken, which refuses
 * a blocked device and writes a fresh random token and secret for it.
 */
#include "devserver/account_service.h"

#include <regex>

#include "common/util/base64.h"
#include "common/util/digest.h"
#include "devserver/password_hasher.h"
#include "devserver/rsa_key_pair.h"

namespace qx::devserver {
namespace {

// These constants feed both passwordRules, which the client shows, and passwordMeetsRules, so the
// two stay in step. A minimum of zero makes that class of character optional.
constexpr int kMinLength = 8;
constexpr int kDigits = 1;
constexpr int kPunctuation = 0;
constexpr int kUpper = 1;

// ASCII punctuation in the Unicode sense (symbols such as "$+<=>^`|~" are not punctuation).
bool isPunctuation(char c) {
  static constexpr std::string_view kSet = "!\"#%&'()*,-./:;?@[\\]_{}";
  return kSet.find(c) != std::string_view::npos;
}

// Encodes `bytes` random bytes as URL-safe Base64; for example, 12 bytes give 16 characters.
std::string randomText(std::size_t bytes) { return Base64::encodeUrl(Digest::randomBytes(bytes)); }

}  // namespace

nlohmann::json AccountService::passwordRules() {
  return {{"min_length", kMinLength},
          {"complexity", {{"DIGITS", kDigits}, {"PUNCTUATION", kPunctuation}, {"UPPER", kUpper}}}};
}

bool AccountService::passwordMeetsRules(const std::string& password) {
  int length = 0, digits = 0, punctuation = 0, upper = 0;
  for (unsigned char c : password) {
    if ((c & 0xC0) != 0x80) ++length;  // count characters, not UTF-8 continuation bytes
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c < 0x80 && isPunctuation(static_cast<char>(c))) {
      ++punctuation;
    } else if (c >= 'A' && c <= 'Z') {
      ++upper;
    }
  }
  // "Password1" has 9 characters, 1 digit and 1 upper-case letter, so it passes. "password1" fails
  // because it has no upper-case letter.
  return length >= kMinLength && digits >= kDigits && punctuation >= kPunctuation &&
         upper >= kUpper;
}

bool AccountService::isPlausibleEmail(const std::string& email) {
  // The whole address must match (the client only looks for a match somewhere in the text).
  static const std::regex kPattern(
      R"([a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)",
      std::regex::icase | std::regex::optimize);
  // The length cap is checked first, so overlong input never reaches the regex.
  return email.size() <= 254 && std::regex_match(email, kPattern);
}

AccountService::Created AccountService::createAccount(const std::string& email,
                                                      const std::string& password,
                                                      const std::string& firstName,
                                                      const std::string& lastName,
                                                      const std::optional<std::string>& team,
                                                      bool enforceRules, std::int64_t now) {
  if (!isPlausibleEmail(email)) return {Outcome::Invalid, "Not a valid e-mail address."};
  if (password.empty()) return {Outcome::Invalid, "The password is empty."};
  if (enforceRules && !passwordMeetsRules(password)) {
    return {Outcome::Invalid, "The password does not meet the password rules."};
  }
  // This check runs before the costly key generation. The store can still answer Exists if another
  // request creates the same address in between.
  if (store_.userByEmail(email)) return {Outcome::Exists, "An account with this e-mail exists."};

  auto pair = RsaKeyPair::generate();
  const std::string hash = PasswordHasher::hash(password);
  const Bytes salt = Digest::randomBytes(32);
  // Any of the three failing ends creation with nothing written to the store.
  if (!pair || hash.empty() || salt.size() != 32) return {Outcome::Failed, "Key generation failed."};

  UserRecord user;
  user.email = email;
  user.firstName = firstName;
  user.lastName = lastName;
  user.passwordHash = hash;
  user.salt = Base64::encodeUrl(salt);
  // The key id is "pk-" followed by 16 Base64url characters made from 12 random bytes.
  KeyRecord key{"pk-" + randomText(12), 0, pair->publicKeyText(), pair->privateKeyDer()};
  if (key.publicKey.empty() || key.privateKeyDer.empty()) {
    return {Outcome::Failed, "Key export failed."};
  }
  switch (store_.createUser(user, key, team, now)) {
    case Store::CreateResult::Created: return {Outcome::Ok, "Account created."};
    case Store::CreateResult::Exists: return {Outcome::Exists, "An account with this e-mail exists."};
    case Store::CreateResult::Failed: break;
  }
  return {Outcome::Failed, "The account could not be stored."};
}

AccountService::Token AccountService::signIn(const std::string& email, const std::string& password,
                                             const std::string& deviceId,
                                             const std::string& deviceName, std::int64_t now) {
  // Unknown accounts cost the same hash as known ones, so timing tells nothing.
  static const std::string kDummy = PasswordHasher::hash("not a password");
  auto user = store_.userByEmail(email);
  // The null check on user waits until after verify, so both cases take the same path through the
  // hashing.
  const bool good = PasswordHasher::verify(password, user ? user->passwordHash : kDummy);
  if (!user || !good) return {Outcome::BadCredentials, {}, {}};
  return issueToken(user->id, deviceId, deviceName, now);
}

AccountService::Token AccountService::issueToken(std::int64_t userId, const std::string& deviceId,
                                                 const std::string& deviceName, std::int64_t now) {
  // A known device that is blocked gets no token. An unseen device is accepted and is registered
  // by the store write below.
  if (auto existing = store_.device(userId, deviceId); existing && existing->blocked) {
    return {Outcome::DeviceBlocked, {}, {}};
  }
  // The token comes from 24 fresh random bytes (32 characters) and the secret from 32. Nothing is
  // kept unless the write below succeeds.
  Token t{Outcome::Ok, randomText(24), randomText(32)};
  if (!store_.issueToken(userId, deviceId, deviceName, t.token, t.secret, now)) {
    // Blocked between the check and the write, or a database failure.
    auto again = store_.device(userId, deviceId);
    return {again && again->blocked ? Outcome::DeviceBlocked : Outcome::Failed, {}, {}};
  }
  return t;
}

}  // namespace qx::devserver
