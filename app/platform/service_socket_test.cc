/*
 * Tests the line-based JSON service protocol at two levels. The first tests cover the codec alone:
 * file URI encoding and decoding, request parsing with its error text and echoed id, and reply
 * lines. The rest run a real server and client over a Unix socket inside a private runtime
 * directory. The fixture builds RuntimeDir before the dispatch thread and the server, so the
 * server's standard path lands in that directory. Every request reaches recordingHandler, which
 * logs it under a mutex, notes whether it ran off the dispatch loop, and passes it to a swappable
 * behaviour. RawConnection bypasses the client to send split, malformed or oversized lines.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/service_message_codec.h"
#include "app/platform/service_socket_client.h"
#include "app/platform/service_socket_server.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Codec = ServiceMessageCodec;
using Kind = Codec::Kind;
using Request = Codec::Request;
using Status = ServiceSocketClient::Status;

// Upper bound on how long one readLine call waits for a complete line, so a silent server fails
// the test instead of hanging it.
constexpr auto kDeadline = 20s;

// Defaults to a null id and empty paths, type and arguments, so each table entry in the tests
// states only the fields it cares about.
Request makeRequest(Kind kind, nlohmann::json id = nullptr, std::vector<std::string> paths = {},
                    std::optional<int> type = std::nullopt, std::vector<std::string> arguments = {}) {
  Request request;
  request.kind = kind;
  request.id = std::move(id);
  request.paths = std::move(paths);
  request.type = type;
  request.arguments = std::move(arguments);
  return request;
}

// ---------------------------------------------------------------------------------------------
// The codec on its own.

TEST(ServiceMessageCodecTest, FileUrlsCarryAnyPathBytes) {
  // Each case is checked in both directions: the path must encode to exactly this URI and the URI
  // must decode back to exactly this path. That pins the encoder's output form, not just a round
  // trip. The cases show spaces, control bytes and bytes above 0x7F becoming uppercase %XX, '%'
  // '?' '#' '&' '=' '+' ':' '@' escaped too, and '~' '-' '_' '.' and repeated '/' kept as they
  // are.
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/home/ann/Dropbox/a b.quelvix", "file:///home/ann/Dropbox/a%20b.quelvix"},
      {"/x/\xff\xfe name", "file:///x/%FF%FE%20name"},  // not UTF-8
      {"/gr\xc3\xbc\xc3\x9f" "e", "file:///gr%C3%BC%C3%9Fe"},
      {"/%41?#&=+:@", "file:///%2541%3F%23%26%3D%2B%3A%40"},
      {"/~a-b_c.d//e/", "file:///~a-b_c.d//e/"},
      {"/\x01\n\x7f", "file:///%01%0A%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The encoder must be deterministic, since a different but decodable form would still fail
    // this comparison.
    EXPECT_EQ(Codec::encodeFileUri(c.path), c.uri);
    EXPECT_EQ(Codec::decodeFileUri(c.uri), c.path);
  }
}

// Decoding is more lenient than encoding. Scheme and host "localhost" are accepted in any case, a
// lowercase %2f decodes to '/', and sub-delimiters may appear unescaped. Any other host, a missing
// "//" authority, an empty path, a query or fragment, a raw space or non-ASCII byte, a malformed
// or %00 escape, or an embedded NUL gives nullopt. The last case passes length 11 so that the NUL
// survives; the literal-only constructor would stop at it.
TEST(ServiceMessageCodecTest, FileUrlsOfOtherWritersDecodeAndEverythingElseIsRefused) {
  const struct {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file://localhost/a", "/a"},
      {"FILE://LocalHost/a%2fb", "/a/b"},
      {"file:///a:b@c!$&'()*+,;=", "/a:b@c!$&'()*+,;="},
      {"file:////twice", "//twice"},
      {"file://host/a", std::nullopt},
      {"file://localhostx/a", std::nullopt},
      {"http:///a", std::nullopt},
      {"file:/a", std::nullopt},
      {"file:a", std::nullopt},
      {"file://", std::nullopt},
      {"file://localhost", std::nullopt},
      {"/plain/path", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%4", std::nullopt},
      {"file:///a%", std::nullopt},
      {"file:///a b", std::nullopt},
      {"file:///a?query", std::nullopt},
      {"file:///a#fragment", std::nullopt},
      {"file:///gr\xc3\xbc", std::nullopt},
      {std::string("file:///a\0b", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Codec::decodeFileUri(c.uri), c.path);
  }
}

// The echoed id is kept only when the line parsed as an object and the id is a string or an
// integer. An object id or 1.5 yields null even though one was sent. Invalid UTF-8 and deeply
// nested arrays are reported like syntax errors. Path errors name the failing index as paths[N], a
// type of 2 or of the string "1" is refused, and the share request wants "path" rather than
// "paths".
TEST(ServiceMessageCodecTest, WrongShapesAreRefusedWithTheIdWhenUsable) {
  const struct {
    std::string line;
    std::string error;  // found within the error text
    nlohmann::json id;
  } cases[] = {
      {"not json", "not a JSON object", nullptr},
      {"[1,2]", "not a JSON object", nullptr},
      {"{\"request\":\"show\",\"x\":\"\xff\"}", "not a JSON object", nullptr},
      {"{\"request\":\"show\",\"x\":[[[[[1]]]]]}", "not a JSON object", nullptr},
      {"{\"id\":7}", "\"request\"", 7},
      {"{\"request\":\"nope\",\"id\":\"a\"}", "unknown request", "a"},
      {"{\"request\":\"show\",\"id\":{\"x\":1}}", "\"id\"", nullptr},
      {"{\"request\":\"show\",\"id\":1.5}", "\"id\"", nullptr},
      {"{\"request\":\"openFiles\",\"id\":1}", "\"paths\"", 1},
      {"{\"request\":\"openFiles\",\"paths\":[]}", "non-empty", nullptr},
      {"{\"request\":\"openFiles\",\"paths\":\"file:///a\"}", "\"paths\"", nullptr},
      {"{\"request\":\"openFiles\",\"paths\":[\"relative/a\"]}", "paths[0]", nullptr},
      {"{\"request\":\"moveToQuelvixServiceForPaths\",\"paths\":[\"file:///a\",\"file://h/b\"]}", "paths[1]", nullptr},
      {"{\"request\":\"decryptServiceForPaths\",\"paths\":[\"file:///a%00b\"]}", "paths[0]", nullptr},
      {"{\"request\":\"decryptServiceForPaths\",\"paths\":[\"file:///a\"],\"type\":2}", "\"type\"", nullptr},
      {"{\"request\":\"decryptServiceForPaths\",\"paths\":[\"file:///a\"],\"type\":\"1\"}", "\"type\"", nullptr},
      {"{\"request\":\"shareQuelvixLinkServiceForPath\",\"paths\":[\"file:///a\"]}", "\"path\"", nullptr},
      {"{\"request\":\"status\",\"arguments\":[1]}", "\"arguments\"", nullptr},
      {"{\"request\":\"decrypt\",\"arguments\":[\"a\\u0000b\"]}", "NUL", nullptr},
      {"{\"request\":\"lock\",\"paths\":[7]}", "paths[0]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = Codec::parseRequest(c.line);
    EXPECT_FALSE(parsed.request.has_value());
    // A substring match pins the key phrase without freezing the whole wording of the message.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.id, c.id);
  }
  // A whitespace-only line counts as blank. The server skips such a line without replying, as the
  // framing check in the refusal test relies on.
  EXPECT_TRUE(Codec::parseRequest(" \t\r").blank());
}

TEST(ServiceMessageCodecTest, RepliesCarryTheIdAndAlwaysFitALine) {
  // Strips the newline that every reply line must end with, then parses the rest; a parse failure
  // becomes null.
  const auto reply = [](const std::string& line) {
    EXPECT_EQ(line.back(), '\n');
    return Codec::parseReply(std::string_view(line).substr(0, line.size() - 1)).value_or(nullptr);
  };
  // The id is appended to an object reply, here giving {"mounted":true,"id":"x"}.
  EXPECT_EQ(reply(Codec::replyLine({{"mounted", true}}, "x")), (nlohmann::json{{"mounted", true}, {"id", "x"}}));
  // A non-object payload is replaced by an error object instead of being sent as it is.
  EXPECT_EQ(reply(Codec::replyLine(nlohmann::json::array(), 4)).value("error", ""), "the reply is not an object");
  // Command output is whatever a program printed: bytes that are not UTF-8 must not stop the reply.
  EXPECT_EQ(reply(Codec::replyLine(Codec::commandReply(2, "bad \xff byte")))["status"], 2);
  // Output of kMaxLineBytes characters plus the JSON framing exceeds the limit. replyLine
  // therefore swaps in a short error that still carries id 5, so the line fits what a reader
  // accepts.
  const auto tooLong = reply(Codec::replyLine(Codec::commandReply(0, std::string(Codec::kMaxLineBytes, 'x')), 5));
  EXPECT_EQ(tooLong, (nlohmann::json{{"error", "the reply is too long"}, {"id", 5}}));
  // With no secure path and mounted false, both fields are omitted rather than sent as null or
  // false.
  EXPECT_EQ(Codec::configReply(std::nullopt, false), nlohmann::json::object());
}

// ---------------------------------------------------------------------------------------------
// Server and client over real sockets.

// A private XDG_RUNTIME_DIR inside the build tree (beside the test binary) for one test.
class RuntimeDir {
 public:
  // Resolves the test binary's directory through /proc/self/exe. mkdtemp replaces the XXXXXX in
  // place, which is why pattern.data() is passed. The previous value is saved so the destructor
  // can restore it exactly.
  RuntimeDir() {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string pattern = (exe / "svc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) previous_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  // Restores or unsets the variable first, then removes the tree. The error_code overload keeps a
  // cleanup failure from throwing out of a destructor.
  ~RuntimeDir() {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Empty when the variable was unset, which is distinct from it having been set to an empty
  // string.
  std::optional<std::string> previous_;
};

// A peer that speaks the line protocol by hand, to send what no well-behaved client would.
class RawConnection {
 public:
  // The address is zero-initialised and strncpy copies at most size-1 bytes, so sun_path stays
  // NUL-terminated. On a failed connect fd_ is reset to -1, which connected() reports.
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // False once the server has hung up.
  bool send(std::string_view data) {
    // Loops because send may write only part of the data, and EINTR retries. MSG_NOSIGNAL makes
    // writing to a closed peer return an error instead of raising SIGPIPE in the test process.
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line as a JSON object (nullopt when it is not one, at end of stream or the
  // deadline); closed() tells the end of the stream apart.
  std::optional<nlohmann::json> readReply() {
    // Returns nullopt both when no line arrived and when the line is not a JSON object.
    const auto line = readLine();
    if (!line) return std::nullopt;
    return Codec::parseReply(*line);
  }

  // Complete lines already buffered are handed out first, so several replies from one recv come
  // back one per call. They are still returned after the stream has closed. Each call gets its own
  // kDeadline budget, and poll waits only for the milliseconds that remain.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll failure returns without setting closed_, which is how closed() tells a
      // timeout apart from the end of the stream.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero bytes or a recv error both mark the stream closed; the loop then drains whatever
      // complete lines remain.
      if (n <= 0) {
        closed_ = true;  // end of stream, or reset because our own unread bytes were dropped
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  // Holds received bytes that are not yet followed by a newline.
  std::string buffer_;
  bool closed_ = false;
};

class ServiceSocketTest : public ::testing::Test {
 protected:
  using Reply = ServiceSocketServer::Reply;
  using Behaviour = std::function<void(const Request&, Reply)>;

  // What the application would do, until a test says otherwise.
  static void answer(const Request& request, const Reply& reply) {
    // GetConfig gets a secure path containing non-UTF-8 bytes with mounted true. Commands get
    // status 3 and output naming the kind. Everything else gets done true. The first test checks
    // exactly these values.
    if (request.kind == Kind::GetConfig) {
      reply(Codec::configReply("/secure/\xff\xfe", true));
    } else if (Codec::isCommand(request.kind)) {
      reply(Codec::commandReply(3, "output of " + std::string(Codec::nameOf(request.kind))));
    } else {
      reply({{"done", true}});
    }
  }

  // Takes the lock because the handler reads behaviour_ from the server's side.
  void setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  ServiceSocketServer::Handler recordingHandler() {
    // Records the request and flags any call made off the dispatch loop. The behaviour is copied
    // under the lock but called after the lock is released, so a behaviour that keeps the Reply or
    // answers at once never runs while holding mutex_.
    return [this](const Request& request, Reply reply) {
      Behaviour behaviour;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(request);
        if (!dispatch_.loop().isCurrent()) offLoop_ = true;
        behaviour = behaviour_;
      }
      behaviour(request, std::move(reply));
    };
  }
  // Returns a copy so callers can inspect it without holding the lock.
  std::vector<Request> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool offLoop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offLoop_;
  }

  // Declared before the threads that use them, so they outlive them.
  std::mutex mutex_;
  std::vector<Request> received_;
  bool offLoop_ = false;
  // Every test starts with the normal answers; setBehaviour swaps them out.
  Behaviour behaviour_ = &ServiceSocketTest::answer;
  // Must be constructed before server_ and path_, so that standardPath() already sees the private
  // XDG_RUNTIME_DIR.
  RuntimeDir runtime_;
  Thread dispatch_{"svc-dispatch"};
  // Built with the recording handler on the dispatch loop, but not listening until a test calls
  // start().
  ServiceSocketServer server_{recordingHandler(), dispatch_.loop()};
  std::string path_ = ServiceSocketServer::standardPath();
};

// Sends one request of every kind through the real client. The ids cover integers, a negative,
// strings and null, and some paths carry non-UTF-8 bytes. Each reply must echo the id only when it
// is not null and carry the content answer gives for that kind.
TEST_F(ServiceSocketTest, EveryRequestShapeReachesTheHandlerOnTheDispatchLoop) {
  // The socket lives at a fixed name under the runtime directory's quelvix folder.
  ASSERT_EQ(path_, runtime_.path() + "/quelvix/com.quelvix.distributedObject");
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  const std::string odd = "/home/ann/Dropbox/\xff\xfe name.quelvix";
  const std::vector<Request> requests = {
      makeRequest(Kind::GetConfig, 1),
      makeRequest(Kind::DecryptServiceForPaths, "d", {odd, "/b"}),
      makeRequest(Kind::DecryptServiceForPaths, 2, {"/a"}, 0),
      makeRequest(Kind::DecryptServiceForPaths, nullptr, {"/a"}, 1),
      makeRequest(Kind::MoveToQuelvixServiceForPaths, 3, {odd}),
      makeRequest(Kind::ShareQuelvixLinkServiceForPath, 4, {odd}),
      makeRequest(Kind::CancelAllDecryptOperationsService, 5),
      makeRequest(Kind::OpenFiles, 6, {odd, "/c/d.quelvix"}),
      makeRequest(Kind::Show),
      makeRequest(Kind::Decrypt, 7, {odd}, std::nullopt, {"--output", "/tmp/x"}),
      makeRequest(Kind::Lock, 8),
      makeRequest(Kind::Unlock, 9, {}, std::nullopt, {"--password-stdin"}),
      makeRequest(Kind::PrepareOffline, 10, {"/e"}),
      makeRequest(Kind::Signout, -11),
      makeRequest(Kind::Status, "s", {}, std::nullopt, {"--json", "gr\xc3\xbc\xc3\x9f"}),
  };
  ServiceSocketClient client;
  for (const auto& request : requests) {
    // The encoded line labels any failure for this request.
    SCOPED_TRACE(Codec::requestLine(request));
    const auto result = client.request(request);
    ASSERT_EQ(result.status, Status::Answered) << result.error;
    EXPECT_EQ(result.reply.contains("id"), !request.id.is_null());
    if (!request.id.is_null()) {
      EXPECT_EQ(result.reply["id"], request.id);
    }
    if (request.kind == Kind::GetConfig) {
      EXPECT_EQ(Codec::decodeFileUri(result.reply.value("securePath", "")), "/secure/\xff\xfe");
      EXPECT_EQ(result.reply["mounted"], true);
    } else if (Codec::isCommand(request.kind)) {
      EXPECT_EQ(result.reply["status"], 3);
      EXPECT_EQ(result.reply["output"], "output of " + std::string(Codec::nameOf(request.kind)));
    } else {
      EXPECT_EQ(result.reply["done"], true);
    }
  }
  // Equality with the sent list shows that paths, types and arguments come through the wire format
  // byte for byte, and in order.
  EXPECT_EQ(received(), requests);
  // Stays false only if every handler call ran on dispatch_'s loop.
  EXPECT_FALSE(offLoop());
}

// Sends lines the server must refuse: unterminated JSON, a relative path, a %00 escape, and "path"
// given as an array. Each gets an error reply that echoes the id when one was usable, and none
// reaches the handler.
TEST_F(ServiceSocketTest, RefusedLinesGetAnErrorAndTheConnectionKeepsServing) {
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  RawConnection raw(path_);
  ASSERT_TRUE(raw.connected());
  const struct {
    std::string line;
    nlohmann::json id;
  } refused[] = {
      {"{\"request\": \"show\"", nullptr},
      {"{\"request\":\"openFiles\",\"id\":\"r\",\"paths\":[\"home/relative\"]}", "r"},
      {"{\"request\":\"openFiles\",\"id\":2,\"paths\":[\"file:///a%00b\"]}", 2},
      {"{\"request\":\"shareQuelvixLinkServiceForPath\",\"id\":3,\"path\":[]}", 3},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(raw.send(c.line + "\n"));
    const auto reply = raw.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->contains("error"));
    EXPECT_EQ(reply->contains("id"), !c.id.is_null());
    if (!c.id.is_null()) {
      EXPECT_EQ((*reply)["id"], c.id);
    }
  }
  EXPECT_TRUE(received().empty());

  // Still served: a blank line is skipped, two requests in one write, one split over two.
  ASSERT_TRUE(raw.send("\n{\"request\":\"show\",\"id\":1}\n{\"request\":\"lock\",\"id\":2}\n{\"requ"));
  ASSERT_TRUE(raw.send("est\":\"show\",\"id\":3}\n"));
  std::vector<nlohmann::json> ids;
  for (int i = 0; i < 3; ++i) {
    const auto reply = raw.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->contains("error")) << reply->dump();
    ids.push_back((*reply)["id"]);
  }
  // Sorted so the check does not depend on the order of the replies.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<nlohmann::json>{1, 2, 3}));
}

TEST_F(ServiceSocketTest, OverlongLineIsRefusedWhileOtherConnectionsAreServed) {
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  RawConnection idle(path_);
  // Left unfinished until the end of the test, to show that one connection's partial line blocks
  // no other connection.
  ASSERT_TRUE(idle.send("{\"request\":"));  // a partial line that must hold up no one

  // A line of exactly the limit is still a request.
  const std::string head = "{\"id\":1,\"pad\":\"";
  const std::string tail = "\",\"request\":\"show\"}";
  RawConnection atLimit(path_);
  // Pads the JSON so the line is exactly kMaxLineBytes before its newline. The head is 15 bytes
  // and the tail 19, so the pad is kMaxLineBytes - 34 'x's; the newline does not count toward the
  // limit.
  ASSERT_TRUE(atLimit.send(head + std::string(Codec::kMaxLineBytes - head.size() - tail.size(), 'x') + tail + "\n"));
  const auto accepted = atLimit.readReply();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ((*accepted)["done"], true);

  RawConnection overlong(path_);
  // One byte over the limit and no newline. The result is ignored because the server may close
  // before everything is written.
  overlong.send(std::string(Codec::kMaxLineBytes + 1, 'x'));  // the server may hang up mid-way
  const auto refusal = overlong.readReply();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ((*refusal)["error"], "line too long");
  // After the refusal the server hangs up, so no further line arrives and the stream reads as
  // closed.
  EXPECT_FALSE(overlong.readLine().has_value());
  EXPECT_TRUE(overlong.closed());

  // Completes idle's earlier partial line, proving its buffered bytes were kept while the other
  // connections were served.
  ASSERT_TRUE(idle.send("\"show\",\"id\":2}\n"));
  const auto late = idle.readReply();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*late)["id"], 2);
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::Answered);
}

TEST_F(ServiceSocketTest, PeersOfAnotherUserAreClosedUnread) {
  // Dropping to another uid needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  // Let "nobody" reach the socket file, so that only the uid check stands in its way.
  for (const auto& folder : {runtime_.path(), runtime_.path() + "/quelvix"}) ::chmod(folder.c_str(), 0711);
  ::chmod(path_.c_str(), 0666);

  // The address is prepared before fork so the child only needs raw system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // Static storage means the child needs no allocation to send it.
  static const char request[] = "{\"request\":\"show\",\"id\":1}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Async-signal-safe calls only: the parent has threads.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    const long nobody = 65534;
    // Supplementary groups and the gid are dropped before the uid, because once setresuid gives up
    // root the other two calls would be refused.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
        ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) {
      ::_exit(10);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // A 20-second receive timeout makes recv return with an error if the server neither answers
    // nor closes; that case exits with 13.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);  // hung up on, nothing said
    ::_exit(n > 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit codes from the child: 0 means it was closed without an answer.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setresuid, 11: no connect, 12: answered, 13: not closed";
  EXPECT_TRUE(received().empty());
  // The server keeps serving its own user after refusing the other peer.
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::Answered);
}

// The socket is created with mode 0600 in a 0700 folder. A second server sees AlreadyRunning while
// the first listens, and stop removes the file. A socket file nobody listens on is reported as
// NotRunning by the client and replaced by start. A regular file at the name makes start fail and
// is left unchanged.
TEST_F(ServiceSocketTest, StartRefusesALiveServerReplacesAStaleSocketAndLeavesOtherFiles) {
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((runtime_.path() + "/quelvix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ServiceSocketServer second(recordingHandler(), dispatch_.loop());
  EXPECT_EQ(second.start(), ServiceSocketServer::StartResult::AlreadyRunning);
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::Answered);
  server_.stop();
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::NotRunning);

  // What a crashed instance leaves: a socket file nobody listens on.
  {
    // bind creates the socket file; closing without listen leaves a file that refuses connections.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // A refused connect counts as NotRunning, not as TimedOut.
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::NotRunning);
  ASSERT_EQ(second.start(), ServiceSocketServer::StartResult::Started);
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::Answered);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  second.stop();

  // Anything else at the name is not ours to delete.
  { std::ofstream(path_) << "user data"; }
  // Start fails rather than removing a file that is not a socket.
  EXPECT_EQ(second.start(), ServiceSocketServer::StartResult::Failed);
  std::ifstream kept(path_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "user data");
}

// One subscriber, a raw connection, never reads after its acknowledgement. The other, the client,
// reads everything. Broadcasts keep going until the non-reader is dropped.
TEST_F(ServiceSocketTest, SubscribersGetBroadcastsAndOneThatStopsReadingIsDropped) {
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  RawConnection slow(path_);
  ASSERT_TRUE(slow.send("{\"request\":\"subscribe\",\"id\":\"s\"}\n"));
  const auto ack = slow.readReply();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, (nlohmann::json{{"subscribed", true}, {"id", "s"}}));

  std::mutex mutex;
  std::vector<nlohmann::json> records;
  TestSignal got;
  TestSignal closed;
  ServiceSocketClient client;
  const auto subscribed = client.subscribe(
      [&](const nlohmann::json& record) {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(record);
        got.notify();
      },
      [&] { closed.notify(); });
  ASSERT_EQ(subscribed.status, Status::Answered) << subscribed.error;

  // Far more than the queue bound and the socket's own buffers hold, paced by the reader that
  // keeps up, so only the one that does not read can fall behind.
  const std::string pad(256 * 1024, 'p');
  // Twice the queue bound, counted in 256 KiB records; a bound of 4 MiB, for instance, would give
  // 32 broadcasts.
  const int count = static_cast<int>(2 * ServiceSocketServer::kMaxQueuedBytes / pad.size());
  for (int i = 0; i < count; ++i) {
    server_.broadcast({{"n", i}, {"pad", pad}});
    // Waits for the client to receive record i before sending the next one, so the reader that
    // keeps up never falls behind.
    ASSERT_TRUE(got.waitFor(i + 1)) << i;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < count; ++i) EXPECT_EQ(records[i]["n"], i);
  }
  // Counts the records the non-reading peer had buffered before the drop. Fewer than count,
  // together with a closed stream, shows it was cut off.
  int reached = 0;
  while (slow.readReply()) ++reached;
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(reached, count);

  // Requests still go through on a subscribed connection's server.
  EXPECT_EQ(ServiceSocketClient().request(makeRequest(Kind::Show)).status, Status::Answered);
  server_.stop();
  // Stopping the server ends the client's subscription, which runs its closed callback.
  EXPECT_TRUE(closed.waitFor(1));
}

// Checks each way a request can fail. Before start the client reports NotRunning. A held Show
// times out after 300 ms. A Lock whose Reply is destroyed without being called gets the server's
// "not answered" error with id 4. Calling the held Reply after its client gave up must harm
// nothing.
TEST_F(ServiceSocketTest, ClientTellsNotRunningFromNotAnswering) {
  ServiceSocketClient client;
  EXPECT_EQ(client.request(makeRequest(Kind::Show)).status, Status::NotRunning);

  std::mutex mutex;
  std::vector<Reply> held;
  setBehaviour([&](const Request& request, Reply reply) {
    if (request.kind == Kind::Show) {
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(std::move(reply));  // busy: answers later, or never
    }
    // Anything else is dropped without an answer.
  });
  ASSERT_EQ(server_.start(), ServiceSocketServer::StartResult::Started);
  EXPECT_EQ(client.request(makeRequest(Kind::Show), 300ms).status, Status::TimedOut);
  const auto dropped = client.request(makeRequest(Kind::Lock, 4));
  ASSERT_EQ(dropped.status, Status::Answered);
  EXPECT_EQ(dropped.reply, (nlohmann::json{{"error", "the request was not answered"}, {"id", 4}}));
  // A late answer to a peer that gave up goes nowhere, and harms no one.
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    // Answers the timed-out Show after its client has left; the server must discard it quietly.
    held.front()({{"done", true}});
  }
  setBehaviour(&ServiceSocketTest::answer);
  // With normal answers restored, the same client is served again.
  EXPECT_EQ(client.request(makeRequest(Kind::Show)).status, Status::Answered);
}

}  // namespace
}  // namespace qx
