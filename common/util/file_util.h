#pragma once

#include <optional>
#include <string>

#include "common/util/bytes.h"

namespace qx {

// Small file operations with the safety every caller needs.
class FileUtil {
 public:
  // Writes to a sibling temporary file, fsyncs it and its folder, then renames it over `path`.
  static bool writeAtomically(const std::string& path, ByteView data, unsigned mode = 0600);
  static std::optional<Bytes> readAll(const std::string& path, std::size_t limit = 64u << 20);
  // rename(2) that refuses to replace an existing destination.
  static bool renameNoReplace(const std::string& from, const std::string& to);
  static bool fsyncDirectoryOf(const std::string& path);
};

}  // namespace qx
