#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qx {

inline constexpr const char* kQuelvixErrorDomain = "QuelvixErrorDomain";

// The error record that crosses Parts: a domain, an integer code and a user-info map.
struct Error {
  std::string domain;
  long code = 0;
  nlohmann::json userInfo = nlohmann::json::object();

  static Error make(std::string domain, long code, std::string description = {});
  // "NSLocalizedDescription" from the user info, else "domain (code)".
  std::string description() const;
};

}  // namespace qx
