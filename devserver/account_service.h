#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devserver/store.h"

namespace qx::devserver {

// Accounts, passwords and device tokens: what sign-up, sign-in and the admin command share.
class AccountService {
 public:
  explicit AccountService(Store& store) : store_(store) {}

  // The rules the sign-up form checks and the server enforces.
  static nlohmann::json passwordRules();
  static bool passwordMeetsRules(const std::string& password);
  static bool isPlausibleEmail(const std::string& email);

  enum class Outcome { Ok, Exists, Invalid, BadCredentials, DeviceBlocked, Failed };

  struct Created {
    Outcome outcome = Outcome::Failed;
    std::string message;
  };
  // Creates the account with its salt and RSA key pair. `enforceRules` is off for the operator.
  Created createAccount(const std::string& email, const std::string& password,
                        const std::string& firstName, const std::string& lastName,
                        const std::optional<std::string>& team, bool enforceRules,
                        std::int64_t now);

  struct Token {
    Outcome outcome = Outcome::Failed;
    std::string token;
    std::string secret;
  };
  // Checks e-mail and password, then registers the device and gives it a fresh token.
  Token signIn(const std::string& email, const std::string& password, const std::string& deviceId,
               const std::string& deviceName, std::int64_t now);
  // A fresh token for an already verified account (right after sign-up).
  Token issueToken(std::int64_t userId, const std::string& deviceId, const std::string& deviceName,
                   std::int64_t now);

 private:
  Store& store_;
};

}  // namespace qx::devserver
