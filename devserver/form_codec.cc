/*
 * Percent-encodes text, decodes form and header text, and parses form bodies into a sorted key
 * map. parse splits on '&' and '=' and hands each side to decode with '+' read as space. decode
 * then checks its result through isValidUtf8, so every key and value that comes out is valid UTF-8
 * without NUL bytes.
 */
#include "devserver/form_codec.h"

#include "common/util/utf8.h"

namespace qx::devserver {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string FormCodec::encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, reached when nothing is unreserved.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High and low nibbles index the hex table, so a space, 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> FormCodec::decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two more characters. For "%4", i is 0 and the size is 2, so 0 + 2 >= 2
      // rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%C3", hi is 12 and lo is 3, giving byte 195. Multi-byte characters are rebuilt byte
      // by byte and checked as a whole at the end.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<Params> FormCodec::parse(std::string_view text, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<Params> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Params params;
  if (text.empty()) return params;
  std::size_t start = 0;
  // Each pass takes the text up to the next '&'. For "a=1&", the first pass ends at the '&' and
  // start moves to 4, equal to the size. The second pass then sees an empty piece without '=' and
  // fails, so a trailing '&' is rejected.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // Only the first '=' splits, so "a=b=c" gives key a and value b=c.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return fail("form field without '='");
    auto key = decode(piece.substr(0, eq), true);
    auto value = decode(piece.substr(eq + 1), true);
    if (!key || !value) return fail("malformed percent-encoding");
    if (key->empty()) return fail("empty form field name");
    if (!params.emplace(std::move(*key), std::move(*value)).second) {
      return fail("duplicate form field");
    }
    start = end + 1;
    if (end == text.size()) break;
  }
  return params;
}

bool FormCodec::isValidUtf8(std::string_view text) {
  return text.find('\0') == std::string_view::npos && Utf8::isValid(text);  // NUL never belongs in a field
}

}  // namespace qx::devserver
