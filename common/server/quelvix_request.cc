/*
 * Builds, signs and sends one OAuth 1.0a HMAC-SHA1 request and turns the transport's reply into
 * delegate calls and notifications. execute() signs the stored method, URL and parameters with a
 * fresh time stamp and nonce, refuses plain http to hosts that are not loopback, and starts the
 * transfer on the shared HttpTransport, whose callback posts the reply back to the caller's
 * RunLoop. Each exchange gets a serial in connection_. A posted reply reaches complete() only if
 * alive_ still exists, the request is still busy and the serial matches, so cancel(), destruction
 * or a newer execute() drops stale replies. complete() clears connection_ before it calls the
 * delegate.
 */
#include "common/server/quelvix_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

#include "common/runtime/clock.h"
#include "common/runtime/notification_center.h"
#include "common/server/http_url.h"
#include "common/server/quelvix_reply_decoder.h"
#include "common/server/server_settings.h"
#include "common/util/digest.h"
#include "common/util/log.h"
#include "common/util/quelvix_utils.h"

namespace qx {
namespace {

constexpr const char* kHex = "0123456789ABCDEF";

// The caller passes an unsigned char, so bytes 0x80 to 0xFF are valid arguments to std::isalnum.
bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Ascending by a case-insensitive comparison; keys equal but for case keep a fixed order.
bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  // Of two keys sharing a prefix, the shorter sorts first. For example, "b" sorts before "B1".
  if (a.size() != b.size()) return a.size() < b.size();
  // Keys equal but for case fall back to byte order, so "AB" sorts before "ab". This keeps the
  // order strict, so std::sort stays well defined.
  return a < b;
}

// key=encode(value) joined with "&", keys sorted case-insensitively and written unencoded.
std::string normalise(const QuelvixRequest::Parameters& parameters) {
  // Pointers avoid copying the pairs. A re-sort is needed because the map's own order is
  // case-sensitive.
  std::vector<const std::pair<const std::string, std::string>*> items;
  items.reserve(parameters.size());
  for (const auto& item : parameters) items.push_back(&item);
  std::sort(items.begin(), items.end(),
            [](auto* a, auto* b) { return caseInsensitiveLess(a->first, b->first); });
  std::string out;
  for (const auto* item : items) {
    if (!out.empty()) out += '&';
    out += item->first;
    out += '=';
    out += QuelvixRequest::formEncodeString(item->second);
  }
  return out;
}

// Printable ASCII only: for header values and texts that may reach a log line.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    // The limit is checked before each append, so at most `limit` characters precede "...". A text
    // exactly `limit` long gets no ellipsis, but limit 3 on "abcd" gives "abc...".
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    // Control bytes and every byte of a multi-byte UTF-8 sequence each become one '?'.
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Gives the userInfo shape of the unreachable notification.
nlohmann::json errorJson(const Error& error) {
  return nlohmann::json{
      {"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}};
}

// A nonzero transportCode routes complete() into its transport-error branch, with no status and no
// body.
HttpTransport::Response transportFailure(int code, std::string message) {
  HttpTransport::Response r;
  r.transportCode = code;
  r.transportMessage = std::move(message);
  return r;
}

}  // namespace

QuelvixRequest::QuelvixRequest() = default;

QuelvixRequest::~QuelvixRequest() {
  cancel();
}

std::optional<std::string> QuelvixRequest::caFile() const {
  // caFileSet_ tells an explicit setCaFile(nullopt) apart from never set, so nullopt can turn off
  // the deployment's default.
  if (caFileSet_) return caFile_;
  return ServerSettings::defaultSettings().deployment().caFile;
}

std::string QuelvixRequest::formEncodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Hex digits are upper-case, so a space (0x20) gives "%20" and the byte 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QuelvixRequest::formDecodeString(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // Every byte other than '%' is copied as it is, '+' included.
      out += text[i];
      continue;
    }
    // Both hex digits must exist. "%4" (size 2, i 0) fails, while "%41" (size 3) gives "A".
    if (i + 2 >= text.size()) return std::nullopt;  // truncated escape
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string QuelvixRequest::makeNonce() {
  Bytes b = Digest::randomBytes(16);
  // Forces exactly 16 bytes, so the fixed indices below stay in range.
  b.resize(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::optional<QuelvixRequest::Signed> QuelvixRequest::sign(
    const std::string& method, const std::string& url, const Parameters& parameters,
    const QuelvixConsumer& consumer, const std::optional<QuelvixToken>& token,
    std::int64_t timestamp, const std::string& nonce) {
  auto parsed = HttpUrl::parse(url);
  if (!parsed) return std::nullopt;

  Parameters oauth = {
      {"oauth_consumer_key", consumer.key()},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", std::to_string(timestamp)},
      {"oauth_nonce", nonce},
      {"oauth_version", "1.0"},
  };
  if (token) oauth["oauth_token"] = token->token();
  Parameters signedSet = parameters;
  // OAuth values overwrite any caller parameter that has the same key.
  for (const auto& [key, value] : oauth) signedSet[key] = value;

  // The signed base URL uses the decoded path, query and fragment dropped; the port only when
  // the URL names one.
  const std::string baseUrl = parsed->origin() + parsed->decodedPath();
  Signed out;
  // normalise() already encodes each value, and the whole string is encoded again here. So a space
  // in a value ends up as "%2520" in the base string.
  out.baseString =
      method + "&" + formEncodeString(baseUrl) + "&" + formEncodeString(normalise(signedSet));
  // Without a token the key ends with the bare "&".
  std::string key = formEncodeString(consumer.secret()) + "&";
  if (token) key += formEncodeString(token->secret());
  const Bytes digest = QuelvixUtils::generateSignatureOverString(out.baseString, asBytes(key));
  // If encodeData yields nothing, the header carries an empty signature and the request is still
  // sent.
  oauth["oauth_signature"] = QuelvixUtils::encodeData(digest).value_or("");

  // The body holds only the caller's parameters; the oauth_ values travel in the Authorization
  // header.
  out.body = normalise(parameters);
  out.authorization = "OAuth realm=\"\"";
  // The header order is fixed. oauth_token is skipped when there is no token, because find() fails
  // for it.
  for (const char* name :
       {"oauth_nonce", "oauth_timestamp", "oauth_signature", "oauth_signature_method",
        "oauth_version", "oauth_consumer_key", "oauth_token"}) {
    auto it = oauth.find(name);
    if (it == oauth.end()) continue;
    out.authorization += ", ";
    out.authorization += name;
    out.authorization += "=\"" + formEncodeString(it->second) + "\"";
  }
  // GET sends the normalised parameters in place of any query of the configured URL (and a
  // bare "?" when there are none); other methods send to the configured URL as it is.
  out.targetUrl = method == "GET" ? parsed->withoutQuery() + "?" + out.body : url;
  return out;
}

bool QuelvixRequest::isOfflineError(const Error& error) {
  // Any error in this domain counts, including the malformed-URL and plain-http refusals from
  // execute(), which are delivered through the same transport-error path.
  return error.domain == kTransportErrorDomain;
}

std::string QuelvixRequest::getOsVersionString() {
  // The value is computed once, on first use; initialising a function-local static is thread-safe
  // in C++11.
  static const std::string value = [] {
    std::string pretty;
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      // rfind at position 0 is a starts-with test.
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      pretty = line.substr(12);
      // Strips one pair of matching quotes, so PRETTY_NAME="Example 1" gives Example 1. A quote at
      // only one end stays.
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') &&
          pretty.back() == pretty.front()) {
        pretty = pretty.substr(1, pretty.size() - 2);
      }
      break;
    }
    // A missing file or a missing key gives "Linux unknown".
    if (pretty.empty()) pretty = "unknown";
    return "Linux " + printable(pretty, 200);
  }();
  return value;
}

std::string QuelvixRequest::getClientVersionString() {
#ifdef QX_CLIENT_VERSION
  const std::string version = QX_CLIENT_VERSION;
  // A macro defined as empty is treated as unknown, giving an empty string.
  if (!version.empty()) return "Quelvix " + version;
#endif
  return {};
}

void QuelvixRequest::execute() {
  // While an exchange is in flight, a second call does nothing and nothing is queued.
  if (connection_) return;
  const std::uint64_t serial = ++nextSerial_;
  // connection_ is set before any early return, so the serial check in deliverLater passes and
  // isBusy() stays true until delivery.
  connection_ = Connection{serial, 0};
  // Replies are posted back to this loop, so they run on the thread that called execute().
  const RunLoop loop = RunLoop::current();

  auto parsed = HttpUrl::parse(url_);
  auto signedRequest =
      sign(method_, url_, parameters_, consumer_, token_, Clock::unixSeconds(), makeNonce());
  // Failures are also delivered later through the loop, so the delegate is never called from
  // inside execute().
  if (!parsed || !signedRequest) {
    deliverLater(loop, serial,
                 transportFailure(CURLE_URL_MALFORMAT,
                                  "The request URL is not an absolute http or https URL."));
    return;
  }
  // Plain http is allowed only to loopback hosts; any other scheme has already failed parsing or
  // signing.
  if (parsed->scheme() == "http" && !parsed->isLoopback()) {
    deliverLater(loop, serial,
                 transportFailure(CURLE_UNSUPPORTED_PROTOCOL,
                                  "Refused to send a request over plain http to " +
                                      printable(parsed->host(), 200) +
                                      ": only loopback hosts may be reached without https."));
    return;
  }

  HttpTransport::Request request;
  request.method = method_;
  request.url = signedRequest->targetUrl;
  request.timeout = timeout_;
  request.caFile = caFile();
  // Only POST carries a body. A GET already has its parameters in targetUrl.
  if (method_ == "POST") {
    request.body = signedRequest->body;
    request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  request.headers.push_back("Quelvix-OS-Version: " + getOsVersionString());
  if (auto client = getClientVersionString(); !client.empty()) {
    request.headers.push_back("Quelvix-Client-Version: " + client);
  }
  request.headers.push_back("Authorization: " + signedRequest->authorization);

  // The weak copy lets the posted task find out whether the request was destroyed, without keeping
  // it alive.
  std::weak_ptr<char> alive = alive_;
  connection_->transferId = HttpTransport::shared().start(
      std::move(request), [loop, alive, this, serial](HttpTransport::Response&& reply) {
        // Transport thread: only hand the reply on; `this` is touched on the loop's thread.
        loop.post([alive, this, serial, reply = std::move(reply)]() mutable {
          // Drops the reply if the request is gone, was cancelled, or has since started another
          // exchange with a newer serial.
          if (alive.expired() || !connection_ || connection_->serial != serial) return;
          complete(std::move(reply));
        });
      });
}

void QuelvixRequest::deliverLater(const RunLoop& loop, std::uint64_t serial,
                                  HttpTransport::Response reply) {
  std::weak_ptr<char> alive = alive_;
  loop.post([alive, this, serial, reply = std::move(reply)]() mutable {
    if (alive.expired() || !connection_ || connection_->serial != serial) return;
    complete(std::move(reply));
  });
}

void QuelvixRequest::cancel() {
  if (!connection_) return;
  // transferId stays 0 on the early failure paths, where the transport was never started.
  if (connection_->transferId != 0) HttpTransport::shared().cancel(connection_->transferId);
  connection_.reset();
}

void QuelvixRequest::complete(HttpTransport::Response reply) {
  // Idle before the delegate runs: it may execute this request again or destroy it, so nothing
  // below touches a member after the delegate call.
  connection_.reset();
  // Only these locals are used after the delegate call, which may destroy the request.
  const void* sender = this;
  QuelvixRequestDelegate* delegate = delegate_.get();
  NotificationCenter& center = NotificationCenter::defaultCenter();

  if (reply.transportCode != 0) {
    const std::string message = printable(reply.transportMessage, 500);
    Log::write("Request could not reach the server: %s", message.c_str());
    // The code is libcurl's code, or the one set by transportFailure.
    const Error error = Error::make(kTransportErrorDomain, reply.transportCode, message);
    if (delegate) delegate->quelvixRequestDidFailWithError(*this, error);
    center.postNotification(kServerUnreachableNotification, sender,
                            nlohmann::json{{"ConnectionError", errorJson(error)}});
    return;
  }

  const long long status = reply.status;
  // Updated only when the server answered; a transport failure leaves the previous status.
  statusCode_ = status;
  // Only 200 counts as success. For example, 201 or 204 fail with the body text as the error
  // domain.
  if (status == 200) {
    if (delegate) delegate->quelvixRequestDidFinishLoadingData(*this, reply.body, true);
  } else {
    auto text = QuelvixReplyDecoder::decodeText(reply.body);
    Log::write("Request failed with status code %lld", status);
    Log::write("Response = %s",
               text ? printable(*text, 1000).c_str()
                    : ("(" + std::to_string(reply.body.size()) + " bytes, not text)").c_str());
    // The domain is the reply text, or empty when the body is not UTF-8; the code is the HTTP
    // status.
    const Error error{text.value_or(std::string()), static_cast<long>(status),
                      nlohmann::json::object()};
    if (delegate) delegate->quelvixRequestDidFailWithError(*this, error);
  }
  // Posted for every status once the server answered, after the delegate; transport failures
  // return before this.
  center.postNotification(kServerReachedNotification, sender,
                          nlohmann::json{{"StatusCode", status}});
}

}  // namespace qx
