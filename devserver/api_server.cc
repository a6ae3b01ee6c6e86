/*
 * Serves the client's HTTP API and a few HTML pages on one embedded server. The constructor
 * configures the server and registers its routes; bind and then run start it, and stop, also
 * called from the destructor, ends it. Signed API handlers follow one order: collectParams merges
 * the query and form body, then authenticate checks the OAuth signature, timestamp, token and
 * nonce and yields the calling user and device. The handler then works on the store or delegates
 * to the account or key service. Every route is wrapped so that thrown exceptions become a 500
 * error body.
 */
#include "devserver/api_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/json_text.h"
#include "common/util/log.h"
#include "devserver/dashboard_page.h"
#include "devserver/guarded_server.h"
#include "devserver/oauth_verifier.h"

namespace qx::devserver {
namespace {

using nlohmann::json;

constexpr const char* kHtml = "text/html; charset=utf-8";
// A nonce must outlive every timestamp that still passes the check (up to the window ahead).
static_assert(Store::kNonceLifetime >= 2 * ApiServer::kTimestampWindow);
// The upper bound in bytes for any single text field read through field().
constexpr std::size_t kMaxFieldLength = 4096;

std::string dump(const json& value) {
  // Produces compact output. Bad UTF-8 in strings is replaced, so dumping never throws on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply jsonReply(const json& value) { return Reply{200, dump(value), "application/json"}; }

Reply unauthorized(ErrorCode code, std::string_view message) {
  return ErrorReply::make(401, code, message);
}

Reply malformed(std::string_view message) {
  return ErrorReply::make(400, ErrorCode::MalformedRequest, message);
}

// The access-token answer of sign-in and sign-up, form-encoded.
Reply tokenReply(const AccountService::Token& token) {
  // Both values are form-encoded, so the body parses back as exactly two key-value pairs.
  return Reply{200,
               "oauth_token=" + FormCodec::encode(token.token) +
                   "&oauth_token_secret=" + FormCodec::encode(token.secret),
               "application/x-www-form-urlencoded"};
}

std::string lowerAscii(std::string text) {
  // Casting to unsigned char keeps tolower defined for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const std::string* find(const Params& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// Required text field of at most kMaxFieldLength bytes; empty allowed only when asked.
const std::string* field(const Params& params, const char* key, bool allowEmpty = false) {
  const std::string* value = find(params, key);
  // A missing, oversized or (unless allowed) empty field all give nullptr, so callers treat them
  // alike.
  if (!value || value->size() > kMaxFieldLength || (!allowEmpty && value->empty())) return nullptr;
  return value;
}

Reply deviceBlocked() { return ErrorReply::make(403, ErrorCode::DeviceBlocked, "This device is blocked."); }

// The xAuth fields that sign-in and sign-up share.
struct XAuth {
  const std::string* email = nullptr;
  const std::string* password = nullptr;
  const std::string* mode = nullptr;
  const std::string* deviceId = nullptr;
  const std::string* deviceName = nullptr;

  // Only the device name may be empty. Each other field that is missing or bad leaves its pointer
  // null, which complete() reports.
  explicit XAuth(const Params& params)
      : email(field(params, "x_auth_username")),
        password(field(params, "x_auth_password")),
        mode(field(params, "x_auth_mode")),
        deviceId(field(params, "quelvix_deviceid")),
        deviceName(field(params, "quelvix_devicename", true)) {}
  bool complete() const { return email && password && mode && deviceId && deviceName; }
  // Valid only after complete() has returned true, because it dereferences mode.
  bool clientMode() const { return *mode == "client_auth"; }
};

std::string printable(std::string_view text) {
  // Keeps at most 300 bytes and turns control characters into '?', so request text cannot split
  // one log entry into several lines.
  std::string out(text.substr(0, 300));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::optional<std::int64_t> policyNumber(const std::map<std::string, std::string>& policies,
                                         const char* name, std::int64_t fallback) {
  auto it = policies.find(name);
  if (it == policies.end()) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(it->second.c_str(), &end, 10);
  // Empty text, trailing characters and negative values all fall back, so "-5" and "10m" read as
  // the fallback. The result therefore always holds a value.
  if (it->second.empty() || *end != '\0' || value < 0) return fallback;
  return value;
}

std::string policyText(const std::map<std::string, std::string>& policies, const char* name,
                       const std::string& fallback) {
  auto it = policies.find(name);
  // An empty stored value also falls back.
  return it == policies.end() || it->second.empty() ? fallback : it->second;
}

}  // namespace

ApiServer::ApiServer(Store& store, ServerOptions options)
    : store_(store), options_(std::move(options)), accounts_(store), keys_(store) {
  // Whether TLS is on is read back from the built server, not from the options.
  server_ = std::make_unique<GuardedServer>(options_.tlsCert, options_.tlsKey);
  // Replies go out as headers and body; without this, the body of a reply on a kept-alive
  // connection waits for the client's delayed ACK (about 40 ms per request).
  server_->set_tcp_nodelay(true);
  tls_ = server_->tls();
  // Routes are registered once here, before bind or run can be called.
  routes();
}

ApiServer::~ApiServer() { stop(); }

std::int64_t ApiServer::now() const {
  // An injected clock, when set, replaces wall time for every timestamp check and record.
  return options_.clock ? options_.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

bool ApiServer::bind(std::string* error) {
  // An invalid server at this point means the TLS files could not be loaded; nothing has been
  // bound yet.
  if (!server_->is_valid()) {
    if (error) *error = "the TLS certificate or key cannot be loaded";
    return false;
  }
  // Port 0 lets the system pick a free port, which port_ then records for baseUrl.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) {
      if (error) *error = "cannot listen on " + options_.host;
      return false;
    }
  } else {
    if (!server_->bind_to_port(options_.host, options_.port)) {
      if (error) *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
      return false;
    }
    port_ = options_.port;
  }
  // A backlog of 1024 queued connections is requested after binding; failing to get it counts as a
  // bind failure.
  if (!server_->widenBacklog(1024)) {
    if (error) *error = "cannot widen the listen backlog";
    return false;
  }
  return true;
}

std::string ApiServer::baseUrl() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.host + "]" : options_.host;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

// Blocks until stop is called; bind must have succeeded first.
bool ApiServer::run() { return server_->listen_after_bind(); }

void ApiServer::stop() {
  if (server_) server_->stop();
}

std::string ApiServer::webBase(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  // Links use the Host header the client sent, so a shared link carries the name by which the
  // client reached the server. Without that header, the bound address is used.
  if (host.empty()) return baseUrl();
  return std::string(tls_ ? "https" : "http") + "://" + host;
}

void ApiServer::routes() {
  // Copies the status, body and content type of a Reply onto the library's response.
  auto send = [](httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
  };
  // Nothing thrown inside a handler leaves it: the client gets a 500 with an error body.
  auto guard = [send](auto fn) {
    return [fn, send](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      try {
        reply = fn(req);
      } catch (const std::exception& e) {
        Log::write(Log::Level::Error, "devserver: handler failed: %s", e.what());
        reply = ErrorReply::forStatus(500);
      } catch (...) {
        reply = ErrorReply::forStatus(500);
      }
      send(res, reply);
    };
  };
  auto& s = *server_;
  // Bodies over the configured limit are refused by the library before any handler runs.
  s.set_payload_max_length(options_.payloadLimit);
  // Each open connection holds a worker. A client that connects and says nothing, or stops
  // halfway through a request, gives its worker back after these few seconds, and one that
  // sends its request a byte at a time after the request deadline; with more workers than a
  // burst of such connections can hold within those times, real clients are not kept waiting.
  // A connection serves a bounded number of requests before it is closed and the client
  // reconnects.
  s.setRequestDeadline(std::chrono::seconds(kRequestSeconds));
  s.set_keep_alive_max_count(kKeepAliveMaxCount);
  s.set_keep_alive_timeout(kIdleSeconds);
  s.set_read_timeout(kIdleSeconds);
  s.set_write_timeout(kIdleSeconds);
  // At least two worker threads are used, whatever the options say.
  const int threads = std::max(2, options_.threads);
  // The library calls this factory to build its worker pool.
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };

  s.Post("/api/oauth/access_token", guard([this](const auto& req) { return accessToken(req); }));
  s.Post("/accounts/device_registration",
         guard([this](const auto& req) { return deviceRegistration(req); }));
  s.Get("/accounts/password_strength",
        guard([this](const auto& req) { return passwordStrength(req); }));
  // The captured segment is the e-mail address whose settings are requested.
  s.Get(R"(/api/v3/user/([^/]+))",
        guard([this](const auto& req) { return userSettings(req, req.matches[1].str()); }));
  // The fingerprint segment may be empty here; it is passed to the key service as it stands.
  s.Post(R"(/api/v3/keys/file/([^/]*))",
         guard([this](const auto& req) { return fileKey(req, req.matches[1].str()); }));
  s.Post("/api/v3/link/create", guard([this](const auto& req) { return linkCreate(req); }));
  s.Get("/api/alerts", guard([this](const auto& req) { return alerts(req); }));
  // At most 18 digits keeps the id inside int64, which lets dismissAlert parse it without a range
  // check.
  s.Post(R"(/api/alerts/([0-9]{1,18})/dismiss)",
         guard([this](const auto& req) { return dismissAlert(req, req.matches[1].str()); }));
  s.Post("/accounts/desktop_login", guard([this](const auto& req) { return desktopLogin(req); }));
  // Share pages take no signature; anyone with the link id can open one.
  s.Get(R"(/s/([A-Za-z0-9_-]{1,64}))",
        guard([this](const auto& req) { return sharePage(req.matches[1].str()); }));

  // Builds a handler that ignores the request and returns a fixed HTML page.
  auto staticPage = [](const char* title, const char* body) {
    return [title, body](const httplib::Request&) {
      return Reply{200, DashboardPage::page(title, body), kHtml};
    };
  };
  s.Get("/", guard(staticPage("Quelvix development server",
                              "<p>This server stands in for the Quelvix service during "
                              "development and tests. Sign in from the client to see your "
                              "dashboard.</p>")));
  s.Get("/help", guard(staticPage("Help", "<p>Help pages are not served here.</p>")));
  s.Get("/myaccount",
        guard(staticPage("My account", "<p>Open this page from the client to sign in.</p>")));
  s.Get("/accounts/password/reset",
        guard(staticPage("Password reset",
                         "<p>Ask the operator: <code>quelvix-server admin password</code>.</p>")));

  s.set_error_handler([send](const httplib::Request&, httplib::Response& res) {
    // Only responses left without a body, such as the library's own 404 for an unknown route, get
    // the standard error body. Handler replies keep theirs.
    if (res.body.empty()) send(res, ErrorReply::forStatus(res.status));
  });
  // Covers exceptions that escape outside the guard wrapper.
  s.set_exception_handler([send](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) { send(res, ErrorReply::forStatus(500)); });
  // No logger is installed unless a log callback was given.
  if (options_.log) {
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // Only the request line and outcome: parameters and headers may hold secrets.
      options_.log(printable(req.remote_addr) + " \"" + printable(req.method) + " " +
                   printable(req.path) + "\" " + std::to_string(res.status) + " " +
                   std::to_string(res.body.size()));
    });
  }
}

