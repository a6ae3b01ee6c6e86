#pragma once

#include <string>
#include <string_view>

namespace qx {

// Text from outside (server replies, the credential record, file names) made safe to print on a
// terminal: control characters, which could move the cursor, rewrite the title or fake other
// output, are shown as escapes instead of being sent to the terminal.
class TerminalText {
 public:
  // C0 controls and DEL become "\xNN", C1 controls "\u00NN", and bytes that are not UTF-8
  // "\xNN"; everything else is kept as it is.
  static std::string escape(std::string_view text);
};

}  // namespace qx
