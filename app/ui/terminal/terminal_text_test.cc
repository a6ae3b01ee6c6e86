#include "app/ui/terminal/terminal_text.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(TerminalText, ControlCharactersFromOutsideAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"user@example.com", "user@example.com"},
      {"Grüße, 東京 🙂", "Grüße, 東京 🙂"},
      {"", ""},
      // Escape sequences that would retitle the window, clear the screen or fake a new line.
      {"a\x1b]0;pwned\x07@example.com", "a\\x1B]0;pwned\\x07@example.com"},
      {"x\x1b[2J\r\nquelvix: Signed out.", "x\\x1B[2J\\x0D\\x0Aquelvix: Signed out."},
      {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7F"},
      // C1 controls written as UTF-8 (U+009B is a one-character CSI) and as raw bytes.
      {"\xc2\x9b" "31m", "\\u009B31m"},
      {"\x9b" "31m", "\\x9B31m"},
      // Not UTF-8: truncated, overlong and surrogate forms.
      {"\xe6\x9d", "\\xE6\\x9D"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TerminalText::escape(text), expected) << expected;
}

}  // namespace
}  // namespace qx
