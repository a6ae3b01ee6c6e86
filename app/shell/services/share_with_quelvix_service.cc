/*
 * Builds the web page path for sharing an item in Dropbox and hands it to a port, and formats the
 * alert for a finished link share. Every outside fact (folders, online and lock state, Dropbox
 * account, opening the page, alerts) comes through the `Ports` callbacks, so tests can replace
 * them; `standardPorts` wires the application's singletons. Shares run one at a time on the
 * service's own queue, and the destructor drains it.
 */
#include "app/shell/services/share_with_quelvix_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "app/fs/file_provider.h"
#include "app/shell/environment_helper.h"
#include "app/syncback/dropbox_helper.h"
#include "common/runtime/run_loop.h"
#include "common/server/desktop_login_manager.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_network_access_manager.h"
#include "common/util/log.h"

namespace qx {
namespace {

// Lexically cleans the path and drops trailing slashes except a lone root: "/a/b/../c/" becomes
// "/a/c".
std::string normalized(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Strict descendant only: "/d/x" is inside "/d", but "/d" itself and "/dx" are not, and an empty
// folder contains nothing.
bool isInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// A missing or non-string value gives an empty string.
std::string stringAt(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Hours are 24 per day, so "3 Months" is 90 days = 2160, and "Never Expire" maps to 0.
ShareWithQuelvixService::ShareWithQuelvixService(Ports ports)
    : ports_(std::move(ports)),
      expiryTitles_{"1 Day", "3 Days", "1 Week", "1 Month", "3 Months", "Never Expire"},
      expiryHours_{{"1 Day", "24"},     {"3 Days", "72"},     {"1 Week", "168"},
                   {"1 Month", "720"}, {"3 Months", "2160"}, {"Never Expire", "0"}},
      queue_("qx-share", 1) {}

// Pending shares are cancelled and the running one awaited, so no queued job touches `this` after
// destruction.
ShareWithQuelvixService::~ShareWithQuelvixService() {
  queue_.cancelAllOperations();
  queue_.waitUntilAllOperationsAreFinished();
}

void ShareWithQuelvixService::waitUntilIdle() { queue_.waitUntilAllOperationsAreFinished(); }

void ShareWithQuelvixService::shareWithQuelvixForPath(const std::string& path) {
  queue_.addOperation([this, path] { share(path); });
}

// Keeps only the RFC 3986 unreserved characters and encodes every other byte, '/' included, as %XX
// in upper case: "/a b" becomes "%2Fa%20b". Multibyte UTF-8 characters are encoded byte by byte.
std::string ShareWithQuelvixService::percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // High nibble, then low nibble: '/' (0x2F) gives "2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

void ShareWithQuelvixService::share(const std::string& requested) {
  const std::string item = normalized(requested);
  // A missing port or an absent folder gives an empty path, and `isInside` rejects every item for
  // an empty folder.
  const auto dropbox = ports_.dropboxFolder ? ports_.dropboxFolder() : std::nullopt;
  const auto secure = ports_.secureFolder ? ports_.secureFolder() : std::nullopt;
  const std::string dropboxPath = dropbox ? normalized(*dropbox) : std::string();
  const std::string securePath = secure ? normalized(*secure) : std::string();

  std::optional<std::string> relative;  // to the Dropbox folder, beginning with "/"
  bool folder = false;
  struct stat st {};
  // An item in the secure folder must exist (`stat` follows links) and may be a folder.
  if (isInside(item, securePath) && ::stat(item.c_str(), &st) == 0) {
    folder = S_ISDIR(st.st_mode);
    // The relative path is only set when the secure folder itself lies inside Dropbox; otherwise
    // the item falls through to the alert.
    if (isInside(securePath, dropboxPath)) {
      relative = FileProvider::getRelativePath(securePath, dropboxPath) + FileProvider::getRelativePath(item, securePath);
      // Only a plain file gains the suffix; folders and already encrypted files keep their names.
      if (!folder && !EnvironmentHelper::isFileEncrypted(item)) *relative += ".quelvix";
    }
  } else if (isInside(item, dropboxPath) && ::lstat(item.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             EnvironmentHelper::isFileEncrypted(item)) {
    relative = FileProvider::getRelativePath(item, dropboxPath);
  }
  if (!relative) {
    showAlert("Please select an encrypted file within Dropbox",
              "Quelvix can only share encrypted files that are currently inside Dropbox.");
    return;
  }
  // Checks run in order: location, online, lock. A missing online port counts as offline, and a
  // missing lock port as unlocked.
  if (!ports_.isOnline || !ports_.isOnline()) {
    showAlert("Please make sure you are connected to the internet", "Quelvix can only share files when you are online.");
    return;
  }
  if (ports_.isLockedForFileAccess && ports_.isLockedForFileAccess()) {
    showAlert("Please make sure to unlock Quelvix", "Quelvix can only share files when unlocked.");
    return;
  }
  std::string webPath = std::string(folder ? "/share_folder" : "/link/show_create") +
                        "/?service_name=Dropbox&path=" + percentEncode(*relative);
  // The username is added only while Dropbox is connected; an absent name is sent as an empty
  // value.
  if (ports_.isDropboxConnected && ports_.isDropboxConnected()) {
    const auto user = ports_.dropboxUsername ? ports_.dropboxUsername() : std::nullopt;
    webPath += "&cloud_username=" + percentEncode(user.value_or(std::string()));
  }
  if (ports_.openWebPath) ports_.openWebPath(webPath);
}

void ShareWithQuelvixService::showSuccessfulLinkShareAlertWithData(const nlohmann::json& data) {
  // A result without a string link is logged and dropped; no alert is shown.
  if (!data.is_object() || stringAt(data, "linkURL").empty()) {
    Log::write(Log::Level::Warning, "Link share result without a link ignored");
    return;
  }
  // A missing filename or recipient appears as empty text; the link itself goes into the alert's
  // details.
  showAlert("Shared Link",
            "A link to '" + stringAt(data, "filename") + "' has been copied to your clipboard.\n\n* Only " +
                stringAt(data, "to_user") + " can access this link.",
            stringAt(data, "linkURL"));
}

void ShareWithQuelvixService::showAlert(const std::string& title, const std::string& message,
                                        const std::string& details) {
  nlohmann::json alert = {{"title", title}, {"message", message}, {"buttons", {"OK"}}};
  if (!details.empty()) alert["details"] = details;
  if (ports_.alert) {
    ports_.alert(alert);
  } else {
    // Without an alert port only the title is logged.
    Log::write(Log::Level::Warning, "alert: %s", title.c_str());
  }
}

ShareWithQuelvixService::Ports ShareWithQuelvixService::standardPorts(
    std::function<void(const nlohmann::json&)> alert) {
  Ports ports;
  ports.isOnline = [] { return QXNetworkAccessManager::isOnline(); };
  ports.isLockedForFileAccess = [] { return QXAccessManager::defaultManager().lockStatus(); };
  ports.dropboxFolder = [] { return EnvironmentHelper::defaultHelper().getDropboxFolderPath(); };
  ports.secureFolder = [] { return EnvironmentHelper::defaultHelper().getSecureFolderPath(); };
  ports.isDropboxConnected = [] { return DropboxHelper::defaultHelper().isDropboxConnected(); };
  ports.dropboxUsername = [] { return EnvironmentHelper::defaultHelper().getDropboxUsername(); };
  // The desktop login writes its page and arms its clean-up timer on the main loop.
  ports.openWebPath = [](const std::string& webPath) {
    // Posting returns before the page opens; the open itself happens on the main loop.
    RunLoop::main().post([webPath] { DesktopLoginManager::defaultManager().openURL(webPath); });
  };
  ports.alert = std::move(alert);
  return ports;
}

}  // namespace qx