std::optional<Reply> ApiServer::collectParams(const httplib::Request& req, Params& params) {
  // The query is read from the raw target, not from the library's parsed parameters, so
  // FormCodec's decoding rules and error messages apply.
  std::string_view target = req.target;
  const std::size_t q = target.find('?');
  std::string why;
  // Starts as an empty map, so a target without '?' has no query parameters.
  std::optional<Params> query = Params{};
  if (q != std::string_view::npos) query = FormCodec::parse(target.substr(q + 1), &why);
  if (!query) return malformed("Malformed query: " + why);
  params = std::move(*query);
  if (!req.body.empty()) {
    const std::string type = lowerAscii(req.get_header_value("Content-Type"));
    // A non-empty body needs a form content type. rfind at position 0 is a prefix test, so
    // "application/x-www-form-urlencoded; charset=utf-8" also passes.
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0) {
      return ErrorReply::make(415, ErrorCode::MalformedRequest,
                              "The body must be application/x-www-form-urlencoded.");
    }
    auto body = FormCodec::parse(req.body, &why);
    if (!body) return malformed("Malformed form body: " + why);
    for (auto& [k, v] : *body) {
      // A name that appears in both the query and the body is refused, instead of one value
      // silently winning.
      if (!params.emplace(k, std::move(v)).second) return malformed("Duplicate parameter.");
    }
  }
  for (const auto& [k, v] : params) {
    if (k.rfind("oauth_", 0) == 0) return malformed("OAuth parameters belong in the header.");
  }
  // No reply means success; any reply returned is the error to send.
  return std::nullopt;
}

