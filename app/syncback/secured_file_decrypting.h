#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qx {

// Turns one container into a plain file. The secured-file handler implements it; the sync-back
// engine asks it for working copies (type DecryptToPath) without knowing the key machinery.
class SecuredFileDecrypting {
 public:
  enum RequestType : std::uint32_t {
    DecryptInPlace = 0,  // beside the container, on a free name; the container is deleted
    OpenInCache = 1,     // into the local file cache, registered for write-back, then opened
    DecryptToPath = 2,   // exactly attributes["decryptedFilePath"]; the caller owns the result
  };

  virtual ~SecuredFileDecrypting() = default;

  // Synchronous, on the calling thread; never waits for the main thread for DecryptToPath.
  // True when the plain file was produced and the container's MAC verified.
  virtual bool decryptSecuredFile(const std::string& path, std::uint32_t type,
                                  const nlohmann::json& attributes, bool showAlerts) = 0;
};

}  // namespace qx
