#include "common/server/email_check.h"

#include <regex>

namespace qx {

bool EmailCheck::isValid(const std::string& text) {
  static const std::regex kPattern(
      R"([a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)",
      std::regex::icase | std::regex::ECMAScript);
  // Long texts make std::regex recurse deeply; no real address is that long.
  if (text.size() > 1024) return false;
  return std::regex_search(text, kPattern);
}

}  // namespace qx
