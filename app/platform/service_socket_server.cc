/*
 * Runs a Unix-socket server for peers of the same uid. start() binds under a temporary name,
 * limits the mode to 0600, listens, renames the socket into place and starts a thread that runs
 * Core::run. That thread polls an eventfd, the listener and every connection; it splits input into
 * lines, answers "subscribe" itself and posts every other request to the dispatch loop. Replies
 * come back through ReplySlot, and broadcasts through post(); both travel over the mutex-guarded
 * inbox and the eventfd. stop() sets `stopping`, wakes and joins the thread, blocks later handler
 * calls, and unlinks the file only if it is still the socket start() created.
 */
#include "app/platform/service_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "app/platform/instance_lock.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {

namespace {

// File name that standardPath() joins to the instance lock's folder.
constexpr char kSocketName[] = "com.quelvix.distributedObject";
// Each recv() takes at most this much; `input` grows by it beforehand and shrinks back to what
// arrived.
constexpr std::size_t kReadChunk = 64 * 1024;

using Line = std::shared_ptr<const std::string>;

// Per-peer state, touched only by the socket thread. `output` holds shared lines, so one broadcast
// line is queued on every subscriber without a copy per connection.
struct Connection {
  int fd = -1;
  std::string input;
  // Lets processInput resume its newline search: after "a\nbc" is handled, "bc" remains and
  // `scanned` is 2, so when "d\n" arrives the search starts at offset 2.
  std::size_t scanned = 0;  // leading bytes of `input` known to hold no newline
  std::deque<Line> output;
  std::size_t outputOffset = 0;  // bytes of output.front() already sent
  // Unsent bytes across all of `output`, minus the part of the front line already sent; enqueue()
  // keeps it at or below kMaxQueuedBytes.
  std::size_t queuedBytes = 0;
  // Requests handed to the handler and not yet answered. At kMaxInFlight, run() stops polling for
  // input and processInput stops taking lines, so further lines stay in the kernel buffer.
  std::size_t inFlight = 0;
  bool subscribed = false;
  // Set at end of input or after an overlong line; the connection lives on until finished().
  bool readClosed = false;
};

// Fails on an empty path or one whose terminating NUL would not fit in sun_path; the copy includes
// that NUL.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// "/a/b/sock" gives "/a/b"; "sock" and "/sock" both give "/".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// True when a server accepts (or is too busy to accept) on `address`: a live one, not a file
// left by a crash.
enum class Probe { Live, Stale, Failed };
// Uses a nonblocking connect: success, or EAGAIN from a full backlog, means Live; ECONNREFUSED (no
// listener) means Stale; any other error is logged as Failed.
Probe probe(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::Failed;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc == 0 || error == EAGAIN) return Probe::Live;
  if (error == ECONNREFUSED) return Probe::Stale;
  Log::write(Log::Level::Warning, "service socket: probe of %s failed: %s", address.sun_path, std::strerror(error));
  return Probe::Failed;
}

}  // namespace

// Held by shared_ptr from core_ and from the socket thread's lambda. Dispatch tasks and reply
// slots keep only weak_ptrs, so they find nothing once both of those are gone.
struct ServiceSocketServer::Core : std::enable_shared_from_this<Core> {
  // Answers one request. A slot dropped unanswered (a handler that forgot, a dispatch loop that
  // ended) still answers, so the peer is not left waiting for its deadline.
  struct ReplySlot {
    std::weak_ptr<Core> core;
    std::uint64_t connection = 0;
    nlohmann::json id;
    // Its exchange() in send() lets only the first call deliver; the destructor sends an error
    // line only if no call came.
    std::atomic<bool> done{false};

    ReplySlot(std::weak_ptr<Core> c, std::uint64_t conn, nlohmann::json requestId)
        : core(std::move(c)), connection(conn), id(std::move(requestId)) {}
    ~ReplySlot() {
      if (!done.load()) deliver(ServiceMessageCodec::errorLine("the request was not answered", id));
    }
    void send(const nlohmann::json& reply) {
      if (done.exchange(true)) return;
      deliver(ServiceMessageCodec::replyLine(reply, id));
    }
    void deliver(std::string line) const {
      // Drops the line once Core is destroyed; post() also drops it after stop() sets `stopping`.
      if (auto c = core.lock()) c->post(connection, std::make_shared<const std::string>(std::move(line)));
    }
  };