std::optional<Reply> ApiServer::authenticate(const httplib::Request& req, const Params& params,
                                             TokenUse use, std::optional<Caller>& caller) {
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) {
    return unauthorized(ErrorCode::InvalidSignature, "The request is not signed.");
  }
  std::string why;
  auto header = OAuthVerifier::parseAuthorization(authorization, &why);
  if (!header) return unauthorized(ErrorCode::InvalidSignature, "Bad OAuth header: " + why);

  // The consumer key and secret come from the store's settings; if either is missing, every signed
  // request is refused.
  const auto consumerKey = store_.setting("consumer_key");
  const auto consumerSecret = store_.setting("consumer_secret");
  if (!consumerKey || !consumerSecret ||
      !Digest::equalConstantTime(asBytes(*consumerKey), asBytes(header->consumerKey))) {
    return unauthorized(ErrorCode::UnknownConsumer, "Unknown consumer key.");
  }
  const std::int64_t current = now();
  // With a window of W seconds at time T, the timestamp must lie in T-W to T+W inclusive.
  if (header->timestamp < current - kTimestampWindow ||
      header->timestamp > current + kTimestampWindow) {
    return unauthorized(ErrorCode::StaleTimestamp, "The request timestamp is out of range.");
  }

  std::optional<DeviceRecord> device;
  // Sign-in, sign-up and the password rules must carry no token. Required endpoints must carry a
  // live one whose device still has a secret.
  if (use == TokenUse::None) {
    if (header->token) {
      return unauthorized(ErrorCode::InvalidToken, "This request takes no access token.");
    }
  } else {
    if (!header->token) return unauthorized(ErrorCode::InvalidToken, "An access token is required.");
    device = store_.deviceByToken(*header->token);
    if (!device || !device->tokenSecret) {
      return unauthorized(ErrorCode::InvalidToken, "Unknown or revoked access token.");
    }
  }

  // The base URL as the client saw it: the Host header, with and without an explicit default
  // port (the client writes any explicit port), and the path decoded or as sent.
  const std::string host = req.get_header_value("Host");
  if (host.empty()) return malformed("The Host header is missing.");
  const std::string scheme = tls_ ? "https" : "http";
  const std::string defaultPort = tls_ ? ":443" : ":80";
  std::vector<std::string> hosts{host};
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // A colon after the last ']' marks a port: "[::1]" alone has none, while "[::1]:443" has one.
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!hasPort) {
    hosts.push_back(host + defaultPort);
  } else if (host.size() > defaultPort.size() &&
             host.compare(host.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
    // With TLS, "host:443" also adds "host", and "host" also adds "host:443", so either spelling
    // the client signed verifies.
    hosts.push_back(host.substr(0, host.size() - defaultPort.size()));
  }
  std::vector<std::string> paths{req.path};
  const std::string rawPath = req.target.substr(0, req.target.find('?'));
  if (rawPath != req.path) paths.push_back(rawPath);
  std::vector<std::string> baseUrls;
  for (const auto& h : hosts) {
    // Hosts are lowercased; the original spelling is tried as well when it differs. Two hosts
    // times two paths, plus two more, gives at most six candidate URLs.
    for (const auto& p : paths) baseUrls.push_back(scheme + "://" + lowerAscii(h) + p);
  }
  if (lowerAscii(host) != host) {
    for (const auto& p : paths) baseUrls.push_back(scheme + "://" + host + p);
  }

  Params signedSet = params;
  // Header parameters join the query and body ones. A header value replaces a same-named entry,
  // which collectParams has already ruled out for oauth_ names.
  for (const auto& [k, v] : header->signedParams) signedSet[k] = v;
  const std::optional<std::string> tokenSecret =
      device ? device->tokenSecret : std::optional<std::string>();
  if (!OAuthVerifier::verify(req.method, baseUrls, signedSet, header->signature, *consumerSecret,
                             tokenSecret)) {
    return unauthorized(ErrorCode::InvalidSignature, "Invalid signature.");
  }
  // Only a correctly signed request uses up its nonce.
  if (!store_.useNonce(header->consumerKey, header->token.value_or(""), header->nonce,
                       header->timestamp, current)) {
    return unauthorized(ErrorCode::ReplayedNonce, "This nonce was used before.");
  }
  // Token-less requests stop here, with no caller.
  if (!device) return std::nullopt;

  auto user = store_.userById(device->userId);
  if (!user) return unauthorized(ErrorCode::InvalidToken, "The account no longer exists.");
  // caller is filled in before the block check, so fileKey can still record the refusal for a
  // blocked device.
  caller = Caller{std::move(*user), *device};
  if (device->blocked) {
    return deviceBlocked();
  }
  // The device's last use is recorded only for requests that got past every check.
  store_.touchDevice(device->id, current);
  return std::nullopt;
}

