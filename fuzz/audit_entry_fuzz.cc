// A stored entry of the offline audit queue, which another program may have damaged: the raw
// row, and (the key being built in) any event text that decrypts, which must read back as it
// was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/server/qx_offline_audit_trail_reporter.h"

using qx::QXOfflineAuditTrailReporter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QXOfflineAuditTrailReporter::decryptEntry(qx::ByteView(data, size));
  const nlohmann::json event = nlohmann::json::parse(data, data + size, nullptr, false);
  if (event.is_discarded()) return 0;
  auto blob = QXOfflineAuditTrailReporter::encryptEntry(event);
  if (!blob) return 0;
  auto back = QXOfflineAuditTrailReporter::decryptEntry(*blob);
  if (!back || *back != event) std::abort();
  return 0;
}