  Handler handler;
  RunLoop loop;
  uid_t uid = 0;

  // Serialises handler calls against stop(); recursive so a handler may stop the server.
  std::recursive_mutex handlerMutex;
  // Set by stop() under handlerMutex after the join; dispatch tasks still queued check it and skip
  // the handler.
  bool handlerStopped = false;

  std::mutex mutex;  // guards the three below
  bool stopping = false;
  // Replies (connection > 0) and broadcasts (connection 0) for the socket thread.
  std::vector<std::pair<std::uint64_t, Line>> inbox;
  // post() writes to it, run() polls it and takeInbox() drains it.
  int wakeFd = -1;

  // Socket thread only.
  int listenFd = -1;
  // Keys come from nextId and are not reused, so a late reply to a closed connection finds no
  // entry and is dropped.
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t nextId = 1;
  // Set when accept fails with something other than EAGAIN; run() then leaves the listener out of
  // the poll set and wakes after one second instead.
  bool acceptPaused = false;

  // run() has normally closed the connections and the listener already. This covers a Core
  // released by start() before any thread ran.
  ~Core() {
    for (auto& entry : connections) ::close(entry.second.fd);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Connection 0 means a broadcast to every subscriber.
  void post(std::uint64_t connection, Line line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    inbox.emplace_back(connection, std::move(line));
    wake();
  }

  // Adds to the eventfd counter. The write fails only when the counter is already full, and then
  // the descriptor already polls readable.
  void wake() const {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) already means "awake".
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
  }

  void run();
  bool takeInbox(std::vector<std::pair<std::uint64_t, Line>>& events);
  void acceptAll();
  bool readInput(std::uint64_t id, Connection& c);
  bool processInput(std::uint64_t id, Connection& c);
  bool handleLine(std::uint64_t id, Connection& c, std::string_view line);
  void dispatch(std::uint64_t id, ServiceMessageCodec::Request request);
  static bool enqueue(Connection& c, Line line);
  static bool flush(Connection& c);
  static bool finished(const Connection& c) { return c.readClosed && c.inFlight == 0 && c.output.empty(); }
  void close(std::uint64_t id);
};

// Rebuilds the poll set every round: fds[0] is the eventfd, fds[1] the listener, then one entry
// per connection with its id at the same index in `ids`. A connection with no wanted events is
// still polled so that POLLERR and POLLHUP arrive. The loop ends only on stop or a hard poll
// failure.
void ServiceSocketServer::Core::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  std::vector<std::pair<std::uint64_t, Line>> events;
  std::vector<std::uint64_t> toClose;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    fds.push_back({listenFd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
    for (const auto& [id, c] : connections) {
      short wanted = 0;
      if (!c.readClosed && c.inFlight < kMaxInFlight) wanted |= POLLIN;
      if (!c.output.empty()) wanted |= POLLOUT;
      fds.push_back({c.fd, wanted, 0});
      ids.push_back(id);
    }
    // Out of descriptors: try accepting again a little later rather than spin on the backlog.
    const int timeout = acceptPaused ? 1000 : -1;
    // EINTR and ENOMEM only retry the round.
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      Log::write(Log::Level::Error, "service socket: poll failed: %s", std::strerror(errno));
      break;
    }
    acceptPaused = false;

    if (fds[0].revents != 0) {
      // False once stop() has begun; the thread then closes everything and returns.
      if (!takeInbox(events)) break;
      toClose.clear();
      for (auto& [target, line] : events) {
        // Closing is deferred through toClose because erasing from `connections` inside these
        // loops would break the iteration.
        if (target == 0) {
          for (auto& [id, c] : connections) {
            if (c.subscribed && !c.readClosed && !enqueue(c, line)) toClose.push_back(id);
          }
          continue;
        }
        const auto it = connections.find(target);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        // Guarded so the count never wraps below zero.
        if (c.inFlight > 0) --c.inFlight;
        // A freed slot lets lines held back in the buffer go on.
        if (!enqueue(c, line) || !processInput(target, c) || finished(c)) toClose.push_back(target);
      }
      events.clear();
      for (const auto id : toClose) close(id);
    }
    // Connections accepted here are not in `ids`, so they wait for the next round.
    if ((fds[1].revents & POLLIN) != 0) acceptAll();

    for (std::size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      const auto it = connections.find(ids[i]);
      // Skips connections already closed during the inbox handling above.
      if (it == connections.end()) continue;
      Connection& c = it->second;
      bool keep = (revents & POLLERR) == 0;
      // Flushes first, so queue space is freed before reading can create new replies.
      if (keep && (revents & POLLOUT) != 0) keep = flush(c);
      if (keep && (revents & POLLIN) != 0) {
        keep = readInput(ids[i], c);
      } else if ((revents & POLLHUP) != 0) {
        keep = false;  // the peer is gone in both directions
      }
      if (!keep || finished(c)) close(ids[i]);
    }
  }
  for (auto& entry : connections) ::close(entry.second.fd);
  connections.clear();
  ::close(listenFd);
  listenFd = -1;
}