Reply ApiServer::accessToken(const httplib::Request& req) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::None, caller)) return *failure;
  const XAuth x(params);
  if (!x.complete()) {
    return malformed("x_auth_username, x_auth_password, x_auth_mode, quelvix_deviceid and "
                     "quelvix_devicename are required.");
  }
  if (!x.clientMode()) return malformed("x_auth_mode must be client_auth.");
  auto token = accounts_.signIn(*x.email, *x.password, *x.deviceId, *x.deviceName, now());
  // Maps service outcomes to HTTP: bad credentials give 401, a blocked device 403, and any other
  // failure 500.
  switch (token.outcome) {
    case AccountService::Outcome::Ok: break;
    case AccountService::Outcome::BadCredentials:
      return unauthorized(ErrorCode::BadCredentials, "Invalid e-mail address or password.");
    case AccountService::Outcome::DeviceBlocked:
      return deviceBlocked();
    default: return ErrorReply::forStatus(500);
  }
  return tokenReply(token);
}

Reply ApiServer::deviceRegistration(const httplib::Request& req) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::None, caller)) return *failure;
  const XAuth x(params);
  const std::string* first = field(params, "first_name");
  const std::string* last = field(params, "last_name");
  if (!x.complete() || !first || !last) {
    return malformed("first_name, last_name, x_auth_username, x_auth_password, x_auth_mode, "
                     "quelvix_deviceid and quelvix_devicename are required.");
  }
  if (!x.clientMode()) return malformed("x_auth_mode must be client_auth.");
  const std::int64_t current = now();
  // Sign-up enforces the password rules and sets no team.
  auto created =
      accounts_.createAccount(*x.email, *x.password, *first, *last, std::nullopt, true, current);
  switch (created.outcome) {
    case AccountService::Outcome::Ok: break;
    case AccountService::Outcome::Exists:
      return ErrorReply::make(403, ErrorCode::AccountExists, created.message);
    case AccountService::Outcome::Invalid:
      // Every Invalid outcome, including a bad e-mail address, is reported with the WeakPassword
      // code.
      return ErrorReply::make(400, ErrorCode::WeakPassword, created.message);
    default: return ErrorReply::make(500, ErrorCode::Internal, created.message);
  }
  // The account is read back to get the new user id for issueToken.
  auto user = store_.userByEmail(*x.email);
  if (!user) return ErrorReply::forStatus(500);
  auto token = accounts_.issueToken(user->id, *x.deviceId, *x.deviceName, current);
  if (token.outcome == AccountService::Outcome::DeviceBlocked) {
    return deviceBlocked();
  }
  if (token.outcome != AccountService::Outcome::Ok) return ErrorReply::forStatus(500);
  return tokenReply(token);
}

