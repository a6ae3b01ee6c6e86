#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/form_codec.h"

namespace qx::devserver {

// The protocol parameters of an "Authorization: OAuth ..." header.
struct OAuthHeader {
  std::string consumerKey;
  std::optional<std::string> token;
  std::string nonce;
  std::int64_t timestamp = 0;
  std::string signature;
  // Every oauth_* parameter except the signature: they take part in the signed set.
  Params signedParams;
};

// HMAC-SHA1 request signatures (OAuth 1.0a). The client sorts parameter keys without regard to
// case and writes them unencoded; RFC 5849 encodes keys and sorts bytewise. The two agree for
// the lower-case keys the client sends; a request is accepted when either construction matches,
// so independent OAuth libraries and the client are both served.
class OAuthVerifier {
 public:
  enum class Ordering { CaseInsensitiveKeys, Rfc5849 };

  static std::optional<OAuthHeader> parseAuthorization(std::string_view value,
                                                       std::string* why = nullptr);

  static std::string normalizedParameters(const Params& params, Ordering ordering);
  static std::string baseString(std::string_view method, std::string_view baseUrl,
                                std::string_view normalizedParams);
  // Standard Base64 of HMAC-SHA1(base string) keyed with encode(consumer secret) "&"
  // encode(token secret), the token part empty without a token.
  static std::string sign(std::string_view baseString, std::string_view consumerSecret,
                          const std::optional<std::string>& tokenSecret);

  // `params` is the signed set: request parameters plus the header's oauth_* parameters.
  static bool verify(std::string_view method, const std::vector<std::string>& baseUrls,
                     const Params& params, std::string_view signature,
                     std::string_view consumerSecret,
                     const std::optional<std::string>& tokenSecret);
};

}  // namespace qx::devserver