// Reads the eventfd before taking the mutex. A post() landing between the two is included in this
// swap; its write then only causes one wakeup with an empty inbox. `events` is empty on entry, so
// the inbox is left empty.
bool ServiceSocketServer::Core::takeInbox(std::vector<std::pair<std::uint64_t, Line>>& events) {
  std::uint64_t counter = 0;
  [[maybe_unused]] const auto got = ::read(wakeFd, &counter, sizeof counter);
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) return false;
  events.swap(inbox);
  return true;
}

// Loops until EAGAIN. Refuses peers whose SO_PEERCRED uid differs from ours, and any peer beyond
// kMaxConnections.
void ServiceSocketServer::Core::acceptAll() {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Log::write(Log::Level::Warning, "service socket: accept failed: %s", std::strerror(errno));
        acceptPaused = true;
      }
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != uid) {
      Log::write(Log::Level::Warning, "service socket: refused a connection of uid %u (pid %d)",
                 static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
      ::close(fd);
      continue;
    }
    if (connections.size() >= kMaxConnections) {
      Log::write(Log::Level::Warning, "service socket: %zu connections open, refused pid %d",
                 connections.size(), static_cast<int>(peer.pid));
      ::close(fd);
      continue;
    }
    // Creates a default Connection under a fresh id.
    connections[nextId++].fd = fd;
  }
}

// EAGAIN and EINTR keep the connection; other recv errors drop it. A return of 0 is the end of
// input.
bool ServiceSocketServer::Core::readInput(std::uint64_t id, Connection& c) {
  const std::size_t had = c.input.size();
  c.input.resize(had + kReadChunk);
  const auto n = ::recv(c.fd, c.input.data() + had, kReadChunk, MSG_DONTWAIT);
  c.input.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    c.readClosed = true;
    // A last request without its newline still counts.
    if (!c.input.empty()) c.input.push_back('\n');
  }
  return processInput(id, c);
}

// Hands complete lines to handleLine until the in-flight limit is hit, the buffer holds no more
// newlines, or an overlong line appears. Consumed bytes are erased once at the end.
bool ServiceSocketServer::Core::processInput(std::uint64_t id, Connection& c) {
  std::size_t begin = 0;
  bool scannedAll = false;
  while (c.inFlight < kMaxInFlight) {
    const auto end = c.input.find('\n', std::max(begin, c.scanned));
    if (end == std::string::npos) {
      scannedAll = true;
      break;
    }
    // Leaves the overlong line in place; the length check after the erase rejects it.
    if (end - begin > ServiceMessageCodec::kMaxLineBytes) break;
    const bool ok = handleLine(id, c, std::string_view(c.input).substr(begin, end - begin));
    begin = end + 1;
    if (!ok) return false;
  }
  c.input.erase(0, begin);
  // Only a search that reached the end proves the rest free of newlines. A stop at the in-flight
  // limit resets this to 0, so the next pass searches from the start.
  c.scanned = scannedAll ? c.input.size() : 0;
  const auto newline = c.input.find('\n');
  // Catches both a complete overlong line and a partial line that has already passed the limit.
  const std::size_t lineLength = newline == std::string::npos ? c.input.size() : newline;
  if (lineLength > ServiceMessageCodec::kMaxLineBytes) {
    // Never buffer without bound: say why, then hang up.
    Log::write(Log::Level::Warning, "service socket: a line over %zu bytes, connection closed",
               ServiceMessageCodec::kMaxLineBytes);
    c.input.clear();
    c.readClosed = true;
    // The caller closes the connection on false, so this line gets only as far as enqueue's
    // immediate nonblocking flush takes it.
    enqueue(c, std::make_shared<const std::string>(ServiceMessageCodec::errorLine("line too long")));
    return false;
  }
  return true;
}

