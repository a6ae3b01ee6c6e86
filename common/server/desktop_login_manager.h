#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/util/bytes.h"

namespace qx {

class ServerSettings;

// Opens a page of the web site in the default browser, already signed in when possible. The
// page is a local file holding one share of a time-based challenge and of the device id; the
// other shares travel in the URL fragment, which the browser never sends, and the page's own
// script joins them before posting to "accounts/desktop_login". Main thread.
class DesktopLoginManager {
 public:
  static constexpr int kRemovalDelaySeconds = 5;

  static DesktopLoginManager& defaultManager();

  // Opens a URL in the default browser; default: xdg-open.
  using Opener = std::function<bool(const std::string& url)>;
  void setOpener(Opener opener) { opener_ = std::move(opener); }
  // True while the access policy has the client locked; default: never.
  void setLockedCheck(std::function<bool()> locked) { locked_ = std::move(locked); }
  // Default: the "desktop_login.html" resource.
  void setTemplatePath(std::string path) { templatePath_ = std::move(path); }
  // Default: ServerSettings::defaultSettings().
  void setServerSettings(const ServerSettings* settings) { settings_ = settings; }
  // Where pages are written; default: $TMPDIR or /tmp.
  void setPageFolder(std::string folder) { pageFolder_ = std::move(folder); }

  // "/", "/myaccount", "/help" or a site path from an alert; nullopt means "/". The page file is
  // removed kRemovalDelaySeconds later by a timer on the main run loop.
  bool openURL(const std::optional<std::string>& path);

  // HMAC-SHA1 keyed with the token secret over floor(unixTime / 30) as 8 big-endian bytes.
  static Bytes challengeFor(const std::string& tokenSecret, std::int64_t unixTime);

  struct Page {
    std::string html;
    std::string fragment;  // "#" + Base64(B) + "3" + Base64(D)
  };
  // The page for a signed-in user; `templateText` with its placeholders filled in.
  static Page buildPage(const std::string& templateText, const std::string& actionUrl,
                        const std::string& email, const std::string& tokenSecret,
                        const std::string& deviceId, const std::string& path,
                        const std::string& version, std::int64_t unixTime);
  // "&" -> "&amp;", then '"' -> "&quot;".
  static std::string escapeHtml(const std::string& text);
  // The resource file named `name`: $QUELVIX_RESOURCE_DIR, <executable>/../share/quelvix, then
  // the source tree's resources folder.
  static std::string resourcePath(const std::string& name);
  // Runs xdg-open URL as an argument vector; its exit status is checked on a helper thread.
  static bool openWithDesktop(const std::string& url);

 private:
  std::string webUrl(const std::string& path) const;

  Opener opener_;
  std::function<bool()> locked_;
  std::string templatePath_;
  std::string pageFolder_;
  const ServerSettings* settings_ = nullptr;
};

}  // namespace qx
