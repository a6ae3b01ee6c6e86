#include "common/server/quelvix_reply_decoder.h"

namespace qx {

bool QuelvixReplyDecoder::isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> QuelvixReplyDecoder::decodeText(ByteView body) {
  std::string text = toString(body);
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<nlohmann::json> QuelvixReplyDecoder::decodeJson(ByteView body, Error* error) {
  auto text = decodeText(body);
  if (!text) {
    if (error) *error = Error{kNotTextDomain, -1, nlohmann::json::object()};
    return std::nullopt;
  }
  auto json = nlohmann::json::parse(*text, nullptr, false);
  // Like the platform's parser, only an object or an array counts as a reply.
  if (json.is_discarded() || !(json.is_object() || json.is_array())) {
    if (error) *error = Error{kNotJsonDomain, -2, nlohmann::json::object()};
    return std::nullopt;
  }
  return json;
}

}  // namespace qx
