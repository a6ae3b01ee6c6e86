#pragma once

#include <string>

namespace qx {

// Told when a container could not be decrypted into its working copy, so the next access
// tries again instead of serving what is there. The sync-back engine implements it.
class SyncBackCorruptionDelegate {
 public:
  virtual ~SyncBackCorruptionDelegate() = default;
  virtual void markTargetCorrupted(const std::string& target) = 0;
};

}  // namespace qx
