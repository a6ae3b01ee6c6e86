#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qx {

// An OAuth access token. The archive form is {"token": ..., "secret": ...}.
class QuelvixToken {
 public:
  QuelvixToken() = default;
  QuelvixToken(std::string token, std::string secret);

  const std::string& token() const { return token_; }
  const std::string& secret() const { return secret_; }
  void setToken(std::string token) { token_ = std::move(token); }
  void setSecret(std::string secret) { secret_ = std::move(secret); }

  nlohmann::json archive() const;
  // nullopt unless `archive` is an object whose "token" and "secret" are strings.
  static std::optional<QuelvixToken> unarchive(const nlohmann::json& archive);

  bool operator==(const QuelvixToken&) const = default;

 private:
  std::string token_;
  std::string secret_;
};

}  // namespace qx