// Blank lines are skipped, and a line that fails to parse gets an error line but keeps the
// connection. Subscribe is answered here, never by the handler. Returns false only when the
// connection's output is over its limit or a send fails.
bool ServiceSocketServer::Core::handleLine(std::uint64_t id, Connection& c, std::string_view line) {
  auto parsed = ServiceMessageCodec::parseRequest(line);
  if (parsed.blank()) return true;
  if (!parsed.request) {
    Log::write(Log::Level::Warning, "service socket: refused a request: %s", parsed.error.c_str());
    return enqueue(c, std::make_shared<const std::string>(ServiceMessageCodec::errorLine(parsed.error, parsed.id)));
  }
  if (parsed.request->kind == ServiceMessageCodec::Kind::Subscribe) {
    c.subscribed = true;
    return enqueue(c, std::make_shared<const std::string>(
                          ServiceMessageCodec::replyLine({{"subscribed", true}}, parsed.request->id)));
  }
  ++c.inFlight;
  dispatch(id, std::move(*parsed.request));
  return true;
}

// The ReplySlot is owned only by copies of `reply`. Once the local pointer is reset, the last copy
// to be destroyed unanswered makes the slot send its error line, including when a task is dropped
// or skips the handler.
void ServiceSocketServer::Core::dispatch(std::uint64_t id, ServiceMessageCodec::Request request) {
  const std::weak_ptr<Core> weak = weak_from_this();
  auto slot = std::make_shared<ReplySlot>(weak, id, request.id);
  Reply reply = [slot](const nlohmann::json& body) { slot->send(body); };
  slot.reset();
  // Never waits: the dispatch loop may be busy for long, the socket thread must not be.
  loop.post([weak, request = std::move(request), reply = std::move(reply)]() mutable {
    const auto core = weak.lock();
    if (!core) return;
    std::lock_guard<std::recursive_mutex> lock(core->handlerMutex);
    // Returning here destroys `reply`. Its error line is sent only if Core still exists and is not
    // stopping.
    if (core->handlerStopped || !core->handler) return;
    core->handler(request, std::move(reply));
  });
}

// Example: with 3.9 MiB unsent and the 4 MiB cap, a 200 KiB line drops the connection. Otherwise
// the line is queued and sending starts at once.
bool ServiceSocketServer::Core::enqueue(Connection& c, Line line) {
  if (c.queuedBytes + line->size() > kMaxQueuedBytes) {
    Log::write(Log::Level::Warning, "service socket: a peer stopped reading, connection dropped");
    return false;
  }
  c.queuedBytes += line->size();
  c.output.push_back(std::move(line));
  return flush(c);
}

