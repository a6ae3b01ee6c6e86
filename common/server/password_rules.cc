/*
 * Counts a UTF-8 password's characters by class and checks the counts against the minimums the
 * server sends. fromJson marks the rules known only when min_length and all three complexity
 * counts are non-negative integers. A default PasswordRules stays unknown, so passes() returns
 * true and lines() returns nothing. passes() and lines() each recount through count(), which walks
 * the password one code point at a time.
 */
#include "common/server/password_rules.h"

#include <locale.h>
#include <wctype.h>

#include <string_view>

namespace qx {
namespace {

// Decodes one UTF-8 sequence; a malformed byte is one character of no class.
char32_t nextCodePoint(const std::string& s, std::size_t& i) {
  // The lambdas check each continuation index against s.size() before reading, so a sequence cut
  // short by the end of the string falls to the malformed case.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Two-byte example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. The three- and four-byte branches
  // follow the same pattern with 4 and 3 payload bits in the lead byte.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    i += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    i += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    i += 4;
    return c;
  }
  // Only the lead byte is consumed, so each bad byte adds one to the length and the next byte
  // starts a new sequence.
  ++i;
  return 0xFFFD;
}

locale_t utf8Locale() {
  // Created once, on first use. If the locale cannot be made, this stays null, and every character
  // at or above 0x80 then counts as neither punctuation nor upper case.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Punctuation in the Unicode sense: symbols such as "$+<=>^`|~" are not punctuation (the server
// counts the same way).
bool isPunctuation(char32_t c) {
  if (c < 0x80) {
    static constexpr std::string_view kSet = "!\"#%&'()*,-./:;?@[\\]_{}";
    return kSet.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return utf8Locale() != nullptr && iswpunct_l(static_cast<wint_t>(c), utf8Locale());
}

bool isUpper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8Locale() != nullptr && iswupper_l(static_cast<wint_t>(c), utf8Locale());
}

std::optional<long> nonNegativeInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key, a non-integer such as a string or float, and a negative value all give nullopt,
  // which makes fromJson reject the whole reply.
  if (it == obj.end() || !it->is_number_integer() || it->get<long long>() < 0) return std::nullopt;
  return static_cast<long>(it->get<long long>());
}

std::string plural(long n) { return n == 1 ? "" : "s"; }

}  // namespace

std::optional<PasswordRules> PasswordRules::fromJson(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto complexity = reply.find("complexity");
  if (complexity == reply.end() || !complexity->is_object()) return std::nullopt;
  auto minLength = nonNegativeInt(reply, "min_length");
  auto digits = nonNegativeInt(*complexity, "DIGITS");
  auto punctuation = nonNegativeInt(*complexity, "PUNCTUATION");
  auto upper = nonNegativeInt(*complexity, "UPPER");
  if (!minLength || !digits || !punctuation || !upper) return std::nullopt;
  PasswordRules rules;
  rules.known_ = true;
  rules.minLength_ = *minLength;
  rules.digits_ = *digits;
  rules.punctuation_ = *punctuation;
  rules.upper_ = *upper;
  return rules;
}

PasswordRules::Counts PasswordRules::count(const std::string& password) {
  Counts counts;
  std::size_t i = 0;
  while (i < password.size()) {
    const char32_t c = nextCodePoint(password, i);
    ++counts.length;
    if (c >= '0' && c <= '9') {
      ++counts.digits;
    } else if (isPunctuation(c)) {
      ++counts.punctuation;
    } else if (isUpper(c)) {
      ++counts.upper;
    }
  }
  return counts;
}

bool PasswordRules::passes(const std::string& password) const {
  if (!known_) return true;
  const Counts c = count(password);
  return static_cast<long>(c.length) >= minLength_ && static_cast<long>(c.digits) >= digits_ &&
         static_cast<long>(c.punctuation) >= punctuation_ && static_cast<long>(c.upper) >= upper_;
}

std::vector<PasswordRules::Line> PasswordRules::lines(const std::string& password) const {
  if (!known_) return {};
  const Counts c = count(password);
  return {
      {"At least " + std::to_string(minLength_) + " character" + plural(minLength_),
       static_cast<long>(c.length) >= minLength_},
      {"At least " + std::to_string(digits_) + " digit" + plural(digits_), static_cast<long>(c.digits) >= digits_},
      {"At least " + std::to_string(upper_) + " capital letter" + plural(upper_),
       static_cast<long>(c.upper) >= upper_},
  };
}

}  // namespace qx
