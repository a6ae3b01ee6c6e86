#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/operation_queue.h"

namespace qx {

// "Share Securely via Quelvix": opens the web site's sharing page for an item of the secure
// folder, or for a container elsewhere in Dropbox, signed in through the desktop login. The
// page is told the item's Dropbox path: relative to the Dropbox folder, beginning with "/" (as
// Dropbox names paths and as the view names its own), and naming the container, so a plain file
// of the secure folder gets ".quelvix" appended.
class ShareWithQuelvixService {
 public:
  // Everything outside the service; called on the service's thread, except `alert`, which
  // showSuccessfulLinkShareAlertWithData calls on its caller's.
  struct Ports {
    std::function<bool()> isOnline;
    std::function<bool()> isLockedForFileAccess;
    std::function<std::optional<std::string>()> dropboxFolder;
    std::function<std::optional<std::string>()> secureFolder;
    std::function<bool()> isDropboxConnected;
    std::function<std::optional<std::string>()> dropboxUsername;
    // Opens a path of the web site, signed in ("/link/show_create/?service_name=...").
    std::function<void(const std::string& webPath)> openWebPath;
    // {"title", "message", "buttons", optionally "details"}; must return without waiting.
    std::function<void(const nlohmann::json& alert)> alert;
  };

  // The application's ports: reachability, the access manager, the environment, the Dropbox
  // account and the desktop login on the main loop. Alerts belong to the front end.
  static Ports standardPorts(std::function<void(const nlohmann::json&)> alert);
  // UTF-8 bytes with everything but the unreserved characters (letters, digits, "-._~")
  // percent-encoded, "/" included.
  static std::string percentEncode(std::string_view text);

  explicit ShareWithQuelvixService(Ports ports);
  ~ShareWithQuelvixService();
  ShareWithQuelvixService(const ShareWithQuelvixService&) = delete;
  ShareWithQuelvixService& operator=(const ShareWithQuelvixService&) = delete;

  // Returns at once: the checks touch the view and the network, so they run on the service's
  // own thread.
  void shareWithQuelvixForPath(const std::string& path);
  // From a notification click or the plug-in: "linkURL", "to_user" and "filename".
  void showSuccessfulLinkShareAlertWithData(const nlohmann::json& data);

  // The expiry choices in the order offered, and their values in hours as decimal text.
  const std::vector<std::string>& expiryTitles() const { return expiryTitles_; }
  const std::map<std::string, std::string>& expiryHours() const { return expiryHours_; }

  // Tests and shutdown; not from a port.
  void waitUntilIdle();

 private:
  void share(const std::string& path);
  void showAlert(const std::string& title, const std::string& message, const std::string& details = {});

  Ports ports_;
  std::vector<std::string> expiryTitles_;
  std::map<std::string, std::string> expiryHours_;
  OperationQueue queue_;  // last: stops before the ports go
};

}  // namespace qx
