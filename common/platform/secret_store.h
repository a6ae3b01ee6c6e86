#pragma once

#include <memory>
#include <string>

#include "common/util/error.h"

namespace qx {

// One item of a secret store, found by service and account. Lookups tell "absent" apart from
// "the store failed", so that a caller never mistakes a store failure for an empty record and
// overwrites it.
struct SecretLookup {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::NotFound;
  std::string secret;  // only with Found
  Error error;         // only with Failed; never carries the secret
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretLookup find(const std::string& service, const std::string& account) = 0;
  // Adds or replaces the item.
  virtual bool store(const std::string& service, const std::string& account,
                     const std::string& secret, Error* error) = 0;
  // True when the item is gone afterwards, also when it never existed.
  virtual bool remove(const std::string& service, const std::string& account, Error* error) = 0;
  // For logs and `quelvix status`: "Secret Service" or "file store (PATH)".
  virtual std::string description() const = 0;

  // The store for this user: the file store when QUELVIX_SECRET_STORE=file or when no usable
  // Secret Service answers on the session bus; QUELVIX_SECRET_STORE=secret-service insists on
  // the Secret Service. Decided once per call; callers keep the result.
  static std::shared_ptr<SecretStore> openDefault();
  // <data home>/com.quelvix.Quelvix/secrets (0700): the file store's folder and the lock that
  // serialises record updates between processes.
  static std::string privateFolder();
};

}  // namespace qx
