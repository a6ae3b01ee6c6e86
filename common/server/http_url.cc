/*
 * Parses absolute http or https URLs with libcurl's URL API after rejecting control characters and
 * spaces. It keeps a lower-case scheme, the host, a port only when one was written, the escaped
 * and decoded path, and the query. From these it rebuilds the text. appendingPathComponent
 * percent-escapes a segment; the loopback checks cover localhost and IPv4 and IPv6 literals.
 */
#include "common/server/http_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace qx {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the curl-allocated value and frees it; nullopt both when the part is absent and when curl
// fails.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The c != 0 test is needed because strchr finds the terminating NUL and would count byte 0 as
// allowed.
bool isPathSegmentChar(unsigned char c) {
  // unreserved, sub-delims, ":" and "@" (RFC 3986 pchar)
  return std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}

}  // namespace

std::optional<HttpUrl> HttpUrl::parse(std::string_view text) {
  // Control characters and spaces never belong in a URL we send; refuse rather than guess.
  if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return std::nullopt;
  }
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  HttpUrl url;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  url.scheme_ = *scheme;
  url.host_ = *host;
  // Digits only, rejected as soon as the running value exceeds 65535: "8080" gives 8080, "70000"
  // fails at its last digit.
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    int value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    url.port_ = value;
  }
  url.path_ = part(u.get(), CURLUPART_PATH).value_or("/");
  if (url.path_.empty()) url.path_ = "/";
  auto decoded = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!decoded) return std::nullopt;  // e.g. an escaped NUL byte
  url.decodedPath_ = decoded->empty() ? "/" : *decoded;
  url.query_ = part(u.get(), CURLUPART_QUERY);
  // Rebuilt from the parts, so the scheme is lower case and any fragment is kept.
  url.text_ = url.withoutQuery();
  if (url.query_) url.text_ += "?" + *url.query_;
  if (auto fragment = part(u.get(), CURLUPART_FRAGMENT)) url.text_ += "#" + *fragment;
  return url;
}

std::string HttpUrl::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string HttpUrl::withoutQuery() const {
  return origin() + path_;
}

// Escapes with upper-case hex: "a b/c" becomes "a%20b%2Fc". decodedPath gets the raw component,
// and the query and fragment are both dropped.
HttpUrl HttpUrl::appendingPathComponent(std::string_view component) const {
  static const char* kHex = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : component) {
    if (isPathSegmentChar(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  HttpUrl out = *this;
  out.query_.reset();
  if (out.path_.empty() || out.path_.back() != '/') out.path_ += '/';
  out.path_ += escaped;
  if (out.decodedPath_.empty() || out.decodedPath_.back() != '/') out.decodedPath_ += '/';
  out.decodedPath_ += component;
  out.text_ = out.withoutQuery();
  return out;
}

bool HttpUrl::isLoopback() const {
  return isLoopbackHost(host_);
}

bool HttpUrl::isLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost") return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  // inet_pton accepts only the dotted-quad form, so "127.1" or "0x7f.1" are not loopback here.
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace qx
