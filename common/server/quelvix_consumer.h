#pragma once

#include <string>

namespace qx {

// The application's OAuth client identity. Immutable; the secret is never logged.
class QuelvixConsumer {
 public:
  QuelvixConsumer() = default;
  QuelvixConsumer(std::string key, std::string secret);

  // The pair of the deployment in use (ServerSettings::defaultSettings()).
  static QuelvixConsumer builtInConsumer();

  const std::string& key() const { return key_; }
  const std::string& secret() const { return secret_; }

 private:
  std::string key_;
  std::string secret_;
};

}  // namespace qx
