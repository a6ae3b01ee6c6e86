#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devserver/account_service.h"
#include "devserver/error_reply.h"
#include "devserver/form_codec.h"
#include "devserver/key_service.h"
#include "devserver/store.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qx::devserver {

class GuardedServer;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 chooses a free port
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  std::size_t payloadLimit = 1u << 20;
  // One per open connection (clients keep connections alive); enough that slow or silent
  // clients, each held at most ApiServer::kRequestSeconds, do not take them all.
  int threads = 256;
  std::function<std::int64_t()> clock;           // Unix seconds; the system clock when empty
  std::function<void(const std::string&)> log;  // one line per request; nothing when empty
};

// The web host (at the root) and the API host (below "/api") on one origin.
class ApiServer {
 public:
  static constexpr std::int64_t kTimestampWindow = 300;
  // Seconds a connection may stay silent, idle between requests or within one, and a slow
  // reader may take to accept a reply, before the connection is dropped.
  static constexpr int kIdleSeconds = 2;
  static constexpr int kKeepAliveMaxCount = 50;
  // Seconds from a request's first byte until the whole of it must have arrived (and from a
  // reply's first byte until all of it must have left), however steadily the bytes trickle.
  static constexpr int kRequestSeconds = 4;

  ApiServer(Store& store, ServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the listening socket; false with a reason when that is impossible.
  bool bind(std::string* error);
  std::string baseUrl() const;
  int port() const { return port_; }
  // Serves until stop(); call after bind().
  bool run();
  void stop();

 private:
  enum class TokenUse { None, Required };
  struct Caller {
    UserRecord user;
    DeviceRecord device;
  };

  void routes();
  std::int64_t now() const;
  std::optional<Reply> collectParams(const httplib::Request& req, Params& params);
  // Checks the OAuth signature, timestamp, nonce and token; fills `caller` when a token is used.
  std::optional<Reply> authenticate(const httplib::Request& req, const Params& params,
                                    TokenUse use, std::optional<Caller>& caller);
  std::string webBase(const httplib::Request& req) const;

  Reply accessToken(const httplib::Request& req);
  Reply deviceRegistration(const httplib::Request& req);
  Reply passwordStrength(const httplib::Request& req);
  Reply userSettings(const httplib::Request& req, const std::string& email);
  Reply fileKey(const httplib::Request& req, const std::string& fingerprint);
  Reply linkCreate(const httplib::Request& req);
  Reply alerts(const httplib::Request& req);
  Reply dismissAlert(const httplib::Request& req, const std::string& id);
  Reply desktopLogin(const httplib::Request& req);
  Reply sharePage(const std::string& linkId);

  Store& store_;
  ServerOptions options_;
  AccountService accounts_;
  KeyService keys_;
  std::unique_ptr<GuardedServer> server_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace qx::devserver
