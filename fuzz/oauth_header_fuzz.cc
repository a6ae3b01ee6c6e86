// quelvix-server's "Authorization: OAuth ..." parser, and the normalised parameter text built
// from whatever it accepts.
// fuzz-libs: quelvix_server_core
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devserver/oauth_verifier.h"

using qx::devserver::OAuthVerifier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto header = OAuthVerifier::parseAuthorization(text, &why);
  if (!header) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // An accepted header must carry a consumer key, nonce and signature, a non-negative timestamp,
  // and signed parameters that leave out oauth_signature, so the signature is never part of the
  // text it signs.
  if (header->consumerKey.empty() || header->nonce.empty() || header->signature.empty() ||
      header->timestamp < 0 || header->signedParams.count("oauth_signature") != 0) {
    std::abort();
  }
  // Both orderings run over the same accepted parameters; the results are thrown away, so this
  // part checks only that normalising and verifying never crash.
  for (auto ordering : {OAuthVerifier::Ordering::CaseInsensitiveKeys,
                        OAuthVerifier::Ordering::Rfc5849}) {
    const std::string normalized = OAuthVerifier::normalizedParameters(header->signedParams, ordering);
    OAuthVerifier::verify("GET", {"http://127.0.0.1/api/alerts"}, header->signedParams,
                          header->signature, "secret", header->token);
    (void)normalized;
  }
  return 0;
}
