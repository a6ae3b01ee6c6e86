#pragma once

#include "app/syncback/encryption_progress_ui.h"

namespace qx {

// The encryptor's progress as log lines: one per update that arrives, the last of a batch
// always among them.
class TerminalEncryptionProgress : public EncryptionProgressUi {
 public:
  void setItemsAndUpdate(const nlohmann::json& items) override;
  void close() override {}
};

}  // namespace qx
