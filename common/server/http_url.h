#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// An absolute http or https URL split into the parts the request layer signs and sends.
class HttpUrl {
 public:
  // nullopt unless `text` is an absolute URL with scheme http or https and a host.
  static std::optional<HttpUrl> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // IPv6 literals keep their brackets
  std::optional<int> port() const { return port_; }      // only when written in the URL
  const std::string& path() const { return path_; }      // as written (percent-escaped)
  const std::string& decodedPath() const { return decodedPath_; }
  const std::optional<std::string>& query() const { return query_; }

  // scheme "://" host [":" port]
  std::string origin() const;
  // origin + the escaped path; no query, no fragment
  std::string withoutQuery() const;
  std::string text() const { return text_; }

  // The URL with one more path segment; characters outside a path segment's set (among them
  // "/", "?", "#", "%" and space) are percent-escaped, so the component stays one segment.
  HttpUrl appendingPathComponent(std::string_view component) const;

  bool isLoopback() const;
  static bool isLoopbackHost(std::string_view host);

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::string decodedPath_;
  std::optional<std::string> query_;
};

}  // namespace qx
