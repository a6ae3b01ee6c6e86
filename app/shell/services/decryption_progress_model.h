#pragma once

#include <string>

namespace qx {

// What the decryption progress window shows; the handler pushes a copy on every change.
struct DecryptionProgressModel {
  bool visible = false;
  bool cancelEnabled = true;
  int totalItems = 0;
  int decryptedItems = 0;
  int failedItems = 0;
  std::string currentItem;  // container name (last path component)

  int maximum() const { return totalItems; }
  int value() const { return decryptedItems + failedItems; }
  // "Decrypted %d of %d files"
  std::string statusText() const;
};

}  // namespace qx
