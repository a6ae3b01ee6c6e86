#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qx::devserver {

// The client's deployment file pointing at this server: web host at the base URL, API host
// below "/api", staging on the same origin, the probe at the server's own address.
class DeploymentFile {
 public:
  static std::optional<nlohmann::json> make(const std::string& baseUrl,
                                            const std::string& consumerKey,
                                            const std::string& consumerSecret,
                                            const std::optional<std::string>& caFile,
                                            std::string* error);
};

}  // namespace qx::devserver
