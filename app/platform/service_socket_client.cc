/*
 * Talks to the application's Unix-domain socket as a client. exchange connects, checks that the
 * server runs as this user, sends one request line and reads one reply line, all against a single
 * deadline fixed when it starts. request() does this on a fresh connection that closes on return.
 * subscribe() does it with a Subscribe request and, once that is acknowledged, hands the socket
 * and any bytes read past the reply to a background thread, which passes each later line to the
 * record handler. unsubscribe(), which the destructor also calls, shuts the socket down to wake
 * the reader, joins the thread and closes the descriptor.
 */
#include "app/platform/service_socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/platform/service_socket_server.h"
#include "common/util/log.h"

namespace qx {

namespace {

using Status = ServiceSocketClient::Status;
using Result = ServiceSocketClient::Result;
using SteadyTime = std::chrono::steady_clock::time_point;
// A deadline that never comes; remainingMs turns it into poll's -1.
constexpr SteadyTime kNever = SteadyTime::max();
// Bytes asked for in each recv. The buffer grows by this much before the read and shrinks back to
// what arrived.
constexpr std::size_t kReadChunk = 64 * 1024;

// Closes its descriptor on destruction unless release() handed it on; reset() closes the old
// descriptor first.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result failure(Status status, std::string error) {
  Result result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// Milliseconds left for poll(): -1 for no deadline, 0 once it has passed.
int remainingMs(SteadyTime deadline) {
  if (deadline == kNever) return -1;
  // Rounded up, so a deadline 0.3 ms away gives 1 ms instead of 0, which would end the wait early.
  // Capped at 1,000,000 ms so it fits an int; past the cap, waitFor's loop simply polls again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`; Answered when ready.
Status waitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const int timeout = remainingMs(deadline);
    // A deadline that has passed ends the wait before any poll, even if the descriptor is ready.
    if (timeout == 0) return Status::TimedOut;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout);
    // Any revents counts as ready, including error or hang-up; the send or recv that follows
    // reports those.
    if (rc > 0) return Status::Answered;
    // EINTR and a poll time-out both loop, with the time left worked out again.
    if (rc < 0 && errno != EINTR) return Status::Failed;
  }
}

Result connectTo(const std::string& path, SteadyTime deadline, OwnedFd& out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL; an empty path gets the same refusal.
  if (path.empty() || path.size() >= sizeof address.sun_path) return failure(Status::Failed, "socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failure(Status::Failed, std::strerror(errno));
  // A blocking connect to a local socket waits for room in the listener's backlog for at most
  // the send time-out.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return failure(Status::TimedOut, "timed out");
  timeval limit{};
  // The remainder is split for SO_SNDTIMEO: 2,500,000 µs gives 2 s and 500,000 µs.
  limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ENOENT (no socket file) and ECONNREFUSED (a file but nobody listening) both mean no server.
    if (errno == ENOENT || errno == ECONNREFUSED) return failure(Status::NotRunning, "the application is not running");
    if (errno == EAGAIN || errno == EINPROGRESS) return failure(Status::TimedOut, "timed out connecting");
    return failure(Status::Failed, std::strerror(errno));
  }
  // Our requests carry paths: only a server of our own user may hear them.
  ucred peer{};
  socklen_t length = sizeof peer;
  // For a Unix stream socket, SO_PEERCRED gives the credentials of the process that created the
  // listening socket.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    return failure(Status::Failed, "the socket belongs to another user");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking from here on; writeAll and readLine wait in poll instead.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failure(Status::Failed, std::strerror(errno));
  // The caller gets the socket only on success; every early return closes it through fd's
  // destructor.
  out.reset(fd.release());
  return Result{Status::Answered, {}, {}};
}

Result writeAll(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A partial send just
    // moves past the bytes sent.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(Status::Failed, std::strerror(errno));
    const Status waited = waitFor(fd, POLLOUT, deadline);
    if (waited != Status::Answered) return failure(waited, "timed out sending");
  }
  return Result{Status::Answered, {}, {}};
}

// One line (without its newline) into `line`; what follows it stays in `buffer`.
Result readLine(int fd, std::string& buffer, SteadyTime deadline, std::string& line) {
  // scanned records how far the buffer was already searched, so each round looks for '\n' only in
  // new bytes.
  std::size_t scanned = 0;
  for (;;) {
    const auto end = buffer.find('\n', scanned);
    // A newline at index kMaxLineBytes or earlier ends a line of acceptable length; end ==
    // kMaxLineBytes is a line of exactly the maximum.
    if (end != std::string::npos && end <= ServiceMessageCodec::kMaxLineBytes) {
      line.assign(buffer, 0, end);
      buffer.erase(0, end + 1);
      return Result{Status::Answered, {}, {}};
    }
    // Without a newline, more than kMaxLineBytes buffered means the line is already too long.
    if (buffer.size() > ServiceMessageCodec::kMaxLineBytes) return failure(Status::Failed, "line too long");
    scanned = buffer.size();
    const Status waited = waitFor(fd, POLLIN, deadline);
    if (waited != Status::Answered) return failure(waited, "no reply");
    const std::size_t had = buffer.size();
    // Grows the string first so recv writes straight into it, then trims it to what arrived; when
    // n is negative the size goes back to `had`.
    buffer.resize(had + kReadChunk);
    const auto n = ::recv(fd, buffer.data() + had, kReadChunk, MSG_DONTWAIT);
    buffer.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    // The peer closed, even if part of a line sits in the buffer.
    if (n == 0) return failure(Status::Failed, "connection closed");
    // EAGAIN (poll woke without data) and EINTR go round again.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return failure(Status::Failed, std::strerror(errno));
    }
  }
}

