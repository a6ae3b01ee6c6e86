#pragma once

#include <string_view>

namespace qx {

class Utf8 {
 public:
  // Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut
  // short. NUL is a valid character here; callers that forbid it check for it themselves.
  static bool isValid(std::string_view text);
};

}  // namespace qx
