#include "devserver/deployment_file.h"

#include <regex>

namespace qx::devserver {

std::optional<nlohmann::json> DeploymentFile::make(const std::string& baseUrl,
                                                   const std::string& consumerKey,
                                                   const std::string& consumerSecret,
                                                   const std::optional<std::string>& caFile,
                                                   std::string* error) {
  // scheme://host[:port] with nothing after it but an optional "/".
  static const std::regex kUrl(R"((https?)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::([0-9]{1,5}))?/?)");
  std::smatch m;
  if (!std::regex_match(baseUrl, m, kUrl)) {
    if (error) *error = "the URL must look like http://HOST:PORT";
    return std::nullopt;
  }
  const bool https = m[1].str() == "https";
  const std::string host = m[2].str();
  std::string port = m[3].matched ? m[3].str() : (https ? "443" : "80");
  // The regex allows at most five digits, so stoi cannot overflow, but 99999 and 0 still have to
  // be refused here.
  if (std::stoi(port) > 65535 || std::stoi(port) == 0) {
    if (error) *error = "the port is out of range";
    return std::nullopt;
  }
  std::string base = baseUrl;
  // A matched URL is never empty; dropping the trailing slash makes api_host BASE/api rather than
  // BASE//api.
  if (base.back() == '/') base.pop_back();
  nlohmann::json file = {
      {"web_host", base},
      {"api_host", base + "/api"},
      {"staging_host", base},
      {"probe_host", host + ":" + port},
      {"consumer_key", consumerKey},
      {"consumer_secret", consumerSecret},
      {"support_email", "support@localhost"},
  };
  // A CA file only matters over TLS, so it is left out for http.
  if (https && caFile) file["ca_file"] = *caFile;
  return file;
}

}  // namespace qx::devserver