// Sends until the queue is empty or the kernel buffer is full. `outputOffset` tracks a partly sent
// line. MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. EAGAIN returns
// true, and run() then polls for POLLOUT.
bool ServiceSocketServer::Core::flush(Connection& c) {
  while (!c.output.empty()) {
    const std::string& line = *c.output.front();
    const auto n = ::send(c.fd, line.data() + c.outputOffset, line.size() - c.outputOffset,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.outputOffset += static_cast<std::size_t>(n);
    c.queuedBytes -= static_cast<std::size_t>(n);
    if (c.outputOffset == line.size()) {
      c.output.pop_front();
      c.outputOffset = 0;
    }
  }
  return true;
}

// Does nothing for an id already removed.
void ServiceSocketServer::Core::close(std::uint64_t id) {
  const auto it = connections.find(id);
  if (it == connections.end()) return;
  ::close(it->second.fd);
  connections.erase(it);
}

std::string ServiceSocketServer::standardPath() {
  return parentOf(InstanceLock::standardPath()) + "/" + kSocketName;
}

ServiceSocketServer::ServiceSocketServer(Handler handler, RunLoop dispatchLoop)
    : handler_(std::move(handler)), dispatchLoop_(std::move(dispatchLoop)) {}

ServiceSocketServer::~ServiceSocketServer() { stop(); }

// Returns Started when already running. Order: check both addresses, ensure the private folder,
// inspect any existing file, create the descriptors, bind the temporary name, chmod, listen,
// rename, record the inode, start the thread, publish core_.
ServiceSocketServer::StartResult ServiceSocketServer::start(const std::string& path) {
  if (running()) return StartResult::Started;
  const std::string file = path.empty() ? standardPath() : path;
  const std::string folder = parentOf(file);
  // Bound under a private name first, made 0600, then renamed into place: the final name is never
  // reachable with a wider mode, and a stale file is replaced in one step.
  const std::string temporary = folder + "/.s" + std::to_string(::getpid());
  sockaddr_un address{};
  sockaddr_un temporaryAddress{};
  if (!socketAddress(file, address) || !socketAddress(temporary, temporaryAddress)) {
    Log::write(Log::Level::Error, "service socket: path too long for a socket: %s", file.c_str());
    return StartResult::Failed;
  }
  if (!Paths::ensurePrivateDirectory(folder)) return StartResult::Failed;

  struct stat st {};
  // lstat does not follow links, so a symlink here is "not a socket" and the start fails.
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Log::write(Log::Level::Error, "service socket: %s exists and is not a socket", file.c_str());
      return StartResult::Failed;
    }
    switch (probe(address)) {
      case Probe::Live: return StartResult::AlreadyRunning;
      case Probe::Failed: return StartResult::Failed;
      case Probe::Stale: break;
    }
  } else if (errno != ENOENT) {
    return StartResult::Failed;
  }

  auto core = std::make_shared<Core>();
  core->handler = handler_;
  core->loop = dispatchLoop_;
  core->uid = ::geteuid();
  core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Returning drops `core`, whose destructor closes whichever descriptor did open.
  if (core->wakeFd < 0 || core->listenFd < 0) {
    Log::write(Log::Level::Error, "service socket: %s", std::strerror(errno));
    return StartResult::Failed;
  }
  // On Linux the mode of the socket's inode is the starting mode of the file bind() makes.
  ::fchmod(core->listenFd, 0600);
  ::unlink(temporary.c_str());
  const auto fail = [&](const char* what) {
    Log::write(Log::Level::Error, "service socket: %s %s: %s", what, file.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return StartResult::Failed;
  };
  if (::bind(core->listenFd, reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof temporaryAddress) != 0) {
    return fail("bind");
  }
  if (::chmod(temporary.c_str(), 0600) != 0) return fail("chmod");
  // Listening before the rename means another launch's probe never sees the final name refuse a
  // connection, which it would take for a stale file.
  if (::listen(core->listenFd, SOMAXCONN) != 0) return fail("listen");
  // rename() replaces a stale socket file in one step.
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail("rename");
  if (::lstat(file.c_str(), &st) != 0) return fail("stat");
  // stop() compares against these before it unlinks.
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;
  path_ = file;

  try {
    thread_ = std::thread([core] {
      ::pthread_setname_np(::pthread_self(), "qx-service");
      core->run();
    });
  } catch (...) {
    Log::write(Log::Level::Error, "service socket: no thread for the socket");
    ::unlink(file.c_str());
    return StartResult::Failed;
  }
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    // Published only after the thread runs; broadcast() reads core_ under the same mutex.
    core_ = std::move(core);
  }
  Log::write(Log::Level::Info, "service socket: listening on %s", file.c_str());
  return StartResult::Started;
}

// Taking core_ first makes broadcast() see no server. Setting `stopping` and clearing the inbox
// under the mutex, then waking the thread, makes takeInbox() return false. The lock on
// handlerMutex after the join waits for a handler call in progress, and the recursive mutex lets a
// handler on this thread reach this point.
void ServiceSocketServer::stop() {
  if (!thread_.joinable()) return;
  std::shared_ptr<Core> core;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    core = std::move(core_);
  }
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->stopping = true;
    core->inbox.clear();
    core->wake();
  }
  thread_.join();
  {
    std::lock_guard<std::recursive_mutex> lock(core->handlerMutex);
    core->handlerStopped = true;
  }
  // Only our own file: a later server may have replaced it.
  struct stat st {};
  // Unlinks only if the device and inode still match the socket this server renamed into place.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_) {
    ::unlink(path_.c_str());
  }
}

// Copies core_ under the mutex so stop() may run at the same time; post() discards the line once
// stopping.
void ServiceSocketServer::broadcast(const nlohmann::json& record) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    core = core_;
  }
  if (!core) return;
  // A record that is not an object, or too long for a line, reaches subscribers as an error line.
  core->post(0, std::make_shared<const std::string>(ServiceMessageCodec::replyLine(record)));
}

}  // namespace qx
