#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace qx::devserver {

// One accepted connection, plain or TLS, as the HTTP library's stream. Every wait for the peer
// is bounded twice: by the per-call time-out and by a deadline for the whole request (and one
// for the whole reply), so a client that sends a byte now and then cannot keep its worker.
// The socket is put into non-blocking mode; the stream neither owns nor closes it.
class ConnectionStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration readCall;   // longest silence within one read
    Clock::duration writeCall;  // longest stall within one write
    Clock::duration request;    // receiving a whole request, from its first byte
    Clock::duration reply;      // sending a whole reply, from its first byte
  };

  // `ssl` (may be null for plain HTTP) must already be attached to `fd`.
  ConnectionStream(int fd, SSL* ssl, Limits limits);

  // Starts the deadline of the next request; the reply's starts with its first byte written.
  void beginRequest();
  // The TLS handshake, within the request deadline. True at once for plain HTTP.
  bool handshake();
  // Waits until a request begins to arrive (or the peer closes) for at most `idle`, asking
  // `keepGoing` now and then so that a stopping server is not held up. False when nothing came.
  bool waitForRequest(Clock::duration idle, const std::function<bool()>& keepGoing);
  // Says goodbye on TLS; nothing for plain HTTP.
  void finish();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  enum class Wait { Ready, TimedOut, Failed };
  // Waits for `events` on the socket until the earlier of one call's time-out and `deadline`.
  Wait waitFor(short events, Clock::duration call, Clock::time_point deadline) const;
  bool buffered() const;
  // Receives into the buffer; >0 bytes, 0 at the peer's end, -1 on error or time-out.
  ssize_t fill();

  int fd_;
  SSL* ssl_;
  Limits limits_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  bool writing_ = false;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qx::devserver
