// A queued key request as read back from the offline audit trail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/keys/quelvix_obtain_key.h"

using qx::QuelvixObtainKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QuelvixObtainKey::parseSerializationDate(text);
  auto request = QuelvixObtainKey::parseSerializedRequest(text);
  if (request) {
    // What reads back formats to a date that reads back to the same second.
    const std::string date = QuelvixObtainKey::formatSerializationDate(request->timestamp);
    auto again = QuelvixObtainKey::parseSerializationDate(date);
    if (!again || QuelvixObtainKey::formatSerializationDate(*again) != date) std::abort();
  }
  return 0;
}