Reply ApiServer::passwordStrength(const httplib::Request& req) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::None, caller)) return *failure;
  // Returns the same rules that createAccount enforces at sign-up.
  return jsonReply(AccountService::passwordRules());
}

Reply ApiServer::userSettings(const httplib::Request& req, const std::string& email) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::Required, caller)) return *failure;
  const UserRecord& user = caller->user;
  // The whole address is compared case-insensitively, for ASCII letters only.
  if (lowerAscii(email) != lowerAscii(user.email)) {
    return ErrorReply::make(403, ErrorCode::NotAllowed, "You may only read your own settings.");
  }
  auto key = store_.keyForUser(user.id);
  if (!key) return ErrorReply::make(500, ErrorCode::Internal, "The account has no key pair.");
  const auto policies = store_.policies(user.id);
  const std::string folder = policyText(policies, "secure_folder_name", "Quelvix");
  // Defaults when no policy is set: cache lifetime 86400 seconds, auto-logoff 0, the folder name
  // above and a poll interval of 00:05:00.
  json settings = {
      {"user_salt", user.salt},
      {"public_key", key->publicKey},
      {"public_key_id", key->keyId},
      {"cache_lifetime", *policyNumber(policies, "cache_lifetime", 86400)},
      {"auto_logoff_timeout", *policyNumber(policies, "auto_logoff_timeout", 0)},
      {"cloud_accounts",
       json::array({{{"type", "dropbox"},
                     {"username", user.email},
                     {"secure_folders", json::array({{{"path", folder}, {"type", "dropbox"}}})}}})},
      {"secure_folder_name", {{"dropbox", folder}}},
      {"auto_update_appcast", {{"mac", ""}}},
      {"alert_poll_frequency", policyText(policies, "alert_poll_frequency", "00:05:00")},
      {"pwd_changed_time", user.pwdChangedTime},
  };
  // The team entry is present only for accounts that belong to a team.
  if (user.teamId) settings["team"] = {{"id", *user.teamId}, {"name", user.teamName}};
  return jsonReply(settings);
}

