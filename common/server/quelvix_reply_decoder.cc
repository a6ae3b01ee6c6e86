#include "common/server/quelvix_reply_decoder.h"

#include "common/util/utf8.h"
#include "common/util/json_text.h"

namespace qx {

std::optional<std::string> QuelvixReplyDecoder::decodeText(ByteView body) {
  std::string text = toString(body);
  if (!Utf8::isValid(text)) return std::nullopt;
  return text;
}

std::optional<nlohmann::json> QuelvixReplyDecoder::decodeJson(ByteView body, Error* error) {
  auto text = decodeText(body);
  if (!text) {
    if (error) *error = Error{kNotTextDomain, -1, nlohmann::json::object()};
    return std::nullopt;
  }
  auto json = JsonText::parseOrDiscarded(*text);
  // Like the platform's parser, only an object or an array counts as a reply.
  if (json.is_discarded() || !(json.is_object() || json.is_array())) {
    if (error) *error = Error{kNotJsonDomain, -2, nlohmann::json::object()};
    return std::nullopt;
  }
  return json;
}

}  // namespace qx
