#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/util/error.h"

namespace qx {

// Host names, the consumer pair, the reachability probe, the support address and an extra CA
// file: the configuration of one deployment. Read from the file named by QUELVIX_DEPLOYMENT,
// else /etc/quelvix/deployment.json, else built-in values pointing at a development server on
// the loopback interface.
class Deployment {
 public:
  static constexpr const char* kEnvironmentVariable = "QUELVIX_DEPLOYMENT";
  static constexpr const char* kSystemPath = "/etc/quelvix/deployment.json";

  std::string webHost;      // URL
  std::string apiHost;      // URL
  std::string stagingHost;  // URL
  std::string probeHost;    // "HOST:PORT"
  std::string consumerKey;
  std::string consumerSecret;
  std::string supportEmail;
  std::optional<std::string> caFile;

  static Deployment builtIn();
  // The configuration of this process (see above). A file that cannot be used is logged and
  // the built-in values are used instead: an unusable file never points requests elsewhere.
  static Deployment load();
  // Keys missing from the file keep their built-in values; a present key with a wrong type or
  // an unusable value makes the whole file fail.
  static std::optional<Deployment> loadFile(const std::string& path, Error* error = nullptr);
  static std::optional<Deployment> fromJson(const nlohmann::json& json, Error* error = nullptr);

  // probeHost split into host and port; nullopt when malformed.
  std::optional<std::pair<std::string, int>> probeAddress() const;
  static std::optional<std::pair<std::string, int>> parseHostPort(const std::string& text);
};

}  // namespace qx