Reply ApiServer::fileKey(const httplib::Request& req, const std::string& fingerprint) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::Required, caller)) {
    // A blocked device still got a caller from authenticate, so the refused key request is
    // recorded before the 403 is returned.
    if (caller && caller->device.blocked) {
      keys_.recordRefused(caller->user, caller->device.deviceId, fingerprint, params, now(),
                          "device_blocked");
    }
    return *failure;
  }
  return keys_.handle(caller->user, caller->device, fingerprint, params, now());
}

Reply ApiServer::linkCreate(const httplib::Request& req) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::Required, caller)) return *failure;
  const std::string* path = field(params, "path");
  const std::string* toUser = field(params, "to_user");
  const std::string* service = field(params, "service_name", true);
  const std::string* cloudUser = field(params, "cloud_username", true);
  const std::string* expiry = field(params, "expiry", true);
  // Service name, cloud user and expiry are optional and are stored as empty text when absent.
  if (!path || !toUser) return malformed("\"path\" and \"to_user\" are required.");
  if (!AccountService::isPlausibleEmail(*toUser)) {
    return malformed("\"to_user\" is not an e-mail address.");
  }
  ShareRecord share;
  // The link id comes from 16 random bytes.
  share.linkId = Base64::encodeUrl(Digest::randomBytes(16));
  share.deviceId = caller->device.deviceId;
  share.serviceName = service ? *service : "";
  share.cloudUsername = cloudUser ? *cloudUser : "";
  share.path = *path;
  share.toUser = *toUser;
  share.expiry = expiry ? *expiry : "";
  share.created = now();
  if (!store_.addShare(caller->user.id, share)) return ErrorReply::forStatus(500);
  // The link is built from the Host the client used and matches the /s/ route.
  return jsonReply({{"linkURL", webBase(req) + "/s/" + share.linkId}, {"to_user", *toUser}});
}

Reply ApiServer::alerts(const httplib::Request& req) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::Required, caller)) return *failure;
  json list = json::array();
  for (const auto& [id, body] : store_.activeAlerts(caller->user.id)) {
    json alert = JsonText::parseOrDiscarded(body);
    // Stored bodies that no longer parse as an object are skipped rather than failing the whole
    // list.
    if (!alert.is_object()) continue;
    // The stored row id becomes the alert's id, which the dismiss route takes back.
    alert["id"] = id;
    list.push_back(std::move(alert));
  }
  return jsonReply(list);
}

