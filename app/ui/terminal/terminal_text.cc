#include "app/ui/terminal/terminal_text.h"

#include <cstdio>

namespace qx {
namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequenceLength(std::string_view text, unsigned* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned value = 0;
  // C0 and C1 are left out because they could only begin overlong two-byte forms, and F5 and above
  // would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed: "\xe6\x9d" gives 0.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Every continuation byte must have the form 10xxxxxx; its low six bits are appended to the
    // value.
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *codePoint = value;
  return length;
}

}  // namespace

std::string TerminalText::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        appendEscape(out, "\\x%02X", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned codePoint = 0;
    const std::size_t length = sequenceLength(text.substr(i), &codePoint);
    if (length == 0) {
      // Only the lead byte is escaped here; the following bytes get their own turn, so "\xe6\x9d"
      // becomes two escapes.
      appendEscape(out, "\\x%02X", c);
      ++i;
    } else if (codePoint <= 0x9F) {
      appendEscape(out, "\\u%04X", codePoint);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace qx
