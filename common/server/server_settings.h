#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/server/deployment.h"

namespace qx {

// The server address book: production or staging, and the endpoint table keyed by path.
// Read-only once built.
class ServerSettings {
 public:
  // Built on first use from Deployment::load() and the "staging" preference.
  static ServerSettings& defaultSettings();

  ServerSettings(Deployment deployment, bool staging);

  // Endpoint path -> absolute URL ("" is the web site root).
  const std::map<std::string, std::string>& urlSettings() const { return urlSettings_; }
  // The URL of an endpoint of the table; empty when the path is not in it.
  std::string urlFor(const std::string& path) const;
  const std::string& secureFolderName() const { return secureFolderName_; }
  bool isStaging() const { return staging_; }
  const Deployment& deployment() const { return deployment_; }

  // Adds `path` below `host` (as one more path, "" for the host itself).
  void addServerSetting(const std::string& host, const std::string& path);

 private:
  Deployment deployment_;
  bool staging_;
  std::string secureFolderName_;
  std::map<std::string, std::string> urlSettings_;
};

}  // namespace qx
