/*
 * Serves each accepted socket through a ConnectionStream, over TLS when the constructor built a
 * context from the certificate and key. process_and_close_socket attaches a per-connection SSL
 * object and runs the handshake. It then loops over keep-alive requests, each starting its own
 * deadline, and finally shuts down and closes the socket whatever happened.
 */
#include "devserver/guarded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "devserver/connection_stream.h"

namespace qx::devserver {
namespace {

// Combines the library's separate seconds and microseconds settings into one duration.
std::chrono::steady_clock::duration span(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

struct SslFree {
  void operator()(SSL* ssl) const { ::SSL_free(ssl); }
};

}  // namespace

GuardedServer::GuardedServer(const std::optional<std::string>& certPath,
                             const std::optional<std::string>& keyPath) {
  if (!certPath || !keyPath) return;
  tls_ = true;
  // tls_ stays true even if setup fails below, so is_valid reports the server unusable rather than
  // letting it serve plain HTTP.
  ctx_ = ::SSL_CTX_new(::TLS_server_method());
  if (!ctx_) return;
  ::SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  ::SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // If the chain or key fails to load, or the key does not match the certificate, the context is
  // freed and the server stays invalid.
  if (::SSL_CTX_use_certificate_chain_file(ctx_, certPath->c_str()) != 1 ||
      ::SSL_CTX_use_PrivateKey_file(ctx_, keyPath->c_str(), SSL_FILETYPE_PEM) != 1 ||
      ::SSL_CTX_check_private_key(ctx_) != 1) {
    ::SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

GuardedServer::~GuardedServer() {
  // The workers that use the context are gone once listening has ended.
  stop();
  if (ctx_) ::SSL_CTX_free(ctx_);
}

bool GuardedServer::is_valid() const { return !tls_ || ctx_ != nullptr; }

bool GuardedServer::widenBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::unique_ptr<SSL, SslFree> ssl;
  bool ret = false;
  if (tls_) {
    ssl.reset(::SSL_new(ctx_));
    // If the SSL object cannot be made or bound to the socket, the connection is closed without
    // serving anything.
    if (!ssl || ::SSL_set_fd(ssl.get(), sock) != 1) ssl.reset();
  }
  if (!tls_ || ssl) {
    // The request and the reply share the one configured deadline.
    const auto request = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        requestDeadline_);
    ConnectionStream stream(sock, ssl.get(),
                            {span(read_timeout_sec_, read_timeout_usec_),
                             span(write_timeout_sec_, write_timeout_usec_), request, request});
    // Tests whether the listening socket is still set; it is checked between requests and while
    // idling in waitForRequest.
    const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
    if (stream.handshake()) {
      // Serves at most keep_alive_max_count_ requests per connection and passes true for the final
      // one. With a count of 5, the fifth request gets true.
      for (std::size_t left = keep_alive_max_count_; left > 0 && running(); --left) {
        if (!stream.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_), running)) break;
        stream.beginRequest();
        bool closed = false;
        ret = process_request(stream, left == 1, closed, {});
        if (!ret || closed) break;
      }
    }
    stream.finish();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace qx::devserver
