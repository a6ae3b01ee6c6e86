/*
 * Wraps one accepted socket, plain or TLS through OpenSSL, as a byte stream in which every wait is
 * bounded twice: by a per-call limit and by a deadline for the whole request or reply. The
 * constructor makes the socket non-blocking and opens the first request window. handshake(),
 * waitForRequest(), read() and write() then move data, and beginRequest() reopens the request
 * window and marks the reply as not begun. Reads go through an internal buffer refilled by fill(),
 * and all waiting funnels through waitFor(), which polls the socket.
 */
#include "devserver/connection_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qx::devserver {
namespace {

using Clock = ConnectionStream::Clock;

// On failure ip and port are left as the caller passed them.
void numericName(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, SSL* ssl, Limits limits)
    : fd_(fd), ssl_(ssl), limits_(limits) {
  // Non-blocking mode makes every recv, send and OpenSSL call return at once, so all waiting
  // happens in poll with a timeout. If fcntl fails, the socket stays as it was.
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  beginRequest();
}

// Starts the window in which the whole next request must arrive. Clearing writing_ makes the next
// write start a fresh reply deadline.
void ConnectionStream::beginRequest() {
  readDeadline_ = Clock::now() + limits_.request;
  writing_ = false;
}

ConnectionStream::Wait ConnectionStream::waitFor(short events, Clock::duration call,
                                                 Clock::time_point deadline) const {
  // The wait ends at whichever comes first, the per-call limit or the overall deadline; with a 2 s
  // limit and a deadline 1 s away it waits at most 1 s. Less than a millisecond left counts as
  // timed out. Each poll is capped at 60 s, and EINTR restarts it with the time still left.
  const Clock::time_point until = std::min(Clock::now() + call, deadline);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return Wait::Ready;  // errors and hang-ups surface in the next recv or send
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// Bytes already in buffer_, or decrypted and held by OpenSSL, never show up as socket readiness,
// so they are checked before any poll.
bool ConnectionStream::buffered() const {
  return begin_ < end_ || (ssl_ && ::SSL_pending(ssl_) > 0);
}

// Retries SSL_accept, polling in whichever direction OpenSSL asks for. The handshake counts
// against the first request's deadline, so a slow handshake leaves less time for the request.
bool ConnectionStream::handshake() {
  if (!ssl_) return true;
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_accept(ssl_);
    if (r == 1) return true;
    const int error = ::SSL_get_error(ssl_, r);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return false;
    if (waitFor(events, limits_.readCall, readDeadline_) != Wait::Ready) return false;
  }
}

bool ConnectionStream::waitForRequest(Clock::duration idle,
                                      const std::function<bool()>& keepGoing) {
  // Bytes already buffered mean the next request has begun, so no poll is needed.
  if (buffered()) return true;
  const Clock::time_point until = Clock::now() + idle;
  // Short slices, so that a server that stops is not kept waiting by idle connections.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // Returns false when keepGoing turns false, when the idle time runs out, or when poll fails.
  while (keepGoing()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    switch (waitFor(POLLIN, kSlice, until)) {
      case Wait::Ready: return true;
      case Wait::Failed: return false;
      case Wait::TimedOut: break;
    }
  }
  return false;
}

void ConnectionStream::finish() {
  if (!ssl_) return;
  ::ERR_clear_error();
  ::SSL_shutdown(ssl_);  // one attempt: the peer's answer is not waited for
}

// Waits for input under the current request deadline, unless bytes are already buffered.
bool ConnectionStream::is_readable() const {
  return buffered() || waitFor(POLLIN, limits_.readCall, readDeadline_) == Wait::Ready;
}

bool ConnectionStream::is_writable() const {
  // Before the first write of a reply there is no reply deadline yet, so a full reply window from
  // now is used.
  const Clock::time_point deadline = writing_ ? writeDeadline_ : Clock::now() + limits_.reply;
  return waitFor(POLLOUT, limits_.writeCall, deadline) == Wait::Ready;
}

// Replaces the buffer contents with one read. It returns the count, 0 when the peer closed (or
// sent a TLS close), or -1 on error or when the wait runs out. SSL_read may need the socket to be
// writable, so WANT_WRITE switches the poll to POLLOUT.
ssize_t ConnectionStream::fill() {
  begin_ = end_ = 0;
  for (;;) {
    short events = POLLIN;
    if (ssl_) {
      ::ERR_clear_error();
      const int r = ::SSL_read(ssl_, buffer_, sizeof buffer_);
      if (r > 0) {
        end_ = static_cast<std::size_t>(r);
        return r;
      }
      const int error = ::SSL_get_error(ssl_, r);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else if (error != SSL_ERROR_WANT_READ) return -1;
    } else {
      const ssize_t r = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (r > 0) {
        end_ = static_cast<std::size_t>(r);
        return r;
      }
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (waitFor(events, limits_.readCall, readDeadline_) != Wait::Ready) return -1;
  }
}

// Returns at most what is buffered, so a call may deliver fewer bytes than asked. fill() runs only
// when the buffer is empty, and its 0 or -1 is passed straight through.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (begin_ == end_) {
    const ssize_t got = fill();
    if (got <= 0) return got;
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // The first write after beginRequest() fixes the reply deadline, so every later write of the
  // same reply shares it.
  if (!writing_) {
    writing_ = true;
    writeDeadline_ = Clock::now() + limits_.reply;
  }
  std::size_t done = 0;
  // Loops until every byte is sent, so the result is either size or -1. SSL_write takes an int
  // length, so each call is capped at 1 MiB. MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE.
  while (done < size) {
    short events = POLLOUT;
    if (ssl_) {
      ::ERR_clear_error();
      const int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
      const int r = ::SSL_write(ssl_, ptr + done, chunk);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      const int error = ::SSL_get_error(ssl_, r);
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (error != SSL_ERROR_WANT_WRITE) return -1;
    } else {
      const ssize_t r = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    }
    if (waitFor(events, limits_.writeCall, writeDeadline_) != Wait::Ready) return -1;
  }
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    numericName(addr, len, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    numericName(addr, len, ip, port);
  }
}

}  // namespace qx::devserver
