/*
 * Turns each encryption progress update into one info log line built from its secured and total
 * item counts.
 */
#include "app/ui/terminal/terminal_encryption_progress.h"

#include "common/util/log.h"

namespace qx {

void TerminalEncryptionProgress::setItemsAndUpdate(const nlohmann::json& items) {
  // Missing counts read as 0.
  const long secured = items.value("securedItems", 0L);
  const long total = items.value("totalItems", 0L);
  Log::line(Log::Level::Info, statusText(secured, total));
}

}  // namespace qx
