/*
 * Holds the user info of notifications in a map keyed by id and guarded by a mutex, and vets links
 * from server alerts before anything follows them. remember stores an entry and evicts the
 * smallest ids once more than kMaxRemembered are held. take hands an entry back once and then
 * forgets it. actionPath is static and shares no state with them: it refuses URIs with whitespace,
 * NUL, '@' or a fragment, requires a single leading slash, and accepts only when scheme,
 * case-folded host and effective port match a configured origin.
 */
#include "app/shell/notification_center_manager.h"

#include "common/server/http_url.h"

namespace qx {
namespace {

int effectivePort(const HttpUrl& url) {
  if (url.port()) return *url.port();
  return url.scheme() == "https" ? 443 : 80;
}

// Folds only ASCII letters, so any other byte must match exactly for two hosts to be equal.
bool lowerEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void NotificationCenterManager::remember(std::uint32_t id, nlohmann::json userInfo) {
  std::lock_guard<std::mutex> lock(mutex_);
  remembered_[id] = std::move(userInfo);
  // Ids grow, so the smallest is the oldest (until the counter wraps, which only costs an entry).
  while (remembered_.size() > kMaxRemembered) remembered_.erase(remembered_.begin());
}

std::optional<nlohmann::json> NotificationCenterManager::take(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = remembered_.find(id);
  if (it == remembered_.end()) return std::nullopt;
  nlohmann::json info = std::move(it->second);
  remembered_.erase(it);
  return info;
}

std::optional<std::string> NotificationCenterManager::actionPath(const std::string& uri,
                                                                 const std::vector<std::string>& origins) {
  // The explicit length 5 keeps the NUL in the set; a plain literal would end at it.
  if (uri.find_first_of(std::string("\r\n\t \0", 5)) != std::string::npos) return std::nullopt;
  auto url = HttpUrl::parse(uri);
  // An '@' anywhere in the text, not only in userinfo, and any fragment are refused rather than
  // interpreted.
  if (!url || uri.find('@') != std::string::npos || uri.find('#') != std::string::npos) return std::nullopt;
  const std::string& path = url->path();
  // A path starting with "//" could be read as another host, so it is refused along with any
  // backslash.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/') || path.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  for (const auto& originText : origins) {
    auto origin = HttpUrl::parse(originText);
    if (!origin) continue;
    if (origin->scheme() != url->scheme() || !lowerEquals(origin->host(), url->host()) ||
        effectivePort(*origin) != effectivePort(*url)) {
      continue;
    }
    // Plain http only where the configuration itself uses it (a development server on loopback).
    if (url->scheme() != "https" && !origin->isLoopback()) return std::nullopt;
    return url->query() ? path + "?" + *url->query() : path;
  }
  return std::nullopt;
}

}  // namespace qx
