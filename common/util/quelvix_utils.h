#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/util/bytes.h"

namespace qx {

// Byte utilities shared by the request layer and the container format.
class QuelvixUtils {
 public:
  // Standard Base64 with padding; nullopt for absent input.
  static std::optional<std::string> encodeData(const std::optional<Bytes>& data);
  static Bytes generateSignatureOverString(std::string_view text, ByteView key);
  static Bytes generateSHA256HashFrom(ByteView data);
  static std::optional<Bytes> generateXorFrom(ByteView a, ByteView b);
  // Sibling of `path` named ".~<random u32>~<last component>".
  static std::string getTempFileForFilePath(const std::string& path);
};

}  // namespace qx
