#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/util/bytes.h"

namespace qx {

// Base64 in two alphabets. The URL-safe form is written without padding and read strictly:
// optional trailing "=" padding only, no other characters, no data after padding and no
// non-zero leftover bits.
class Base64 {
 public:
  static std::string encodeUrl(ByteView data);
  static std::optional<Bytes> decodeUrl(std::string_view text);

  // Standard alphabet with "=" padding and no line breaks (OAuth signatures).
  static std::string encode(ByteView data);
  static std::optional<Bytes> decode(std::string_view text);
};

}  // namespace qx
