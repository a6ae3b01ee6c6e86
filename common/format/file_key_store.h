#pragma once

#include <string>

namespace qx {

// Where a freshly written container's key descriptor is kept, under the base64url text of the
// container's fingerprint. The key cache implements it.
class FileKeyStore {
 public:
  virtual ~FileKeyStore() = default;
  virtual bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) = 0;
};

}  // namespace qx
