#pragma once

#include <string>

#include "common/platform/secret_store.h"

namespace qx {

// Secret items in the desktop's Secret Service (org.freedesktop.secrets) through libsecret,
// matched by the attributes "service" and "account" in the default collection.
class SecretServiceStore : public SecretStore {
 public:
  // True when a Secret Service answers on the session bus and its default collection can be
  // used without an unlock prompt, or a graphical session can show that prompt. Never starts
  // a bus. `why` receives the reason when false.
  static bool isUsable(std::string* why);

  SecretLookup find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             Error* error) override;
  bool remove(const std::string& service, const std::string& account, Error* error) override;
  std::string description() const override { return "Secret Service"; }
};

}  // namespace qx
