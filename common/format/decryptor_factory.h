#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "common/format/decryptor.h"

namespace qx {

class DecryptorFactory {
 public:
  // Picks the engine by "type" (any letter case) and fills it from the descriptor; null for an
  // unknown type or an incomplete descriptor.
  static std::unique_ptr<Decryptor> decryptorFromJson(const nlohmann::json& descriptor);
};

}  // namespace qx
