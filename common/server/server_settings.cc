/*
 * Builds the endpoint table by joining each known web path to the web host and each API path to
 * the API host. In staging, both are replaced by the staging host, with the API paths placed under
 * its /api. The default instance is created once, lazily, from the loaded deployment and the
 * staging preference, and is never freed.
 */
#include "common/server/server_settings.h"

#include "common/util/log.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

std::string joinPath(const std::string& host, const std::string& path) {
  if (path.empty()) return host;
  std::string out = host;
  while (!out.empty() && out.back() == '/') out.pop_back();
  std::string rest = path;
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  return out + "/" + rest;
}

const char* const kWebPaths[] = {
    "",
    "accounts/device_registration",
    "accounts/password_strength",
    "accounts/password/reset",
    "accounts/desktop_login",
    "help",
    "myaccount",
};
const char* const kApiPaths[] = {
    "oauth/access_token", "v3/keys/file", "v3/user", "v3/link/create", "alerts",
};

}  // namespace

ServerSettings& ServerSettings::defaultSettings() {
  // As a function-local static, it is initialised only once, even when the first calls run
  // concurrently.
  static ServerSettings* settings = [] {
    const bool staging = Preferences::standard().getBool("staging").value_or(false);
    return new ServerSettings(Deployment::load(), staging);
  }();
  return *settings;
}

ServerSettings::ServerSettings(Deployment deployment, bool staging)
    : deployment_(std::move(deployment)), staging_(staging) {
  secureFolderName_ = staging_ ? "QuelvixStaging" : "Quelvix";
  const std::string webHost = staging_ ? deployment_.stagingHost : deployment_.webHost;
  const std::string apiHost =
      staging_ ? joinPath(deployment_.stagingHost, "api") : deployment_.apiHost;
  if (staging_) Log::write("### STAGING MODE (%s) ###", webHost.c_str());
  for (const char* path : kWebPaths) addServerSetting(webHost, path);
  for (const char* path : kApiPaths) addServerSetting(apiHost, path);
}

std::string ServerSettings::urlFor(const std::string& path) const {
  auto it = urlSettings_.find(path);
  return it == urlSettings_.end() ? std::string() : it->second;
}

void ServerSettings::addServerSetting(const std::string& host, const std::string& path) {
  urlSettings_[path] = joinPath(host, path);
}

}  // namespace qx
