/*
 * Implements OAuth 1.0a HMAC-SHA1 checking in two stages. parseAuthorization turns the header text
 * into an OAuthHeader whose signedParams, together with the request's own parameters, form the set
 * the caller passes to verify. verify normalizes that set in both orderings and, for each
 * candidate base URL, builds a base string, signs it with the consumer and token secrets, and
 * compares the result with the header signature. All functions are static and share no state.
 */
#include "devserver/oauth_verifier.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx::devserver {
namespace {

// Casting to unsigned char before tolower keeps bytes above 0x7F from being passed as negative
// values.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty string does not count as digits.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void skipSpaces(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

}  // namespace

std::optional<OAuthHeader> OAuthVerifier::parseAuthorization(std::string_view value,
                                                             std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<OAuthHeader> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The scheme word is compared without regard to case and must be followed by a space or tab. A
  // bare "OAuth" (five characters) fails.
  if (value.size() < 6 || lowerAscii(value.substr(0, 5)) != "oauth" ||
      (value[5] != ' ' && value[5] != '\t')) {
    return fail("not an OAuth authorization");
  }
  Params items;
  std::size_t i = 5;
  while (true) {
    skipSpaces(value, i);
    if (i >= value.size()) break;
    // The key runs up to the next '=' with trailing blanks trimmed. The value ends at the next
    // '"', so a value cannot hold a raw quote.
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return fail("malformed OAuth parameter");
    std::string_view key = value.substr(i, eq - i);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    i = eq + 1;
    skipSpaces(value, i);
    if (i >= value.size() || value[i] != '"') return fail("OAuth parameter value not quoted");
    const std::size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return fail("unterminated OAuth parameter value");
    auto decodedKey = FormCodec::decode(key, false);
    auto decodedValue = FormCodec::decode(value.substr(i + 1, close - i - 1), false);
    // Both key and value are percent-decoded before use. A key that decodes to empty is refused.
    if (!decodedKey || !decodedValue || decodedKey->empty()) {
      return fail("malformed OAuth parameter encoding");
    }
    // Duplicates are detected on decoded names, so oauth_nonce given twice fails.
    if (!items.emplace(std::move(*decodedKey), std::move(*decodedValue)).second) {
      return fail("duplicate OAuth parameter");
    }
    i = close + 1;
    skipSpaces(value, i);
    // After a comma the loop goes back to skip blanks and may reach the end, so a trailing comma
    // is tolerated.
    if (i >= value.size()) break;
    if (value[i] != ',') return fail("OAuth parameters not separated by commas");
    ++i;
  }

  OAuthHeader header;
  for (auto& [key, val] : items) {
    if (key == "realm") continue;  // never signed
    // Any name other than realm that lacks the oauth_ prefix rejects the whole header.
    if (key.rfind("oauth_", 0) != 0) return fail("unexpected parameter in OAuth header");
    if (key == "oauth_signature") {
      header.signature = val;
    } else {
      header.signedParams.emplace(key, val);
    }
  }
  const auto& p = header.signedParams;
  auto get = [&p](const char* key) -> const std::string* {
    auto it = p.find(key);
    return it == p.end() ? nullptr : &it->second;
  };
  const std::string* consumer = get("oauth_consumer_key");
  const std::string* method = get("oauth_signature_method");
  const std::string* timestamp = get("oauth_timestamp");
  const std::string* nonce = get("oauth_nonce");
  const std::string* version = get("oauth_version");
  const std::string* token = get("oauth_token");
  if (!consumer || consumer->empty()) return fail("missing oauth_consumer_key");
  if (header.signature.empty()) return fail("missing oauth_signature");
  if (!method || *method != "HMAC-SHA1") return fail("unsupported oauth_signature_method");
  // The 12-digit limit keeps stoll below 10^12, well inside int64, so it cannot throw or overflow.
  if (!timestamp || !allDigits(*timestamp) || timestamp->size() > 12) {
    return fail("missing or malformed oauth_timestamp");
  }
  if (!nonce || nonce->empty() || nonce->size() > 128) return fail("missing or malformed oauth_nonce");
  // oauth_version may be absent, but when present it must be exactly "1.0".
  if (version && *version != "1.0") return fail("unsupported oauth_version");
  header.consumerKey = *consumer;
  header.timestamp = std::stoll(*timestamp);
  header.nonce = *nonce;
  // oauth_token is optional; when present it must be non-empty.
  if (token) {
    if (token->empty()) return fail("empty oauth_token");
    header.token = *token;
  }
  return header;
}

// Params keys are unique, so sorting orders by key alone except where keys differ only in case.
// Example: with {Zeta, alpha}, CaseInsensitiveKeys gives "alpha=2&Zeta=1", while the bytewise sort
// gives "Zeta=1&alpha=2" because 'Z' (0x5A) sorts before 'a' (0x61).
std::string OAuthVerifier::normalizedParameters(const Params& params, Ordering ordering) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(params.size());
  if (ordering == Ordering::CaseInsensitiveKeys) {
    for (const auto& [k, v] : params) pairs.emplace_back(k, FormCodec::encode(v));
    // Keys are left unencoded here. The stable sort compares lower-cased keys first and breaks
    // ties on the raw bytes, so keys differing only in case still get a fixed order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      const std::string la = lowerAscii(a.first);
      const std::string lb = lowerAscii(b.first);
      if (la != lb) return la < lb;
      return a.first < b.first;
    });
  } else {
    for (const auto& [k, v] : params) pairs.emplace_back(FormCodec::encode(k), FormCodec::encode(v));
    std::sort(pairs.begin(), pairs.end());
  }
  std::string out;
  // An empty params map yields an empty string.
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// The method goes in unencoded. The URL and the already-normalized parameters are encoded once
// more, so their '&' and '=' appear as %26 and %3D.
std::string OAuthVerifier::baseString(std::string_view method, std::string_view baseUrl,
                                      std::string_view normalizedParams) {
  std::string out(method);
  out.push_back('&');
  out += FormCodec::encode(baseUrl);
  out.push_back('&');
  out += FormCodec::encode(normalizedParams);
  return out;
}

std::string OAuthVerifier::sign(std::string_view baseString, std::string_view consumerSecret,
                                const std::optional<std::string>& tokenSecret) {
  // Without a token secret the key still ends in '&'.
  std::string key = FormCodec::encode(consumerSecret);
  key.push_back('&');
  if (tokenSecret) key += FormCodec::encode(*tokenSecret);
  return Base64::encode(Digest::hmacSha1(asBytes(key), asBytes(baseString)));
}

bool OAuthVerifier::verify(std::string_view method, const std::vector<std::string>& baseUrls,
                           const Params& params, std::string_view signature,
                           std::string_view consumerSecret,
                           const std::optional<std::string>& tokenSecret) {
  // Both normalizations are computed once and reused for every base URL.
  const std::string client = normalizedParameters(params, Ordering::CaseInsensitiveKeys);
  const std::string rfc = normalizedParameters(params, Ordering::Rfc5849);
  bool matched = false;
  for (const std::string& url : baseUrls) {
    for (const std::string* normalized : {&client, &rfc}) {
      // When the two orderings agree, the second signature would repeat the first, so it is
      // skipped.
      if (normalized == &rfc && rfc == client) continue;
      const std::string expected = sign(baseString(method, url, *normalized), consumerSecret,
                                        tokenSecret);
      // Keep comparing after a match so timing does not depend on which variant matched.
      matched |= Digest::equalConstantTime(asBytes(expected), asBytes(signature));
    }
  }
  // True if any URL and ordering matched. An empty baseUrls list gives false.
  return matched;
}

}  // namespace qx::devserver
