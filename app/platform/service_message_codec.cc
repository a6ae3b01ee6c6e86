/*
 * Converts between the socket's newline-terminated JSON lines and typed requests. kNames maps each
 * Kind to its wire name in both directions. parseRequest checks the line's size, JSON shape, id
 * and request name, then the fields each kind uses, and requestLine writes those same fields back
 * out. Paths travel as file URLs made by encodeFileUri and read back only through decodeFileUri,
 * so any byte string round-trips. Lines longer than kMaxLineBytes are refused by parseRequest and
 * parseReply, and replyLine turns an over-long reply into an error line.
 */
#include "app/platform/service_message_codec.h"

#include <array>
#include <utility>

#include "common/util/json_text.h"

namespace qx {

namespace {

using Kind = ServiceMessageCodec::Kind;

// nameOf and kindNamed search this table linearly. A Kind left out of it would get an empty name
// and could never be parsed.
constexpr std::array<std::pair<Kind, std::string_view>, 14> kNames{{
    {Kind::GetConfig, "getConfig"},
    {Kind::Subscribe, "subscribe"},
    {Kind::DecryptServiceForPaths, "decryptServiceForPaths"},
    {Kind::MoveToQuelvixServiceForPaths, "moveToQuelvixServiceForPaths"},
    {Kind::ShareQuelvixLinkServiceForPath, "shareQuelvixLinkServiceForPath"},
    {Kind::CancelAllDecryptOperationsService, "cancelAllDecryptOperationsService"},
    {Kind::OpenFiles, "openFiles"},
    {Kind::Show, "show"},
    {Kind::Decrypt, "decrypt"},
    {Kind::Lock, "lock"},
    {Kind::Unlock, "unlock"},
    {Kind::PrepareOffline, "prepare-offline"},
    {Kind::Signout, "signout"},
    {Kind::Status, "status"},
}};

// Requests are flat; anything nested deeper is refused before the parser builds it.
constexpr int kRequestDepth = 4;

// Kinds whose "paths" list is required and must be non-empty; commands accept "paths" too, but
// only optionally.
bool takesPathList(Kind kind) {
  return kind == Kind::DecryptServiceForPaths || kind == Kind::MoveToQuelvixServiceForPaths ||
         kind == Kind::OpenFiles;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What a URL path may hold unescaped besides "/" and escapes: other writers (the file manager's
// own URLs) leave sub-delimiters, ":" and "@" as they are.
bool isRawPathChar(unsigned char c) {
  if (isUnreserved(c)) return true;
  // '%' is absent on purpose, because decodeFileUri handles escapes before it reaches this test.
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// -1 marks a non-hex character, and decodeFileUri then refuses the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A compact dump with no indentation. JSON escapes newlines inside strings, so the result never
// holds a newline and each message stays one line.
std::string dumpLine(const nlohmann::json& value) {
  // Command output need not be UTF-8; the replacement keeps dump() from throwing on it.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only spaces, tabs and CR count as blank, and an empty line is blank too.
bool isBlank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// An error text, or empty when every element of `value` is a usable file URL.
std::string decodePaths(const nlohmann::json& value, std::string_view key, bool allowEmpty,
                        std::vector<std::string>& out) {
  // allowEmpty chooses between the required list (false) and the optional command list (true).
  if (!value.is_array() || (!allowEmpty && value.empty())) {
    return "\"" + std::string(key) + "\" must be " + (allowEmpty ? "an" : "a non-empty") +
           " array of file URLs";
  }
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& item = value[i];
    std::optional<std::string> path;
    if (item.is_string()) path = ServiceMessageCodec::decodeFileUri(item.get_ref<const std::string&>());
    // The error names the first bad index, e.g. "paths[2] is not an absolute file URL". Items
    // decoded before it stay in `out`, but parseRequest then returns no request.
    if (!path) return std::string(key) + "[" + std::to_string(i) + "] is not an absolute file URL";
    out.push_back(std::move(*path));
  }
  return {};
}

std::string decodeArguments(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return "\"arguments\" must be an array of strings";
  for (const auto& item : value) {
    if (!item.is_string()) return "\"arguments\" must be an array of strings";
    const auto& text = item.get_ref<const std::string&>();
    // Checked explicitly because a JSON string can carry an escaped NUL.
    if (text.find('\0') != std::string::npos) return "\"arguments\" may not hold NUL";
    out.push_back(text);
  }
  return {};
}

// Each block reads only the fields its kind uses, so unknown or unused keys are ignored rather
// than refused.
std::string decodeFields(const nlohmann::json& object, ServiceMessageCodec::Request& request) {
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  if (takesPathList(request.kind)) {
    const auto* paths = field("paths");
    if (paths == nullptr) return "\"paths\" is missing";
    if (auto error = decodePaths(*paths, "paths", false, request.paths); !error.empty()) return error;
  }
  if (request.kind == Kind::DecryptServiceForPaths) {
    if (const auto* type = field("type")) {
      // Only the integers 0 and 1 pass; 1.0 or "1" fail is_number_integer.
      if (!type->is_number_integer() || (*type != 0 && *type != 1)) return "\"type\" must be 0 or 1";
      request.type = type->get<int>();
    }
  }
  if (request.kind == Kind::ShareQuelvixLinkServiceForPath) {
    const auto* path = field("path");
    std::optional<std::string> decoded;
    // A missing path, a non-string and a bad URL all lead to the same error.
    if (path != nullptr && path->is_string()) decoded = ServiceMessageCodec::decodeFileUri(path->get_ref<const std::string&>());
    if (!decoded) return "\"path\" must be an absolute file URL";
    // Stored as the only element of paths, which requestLine reads back with front().
    request.paths.push_back(std::move(*decoded));
  }
  // Both "arguments" and "paths" are optional for commands and stay empty when absent.
  if (ServiceMessageCodec::isCommand(request.kind)) {
    if (const auto* arguments = field("arguments")) {
      if (auto error = decodeArguments(*arguments, request.arguments); !error.empty()) return error;
    }
    if (const auto* paths = field("paths")) {
      if (auto error = decodePaths(*paths, "paths", true, request.paths); !error.empty()) return error;
    }
  }
  return {};
}

}  // namespace

std::string_view ServiceMessageCodec::nameOf(Kind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return {};
}

std::optional<ServiceMessageCodec::Kind> ServiceMessageCodec::kindNamed(std::string_view name) {
  for (const auto& [k, n] : kNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

bool ServiceMessageCodec::isCommand(Kind kind) {
  switch (kind) {
    case Kind::Decrypt: case Kind::Lock: case Kind::Unlock: case Kind::PrepareOffline:
    case Kind::Signout: case Kind::Status:
      return true;
    default:
      return false;
  }
}

// Checks run in a fixed order and stop at the first failure. out.id is set before the request name
// is looked at, so errors about the name or fields can still echo the caller's id.
ServiceMessageCodec::Parsed ServiceMessageCodec::parseRequest(std::string_view line) {
  Parsed out;
  if (line.size() > kMaxLineBytes) {
    out.error = "line too long";
    return out;
  }
  // Returns with neither request nor error, which Parsed::blank reports.
  if (isBlank(line)) return out;
  auto value = JsonText::parse(line, kRequestDepth);
  // A parse failure and a top level that is not an object (an array or a number) get the same
  // error.
  if (!value || !value->is_object()) {
    out.error = "not a JSON object";
    return out;
  }
  if (const auto id = value->find("id"); id != value->end()) {
    // Any other id type is refused, including an explicit null.
    if (!id->is_string() && !id->is_number_integer()) {
      out.error = "\"id\" must be a string or an integer";
      return out;
    }
    out.id = *id;
  }
  const auto name = value->find("request");
  if (name == value->end() || !name->is_string()) {
    out.error = "\"request\" must be a request name";
    return out;
  }
  const auto kind = kindNamed(name->get_ref<const std::string&>());
  if (!kind) {
    out.error = "unknown request";
    return out;
  }
  Request request;
  request.kind = *kind;
  request.id = out.id;
  if (auto error = decodeFields(*value, request); !error.empty()) {
    out.error = std::move(error);
    return out;
  }
  out.request = std::move(request);
  return out;
}

std::string ServiceMessageCodec::requestLine(const Request& request) {
  // Writes only the fields decodeFields reads for this kind. A request that passes those checks,
  // with exactly one path for the share request, therefore parses back equal.
  nlohmann::json object = {{"request", nameOf(request.kind)}};
  if (!request.id.is_null()) object["id"] = request.id;
  const auto uris = [&] {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : request.paths) list.push_back(encodeFileUri(path));
    return list;
  };
  if (takesPathList(request.kind)) object["paths"] = uris();
  if (request.kind == Kind::DecryptServiceForPaths && request.type) object["type"] = *request.type;
  if (request.kind == Kind::ShareQuelvixLinkServiceForPath) {
    // An empty list is written as an empty string, which parseRequest would refuse as not a file
    // URL.
    object["path"] = request.paths.empty() ? std::string() : encodeFileUri(request.paths.front());
  }
  if (isCommand(request.kind)) {
    // Always written for commands, as an empty array when there are no arguments; "paths" is
    // written only when non-empty.
    object["arguments"] = request.arguments;
    if (!request.paths.empty()) object["paths"] = uris();
  }
  return dumpLine(object) + "\n";
}

std::string ServiceMessageCodec::replyLine(const nlohmann::json& reply, const nlohmann::json& id) {
  if (!reply.is_object()) return errorLine("the reply is not an object", id);
  std::string text;
  if (id.is_null()) {
    // With a null id the reply goes out as given. Otherwise a copy gets "id", replacing any "id"
    // the reply already had.
    text = dumpLine(reply);
  } else {
    nlohmann::json copy = reply;
    copy["id"] = id;
    text = dumpLine(copy);
  }
  // The limit applies to the dumped text, so escapes count: a string of 1 MiB of raw bytes can
  // exceed it once quoted.
  if (text.size() > kMaxLineBytes) return errorLine("the reply is too long", id);
  return text + "\n";
}

std::string ServiceMessageCodec::errorLine(std::string_view message, const nlohmann::json& id) {
  nlohmann::json object = {{"error", message}};
  if (!id.is_null()) object["id"] = id;
  return dumpLine(object) + "\n";
}

std::optional<nlohmann::json> ServiceMessageCodec::parseReply(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  return JsonText::parseObject(line);
}

nlohmann::json ServiceMessageCodec::configReply(const std::optional<std::string>& securePath, bool mounted) {
  // With no secure path the reply is an empty object, holding neither key.
  if (!securePath) return nlohmann::json::object();
  return {{"securePath", encodeFileUri(*securePath)}, {"mounted", mounted}};
}

nlohmann::json ServiceMessageCodec::commandReply(int status, std::string_view output) {
  return {{"status", status}, {"output", output}};
}

std::string ServiceMessageCodec::encodeFileUri(std::string_view path) {
  // Uses upper-case hex: a space becomes %20, and the byte 0xE9 becomes %E9.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble. The unsigned cast above keeps bytes above 0x7F from indexing
      // kHex with a negative value.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> ServiceMessageCodec::decodeFileUri(std::string_view uri) {
  if (!startsWithNoCase(uri, "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  // Removes "localhost" but keeps its slash, leaving the absolute path. Any other host fails the
  // next check, because the rest then does not start with "/".
  if (startsWithNoCase(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      // Needs two characters after '%'. A trailing "%4" has i + 2 equal to the size and is
      // refused, while a trailing "%41" passes.
      if (i + 2 >= rest.size()) return std::nullopt;
      const int high = hexValue(rest[i + 1]);
      const int low = hexValue(rest[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2*16+15 = 47, a '/' in the path. "%00" is refused because a path cannot hold
      // NUL.
      const int byte = high * 16 + low;
      if (byte == 0) return std::nullopt;
      path.push_back(static_cast<char>(byte));
      i += 2;
    } else if (isRawPathChar(c)) {
      path.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return path;
}

}  // namespace qx
