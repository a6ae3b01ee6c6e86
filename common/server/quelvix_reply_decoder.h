#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

// Turns a server reply body into text and JSON. Replies are untrusted: nothing here throws.
class QuelvixReplyDecoder {
 public:
  static constexpr const char* kNotTextDomain = "Response data could not be decoded into text.";
  static constexpr const char* kNotJsonDomain = "Response text could not be decoded as JSON.";

  // The body as text when it is valid UTF-8 (ASCII is a subset).
  static std::optional<std::string> decodeText(ByteView body);

  // A JSON object or array; otherwise nullopt and *error = {kNotTextDomain, -1} or
  // {kNotJsonDomain, -2}.
  static std::optional<nlohmann::json> decodeJson(ByteView body, Error* error);
};

}  // namespace qx
