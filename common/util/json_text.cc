/*
 * Parses JSON text from outside after a flat pre-scan that counts bracket depth outside strings,
 * rejecting text that nests too deep before the library builds anything. Every parse variant goes
 * through the string_view parse, which turns a parse error into nullopt instead of an exception.
 */
#include "common/util/json_text.h"

namespace qx {

bool JsonText::nestsWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // Inside a string a backslash escapes the next character, so \" does not end the string and
      // brackets in it are not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With maxDepth 3, "[[[]]]" passes, and the fourth opener of "[[[[]]]]" returns false.
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // Unbalanced closers make the text invalid; the parser reports that.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> JsonText::parse(std::string_view text, int maxDepth) {
  if (!nestsWithin(text, maxDepth)) return std::nullopt;
  // The final false asks the library to return a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> JsonText::parse(ByteView bytes, int maxDepth) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxDepth);
}

nlohmann::json JsonText::parseOrDiscarded(std::string_view text, int maxDepth) {
  auto value = parse(text, maxDepth);
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json JsonText::parseOrDiscarded(ByteView bytes, int maxDepth) {
  return parseOrDiscarded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxDepth);
}

std::optional<nlohmann::json> JsonText::parseObject(std::string_view text, int maxDepth) {
  auto value = parse(text, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace qx
