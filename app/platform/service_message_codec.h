#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

// The lines spoken on the application's socket: one JSON object per line, paths as file URLs.
// Requests are checked here, completely, before anything acts on them; the peer is another
// process and is not trusted to send what it should.
class ServiceMessageCodec {
 public:
  // Longest line either side accepts, without its newline.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  enum class Kind {
    GetConfig,
    Subscribe,
    DecryptServiceForPaths,
    MoveToQuelvixServiceForPaths,
    ShareQuelvixLinkServiceForPath,
    CancelAllDecryptOperationsService,
    OpenFiles,
    Show,
    // One-shot commands: "arguments" and optional "paths"; replied with commandReply().
    Decrypt,
    Lock,
    Unlock,
    PrepareOffline,
    Signout,
    Status,
  };

  struct Request {
    Kind kind = Kind::Show;
    nlohmann::json id;                   // null when absent; else a string or an integer
    std::vector<std::string> paths;      // absolute, no NUL; exactly one for the share request
    std::optional<int> type;             // decryptServiceForPaths only: 0 or 1
    std::vector<std::string> arguments;  // commands only
    bool operator==(const Request&) const = default;
  };

  // A line read from a peer: a request, or an error text to send back (with `id` when the line
  // carried a usable one). Neither for a blank line, which is skipped.
  struct Parsed {
    std::optional<Request> request;
    std::string error;
    nlohmann::json id;
    bool blank() const { return !request && error.empty(); }
  };

  static std::string_view nameOf(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view name);
  static bool isCommand(Kind kind);

  // `line` without its newline.
  static Parsed parseRequest(std::string_view line);
  // The line for `request`, newline included. Fields the kind does not use are left out.
  static std::string requestLine(const Request& request);

  // `reply` (an object) with "id" set when `id` is not null, newline included. A reply that is
  // not an object, or whose line would be too long, becomes an error line.
  static std::string replyLine(const nlohmann::json& reply, const nlohmann::json& id = nullptr);
  static std::string errorLine(std::string_view message, const nlohmann::json& id = nullptr);
  // A reply or pushed record (an object); nullopt otherwise.
  static std::optional<nlohmann::json> parseReply(std::string_view line);

  // The replies the application builds.
  static nlohmann::json configReply(const std::optional<std::string>& securePath, bool mounted);
  static nlohmann::json commandReply(int status, std::string_view output);

  // "file://" + the path with every byte outside the unreserved set and "/" percent-encoded, so
  // any byte string (names need not be UTF-8) survives.
  static std::string encodeFileUri(std::string_view path);
  // The absolute path of a "file:///…" or "file://localhost/…" URL; nullopt for other schemes or
  // hosts, a relative or empty path, a bad escape, characters a URL path may not hold raw, or NUL.
  static std::optional<std::string> decodeFileUri(std::string_view uri);
};

}  // namespace qx
