// The bounded JSON reader against the JSON library's own parser: same value whenever the text
// nests within the bound, nothing otherwise, and every accepted value can be written out.
// fuzz-dict: json
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/util/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int bound = size > 0 ? 1 + data[0] % 70 : qx::JsonText::kMaxDepth;
  const auto bounded = qx::JsonText::parse(text, bound);
  const bool within = qx::JsonText::nestsWithin(text, bound);
  if (bounded && !within) __builtin_trap();
  // The library's parser keeps its own stack, so even a deep text is safe to hand it here.
  const auto reference = nlohmann::json::parse(text, nullptr, false);
  if (within && bounded.has_value() == reference.is_discarded()) __builtin_trap();
  if (bounded) {
    if (*bounded != reference) __builtin_trap();
    (void)bounded->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
