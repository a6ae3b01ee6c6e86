#pragma once

#include <cstdint>
#include <string>

namespace qx {

// A container the user asked to open while signed out; replayed through DecryptService once
// the user has signed in.
struct QXOpenFileObject {
  std::string fileName;
  std::uint32_t requestType = 0;
};

}  // namespace qx