// Connects, sends `request` and reads the reply line; `fd` and `buffer` keep the connection.
Result exchange(const std::string& path, const ServiceMessageCodec::Request& request,
                std::chrono::milliseconds timeout, OwnedFd& fd, std::string& buffer) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  const std::string line = ServiceMessageCodec::requestLine(request);
  // The + 1 allows for the trailing newline.
  if (line.size() > ServiceMessageCodec::kMaxLineBytes + 1) return failure(Status::Failed, "request too long");
  // One deadline covers connecting, sending and reading, so a slow connect leaves less time for
  // the reply.
  if (auto connected = connectTo(path, deadline, fd); connected.status != Status::Answered) return connected;
  if (auto sent = writeAll(fd.get(), line, deadline); sent.status != Status::Answered) return sent;
  std::string text;
  if (auto read = readLine(fd.get(), buffer, deadline, text); read.status != Status::Answered) return read;
  auto reply = ServiceMessageCodec::parseReply(text);
  if (!reply) return failure(Status::Failed, "malformed reply");
  return Result{Status::Answered, std::move(*reply), {}};
}

}  // namespace

// An empty path selects the server's standard socket path.
ServiceSocketClient::ServiceSocketClient(std::string path)
    : path_(path.empty() ? ServiceSocketServer::standardPath() : std::move(path)) {}

ServiceSocketClient::~ServiceSocketClient() { unsubscribe(); }

ServiceSocketClient::Result ServiceSocketClient::request(const ServiceMessageCodec::Request& request,
                                                         std::chrono::milliseconds timeout) const {
  // Each call opens its own connection, which closes when fd goes out of scope.
  OwnedFd fd;
  std::string buffer;
  return exchange(path_, request, timeout, fd, buffer);
}

ServiceSocketClient::Result ServiceSocketClient::subscribe(RecordHandler onRecord, ClosedHandler onClosed,
                                                           std::chrono::milliseconds timeout) {
  // Ends any earlier subscription first, so at most one reader thread runs per object.
  unsubscribe();
  ServiceMessageCodec::Request request;
  request.kind = ServiceMessageCodec::Kind::Subscribe;
  OwnedFd fd;
  std::string buffer;
  auto result = exchange(path_, request, timeout, fd, buffer);
  if (result.status != Status::Answered) return result;
  // The server must answer with "subscribed": true; otherwise its "error" text, when it is a
  // string, is passed on.
  const auto acknowledged = result.reply.find("subscribed");
  if (acknowledged == result.reply.end() || *acknowledged != true) {
    const auto error = result.reply.find("error");
    return failure(Status::Failed, error != result.reply.end() && error->is_string() ? error->get<std::string>()
                                                                                     : "subscription refused");
  }
  // Reset before the thread starts, so a flag left by an earlier unsubscribe does not hide a later
  // close.
  unsubscribing_.store(false);
  const int socket = fd.get();
  try {
    // The thread takes over the leftover buffer, which can already hold records the server sent
    // right after the acknowledgement.
    subscription_ = std::thread([this, socket, buffer = std::move(buffer), onRecord = std::move(onRecord),
                                 onClosed = std::move(onClosed)]() mutable {
      std::string line;
      // No deadline: the reader waits in poll for a line, the peer closing, or unsubscribe's
      // shutdown. onRecord runs on this thread, and lines that are not objects are skipped.
      while (readLine(socket, buffer, kNever, line).status == Status::Answered) {
        if (auto record = ServiceMessageCodec::parseReply(line); record && onRecord) onRecord(*record);
      }
      // onClosed runs only when the stream ended for a reason other than unsubscribe.
      if (!unsubscribing_.load() && onClosed) onClosed();
    });
  } catch (...) {
    // fd still owns the socket here, so it closes on return.
    return failure(Status::Failed, "no thread for the subscription");
  }
  // Taken from fd only once the thread exists. The thread uses the raw number, which stays open
  // until unsubscribe closes it after the join.
  subscriptionFd_ = fd.release();
  return result;
}

void ServiceSocketClient::unsubscribe() {
  if (!subscription_.joinable()) return;
  unsubscribing_.store(true);
  // Wakes the reader, which then sees the end of the stream.
  ::shutdown(subscriptionFd_, SHUT_RDWR);
  // Joined before closing, so the reader cannot poll a closed or reused descriptor.
  subscription_.join();
  ::close(subscriptionFd_);
  subscriptionFd_ = -1;
}

}  // namespace qx
