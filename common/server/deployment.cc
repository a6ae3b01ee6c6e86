/*
 * Loads the configuration of one deployment. `builtIn` supplies the defaults, and `fromJson`
 * overlays each present key after checking its type and form, including the probe host through
 * `parseHostPort`. `loadFile` reads and parses the file and resolves a relative CA path against
 * the file's folder. `load` takes the file from the environment variable, else the system path if
 * it exists, else the built-in values, and it also falls back to them after logging any load
 * error.
 */
#include "common/server/deployment.h"

#include <cstdlib>
#include <filesystem>

#include "common/server/http_url.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

constexpr const char* kDomain = "QuelvixDeploymentErrorDomain";

// Fills `error` only when the caller passed one and always returns false. Callers then return
// nullopt themselves.
bool fail(Error* error, const std::string& text) {
  if (error) *error = Error::make(kDomain, -1, text);
  return false;
}

}  // namespace

Deployment Deployment::builtIn() {
  Deployment d;
  d.webHost = "http://127.0.0.1:8080";
  d.apiHost = "http://127.0.0.1:8080/api";
  d.stagingHost = "http://127.0.0.1:8080";
  d.probeHost = "127.0.0.1:8080";
  d.consumerKey = "quelvixdevconsumer";
  d.consumerSecret = "quelvixdevelopmentconsumersecret";
  d.supportEmail = "support@localhost";
  return d;
}

std::optional<std::pair<std::string, int>> Deployment::parseHostPort(const std::string& text) {
  // Splits at the last colon so that a bracketed IPv6 literal keeps its inner colons. For example
  // "[::1]:8080" gives host "::1" and port 8080, while ":80" and "host:" are rejected.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // The size check rejects "[]", which would leave an empty host.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 literal must be bracketed
  }
  int port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is added and then checked, so "70000" fails at its last digit and long inputs
    // stop before the int can overflow. Leading zeros are accepted, so "h:0080" gives port 80.
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  // Port 0, for example from "h:0", is rejected.
  if (port == 0) return std::nullopt;
  return std::make_pair(host, port);
}

std::optional<std::pair<std::string, int>> Deployment::probeAddress() const {
  return parseHostPort(probeHost);
}

std::optional<Deployment> Deployment::fromJson(const nlohmann::json& json, Error* error) {
  if (!json.is_object()) {
    fail(error, "The deployment file does not hold a JSON object.");
    return std::nullopt;
  }
  // Starting from the built-in values is what lets missing keys keep their defaults.
  Deployment d = builtIn();
  struct Field {
    const char* key;
    std::string* target;
    bool isUrl;
  };
  const Field fields[] = {
      {"web_host", &d.webHost, true},
      {"api_host", &d.apiHost, true},
      {"staging_host", &d.stagingHost, true},
      {"probe_host", &d.probeHost, false},
      {"consumer_key", &d.consumerKey, false},
      {"consumer_secret", &d.consumerSecret, false},
      {"support_email", &d.supportEmail, false},
  };
  for (const Field& f : fields) {
    auto it = json.find(f.key);
    // A JSON null counts as a missing key.
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      fail(error, std::string("The deployment key \"") + f.key + "\" must be a non-empty text.");
      return std::nullopt;
    }
    const std::string& value = it->get_ref<const std::string&>();
    if (f.isUrl) {
      auto url = HttpUrl::parse(value);
      // A URL key must parse as a URL, carry no query, and contain no '#' anywhere in the text.
      if (!url || url->query() || value.find('#') != std::string::npos) {
        fail(error, std::string("The deployment key \"") + f.key +
                        "\" must be an http or https URL without query.");
        return std::nullopt;
      }
    }
    *f.target = value;
  }
  // Checked after the overlay, so the probe host is validated whether it came from the file or
  // from the built-in value.
  if (!parseHostPort(d.probeHost)) {
    fail(error, "The deployment key \"probe_host\" must have the form HOST:PORT.");
    return std::nullopt;
  }
  if (auto it = json.find("ca_file"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) {
      fail(error, "The deployment key \"ca_file\" must be a text.");
      return std::nullopt;
    }
    // Unlike the other keys, an empty ca_file is allowed and means no extra CA file.
    if (!it->get_ref<const std::string&>().empty()) d.caFile = it->get<std::string>();
  }
  return d;
}

std::optional<Deployment> Deployment::loadFile(const std::string& path, Error* error) {
  // The limit passed to readAll is 1 MiB (1 << 20 bytes).
  auto bytes = FileUtil::readAll(path, 1u << 20);
  if (!bytes) {
    fail(error, "The deployment file " + path + " cannot be read.");
    return std::nullopt;
  }
  auto json = JsonText::parseOrDiscarded(ByteView(*bytes));
  if (json.is_discarded()) {
    fail(error, "The deployment file " + path + " is not valid JSON.");
    return std::nullopt;
  }
  auto d = fromJson(json, error);
  if (!d) return std::nullopt;
  // A relative CA path is relative to the deployment file, not to the working folder.
  if (d->caFile && !std::filesystem::path(*d->caFile).is_absolute()) {
    // For example "ca.pem" in /etc/quelvix/deployment.json becomes /etc/quelvix/ca.pem.
    d->caFile = (std::filesystem::path(path).parent_path() / *d->caFile).string();
  }
  return d;
}

Deployment Deployment::load() {
  std::string path;
  // A set but empty variable counts as unset.
  if (const char* env = std::getenv(kEnvironmentVariable); env && *env) {
    path = env;
  } else {
    std::error_code ec;
    // A missing system file silently gives the built-in values. Only a file that exists but cannot
    // be used is logged.
    if (!std::filesystem::exists(kSystemPath, ec)) return builtIn();
    path = kSystemPath;
  }
  Error error;
  if (auto d = loadFile(path, &error)) return *d;
  Log::write(Log::Level::Error, "Deployment configuration unusable, using built-in values: %s",
             error.description().c_str());
  return builtIn();
}

}  // namespace qx
