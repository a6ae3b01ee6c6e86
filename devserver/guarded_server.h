#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

namespace qx::devserver {

// The HTTP library's server with connections served through ConnectionStream: besides the
// library's per-call time-outs, a request must arrive whole, and a reply leave whole, within a
// deadline. TLS (when a certificate is given) is done here too, under the same deadline.
class GuardedServer final : public httplib::Server {
 public:
  // Plain HTTP unless both paths are given.
  GuardedServer(const std::optional<std::string>& certPath,
                const std::optional<std::string>& keyPath);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  bool is_valid() const override;
  bool tls() const { return tls_; }
  void setRequestDeadline(std::chrono::seconds deadline) { requestDeadline_ = deadline; }
  // The library listens with a backlog of 5, which drops connections when many clients connect
  // at once; Linux lets a listening socket's backlog be raised by calling listen() again.
  bool widenBacklog(int backlog);

 private:
  bool process_and_close_socket(socket_t sock) override;

  bool tls_ = false;
  SSL_CTX* ctx_ = nullptr;
  std::chrono::seconds requestDeadline_{5};
};

}  // namespace qx::devserver
