#pragma once

#include <string>

namespace qx {

// The sign-up form's e-mail check: the text must contain an address somewhere (the match need
// not cover the whole text; the server checks strictly).
class EmailCheck {
 public:
  static bool isValid(const std::string& text);
};

}  // namespace qx
