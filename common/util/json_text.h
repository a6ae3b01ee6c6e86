#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/util/bytes.h"

namespace qx {

// JSON text from outside the process (files, containers, server replies). Text nested deeper
// than maxDepth is refused before a parser builds it, so nothing that later walks the value
// (dump, comparisons, conversions) can recurse without bound. Never throws.
class JsonText {
 public:
  static constexpr int kMaxDepth = 64;

  // nullopt for text that is not JSON or that nests arrays and objects deeper than maxDepth.
  static std::optional<nlohmann::json> parse(std::string_view text, int maxDepth = kMaxDepth);
  static std::optional<nlohmann::json> parse(ByteView bytes, int maxDepth = kMaxDepth);
  // Same, with a discarded value in place of nullopt, for callers written against the library's
  // non-throwing parse.
  static nlohmann::json parseOrDiscarded(std::string_view text, int maxDepth = kMaxDepth);
  static nlohmann::json parseOrDiscarded(ByteView bytes, int maxDepth = kMaxDepth);
  // Same, and the value must be an object.
  static std::optional<nlohmann::json> parseObject(std::string_view text, int maxDepth = kMaxDepth);
  // Whether the brackets outside strings nest at most maxDepth deep (a bounded, flat scan).
  static bool nestsWithin(std::string_view text, int maxDepth);
};

}  // namespace qx
