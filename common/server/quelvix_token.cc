/*
 * Converts a token and its secret to and from a two-key JSON object; unarchive(archive()) gives
 * back an equal token.
 */
#include "common/server/quelvix_token.h"

namespace qx {

QuelvixToken::QuelvixToken(std::string token, std::string secret)
    : token_(std::move(token)), secret_(std::move(secret)) {}

nlohmann::json QuelvixToken::archive() const {
  return nlohmann::json{{"token", token_}, {"secret", secret_}};
}

std::optional<QuelvixToken> QuelvixToken::unarchive(const nlohmann::json& archive) {
  // Any failed check yields nullopt, never a partial token; extra keys in the object are ignored.
  if (!archive.is_object()) return std::nullopt;
  auto token = archive.find("token");
  auto secret = archive.find("secret");
  if (token == archive.end() || secret == archive.end() || !token->is_string() ||
      !secret->is_string()) {
    return std::nullopt;
  }
  return QuelvixToken(token->get<std::string>(), secret->get<std::string>());
}

}  // namespace qx
