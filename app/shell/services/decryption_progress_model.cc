/*
 * Formats into a fixed 64-byte buffer, where snprintf truncates rather than writes past the end.
 */
#include "app/shell/services/decryption_progress_model.h"

#include <cstdio>

namespace qx {

std::string DecryptionProgressModel::statusText() const {
  char text[64];
  std::snprintf(text, sizeof text, "Decrypted %d of %d files", decryptedItems, totalItems);
  return text;
}

}  // namespace qx
