#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qx::devserver {

using Params = std::map<std::string, std::string>;

// Percent-encoding as the client signs and sends it, and strict decoding of what arrives.
class FormCodec {
 public:
  // Every byte outside ALPHA / DIGIT / "-" "." "_" "~" becomes "%XX" (upper-case hex).
  static std::string encode(std::string_view text);

  // Decodes "%XX" escapes (and "+" as space when asked). Fails on a malformed escape or when the
  // result is not valid UTF-8.
  static std::optional<std::string> decode(std::string_view text, bool plusIsSpace);

  // application/x-www-form-urlencoded: "k=v&k=v". Rejects malformed escapes, invalid UTF-8,
  // empty or duplicate keys and pieces without "=". An empty text is an empty map.
  static std::optional<Params> parse(std::string_view text, std::string* why = nullptr);

  static bool isValidUtf8(std::string_view text);
};

}  // namespace qx::devserver
