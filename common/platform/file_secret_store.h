#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/platform/secret_store.h"

namespace qx {

// Secret items in one JSON file (mode 0600) inside a private folder (mode 0700), for machines
// without a Secret Service. Every change rewrites the file atomically under an flock, so
// concurrent processes never lose each other's items.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::string folder);

  SecretLookup find(const std::string& service, const std::string& account) override;
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             Error* error) override;
  bool remove(const std::string& service, const std::string& account, Error* error) override;
  std::string description() const override;

  const std::string& filePath() const { return file_; }
  // Removes temporary files that a write interrupted by a crash left beside the file (they hold
  // secrets). Every change does this too, so a sign-out that removes items leaves none behind.
  void removeLeftovers();

 private:
  // Loads the items under the folder lock, lets `edit` change them (false: nothing changed) and
  // writes them back atomically.
  bool change(const std::function<bool(nlohmann::json&)>& edit, Error* error);

  std::string folder_;
  std::string file_;
};

}  // namespace qx