Reply ApiServer::dismissAlert(const httplib::Request& req, const std::string& id) {
  Params params;
  std::optional<Caller> caller;
  if (auto failure = collectParams(req, params)) return *failure;
  if (auto failure = authenticate(req, params, TokenUse::Required, caller)) return *failure;
  const std::int64_t alertId = std::stoll(id);  // the route allows 1-18 digits only
  if (!store_.removeAlert(caller->user.id, alertId)) {
    return ErrorReply::make(404, ErrorCode::NotFound, "No such alert.");
  }
  return jsonReply({{"dismissed", alertId}});
}

Reply ApiServer::desktopLogin(const httplib::Request& req) {
  Params params;
  if (auto failure = collectParams(req, params)) return *failure;
  // This route takes no OAuth header. The proof is the 20-byte challenge: an HMAC-SHA1 of the
  // current 30-second step, keyed with the device's token secret.
  const std::string* challengeText = field(params, "challenge");
  const std::string* deviceText = field(params, "device");
  const std::string* username = field(params, "username");
  const std::string* nextText = field(params, "next", true);
  if (!challengeText || !deviceText || !username || !nextText) {
    return malformed("challenge, device, username and next are required.");
  }
  auto challenge = Base64::decode(*challengeText);
  auto deviceBytes = Base64::decode(*deviceText);
  auto nextBytes = Base64::decode(*nextText);
  // The challenge must decode to 20 bytes, the length of an HMAC-SHA1 result. next may decode to
  // empty text, which is replaced by "/" below.
  if (!challenge || challenge->size() != 20 || !deviceBytes || deviceBytes->empty() || !nextBytes) {
    return malformed("challenge, device and next must be Base64 of the joined shares.");
  }
  std::string next = toString(*nextBytes);
  // next must be a local path that starts with '/' and is valid UTF-8; otherwise the dashboard
  // gets "/".
  if (next.empty() || next[0] != '/' || !FormCodec::isValidUtf8(next)) next = "/";

  // An unknown user, an unknown device, a device without a token and a wrong challenge all get
  // this same reply.
  const Reply refused = unauthorized(ErrorCode::InvalidSignature, "Desktop sign-in refused.");
  auto user = store_.userByEmail(*username);
  if (!user) return refused;
  auto device = store_.device(user->id, toString(*deviceBytes));
  if (!device || !device->tokenSecret) return refused;
  const std::int64_t current = now();
  const std::int64_t step = current / 30;
  bool matched = false;
  // The steps just before and after the current one are also accepted. At time 95 the step is 3,
  // so counters 2, 3 and 4 are tried.
  for (std::int64_t s = step - 1; s <= step + 1; ++s) {
    std::uint8_t counter[8];
    // The counter is written big-endian: byte 0 holds bits 56 to 63 and byte 7 holds bits 0 to 7.
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
    const Bytes expected = Digest::hmacSha1(asBytes(*device->tokenSecret), ByteView(counter, 8));
    // All three steps are computed even after a match, using |= rather than an early exit.
    matched |= Digest::equalConstantTime(expected, *challenge);
  }
  if (!matched) return refused;
  // The block check comes after the challenge check, so only a holder of the secret learns that
  // the device is blocked.
  if (device->blocked) return deviceBlocked();
  // Each challenge opens one page.
  if (!store_.useNonce("desktop_login", std::to_string(device->id), *challengeText, current,
                       current)) {
    return unauthorized(ErrorCode::ReplayedNonce, "This sign-in link was used before.");
  }
  store_.touchDevice(device->id, current);
  // The dashboard shows at most 50 audit entries and 50 shares.
  return Reply{200,
               DashboardPage::dashboard(*user, next, store_.devices(user->id),
                                        store_.audit(user->id, 50), store_.shares(user->id, 50)),
               kHtml};
}

Reply ApiServer::sharePage(const std::string& linkId) {
  auto share = store_.shareByLink(linkId);
  if (!share) return ErrorReply::make(404, ErrorCode::NotFound, "No such link.");
  const auto& [record, from] = *share;
  // Every value taken from the share is HTML-escaped, since these texts come from clients.
  return Reply{200,
               DashboardPage::page("Shared file",
                                   "<p><b>" + DashboardPage::escape(from) + "</b> shared <code>" +
                                       DashboardPage::escape(record.path) + "</code> with <b>" +
                                       DashboardPage::escape(record.toUser) +
                                       "</b>. Open it with the Quelvix client.</p>"),
               kHtml};
}

}  // namespace qx::devserver
