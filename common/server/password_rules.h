#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

// The server's password-strength rules for sign-up ("min_length" and a "complexity" map with
// "DIGITS", "PUNCTUATION" and "UPPER") and the check of a password against them.
class PasswordRules {
 public:
  struct Counts {
    std::size_t length = 0;  // in characters, not bytes
    std::size_t digits = 0;
    std::size_t punctuation = 0;
    std::size_t upper = 0;
  };
  // One line the sign-up view shows, with its check mark.
  struct Line {
    std::string text;
    bool met = false;
  };

  // No rules: every password passes.
  PasswordRules() = default;
  // nullopt when `reply` is not an object with those integers (the rules are then unknown).
  static std::optional<PasswordRules> fromJson(const nlohmann::json& reply);

  bool known() const { return known_; }
  long minLength() const { return minLength_; }

  // Each character counts in at most one class: digit, else punctuation, else upper case.
  static Counts count(const std::string& utf8Password);
  bool passes(const std::string& utf8Password) const;
  // "At least %d character%@", "At least %d digit%@", "At least %d capital letter%@"; none for
  // punctuation, none at all while no rules are known.
  std::vector<Line> lines(const std::string& utf8Password) const;

 private:
  bool known_ = false;
  long minLength_ = 0;
  long digits_ = 0;
  long punctuation_ = 0;
  long upper_ = 0;
};

}  // namespace qx
