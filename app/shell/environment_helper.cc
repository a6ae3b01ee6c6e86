/*
 * Works out where the application's folders are by reading the Dropbox client's files, the stored
 * preferences and server-set names, and caches the Dropbox folder once it is found. Everything
 * else starts from the Dropbox folder and the secure folder name: the secure folder path, the
 * storage root and the translations between storage and view paths. The storage root is only ever
 * placed on the Dropbox folder's file system. mutex_ guards the cached folder and the chooser
 * callback, while exportMutex_ keeps writing and removing the exported preferences copy from
 * overlapping.
 */
#include "app/shell/environment_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "app/fs/file_provider.h"
#include "app/platform/command_runner.h"
#include "common/server/credentials_manager.h"
#include "common/server/server_settings.h"
#include "common/util/base64.h"
#include "common/util/file_util.h"
#include "common/util/json_text.h"
#include "common/util/log.h"
#include "common/util/paths.h"
#include "common/util/preferences.h"
#include "common/util/utf8.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDropboxHomeFolderKey = "dropbox_home_folder";
constexpr const char* kBundleName = "Quelvix";
constexpr const char* kStorageFolderBesideDropbox = ".quelvix-storage";
// Cap on the bytes read from info.json and host.db.
constexpr std::size_t kDropboxFileLimit = 1u << 20;

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives none when FileUtil::readAll gives nothing. Otherwise it returns the bytes unchanged, with
// no check of their encoding.
std::optional<std::string> readText(const std::string& path, std::size_t limit = kDropboxFileLimit) {
  auto bytes = FileUtil::readAll(path, limit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// An absolute, well-formed path as a folder name from a file of the Dropbox client.
bool isUsablePath(std::string_view path) {
  // Rejects empty, relative, NUL-containing and invalid UTF-8 text. It does not check that the
  // folder exists.
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
         Utf8::isValid(path);
}

// Tolerates any JSON shape: a non-object, or a missing or non-string member, gives none instead of
// throwing.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A lone slash is kept: "/a//" becomes "/a", while "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The device of the path, or of its nearest ancestor that exists.
std::optional<dev_t> deviceOfNearestExisting(const std::string& path) {
  // Walks up one component at a time. For "/x/y/z" with only "/x" present, it stats "/x/y/z", then
  // "/x/y", then "/x", and returns the device of "/x". A relative path that never exists ends at
  // an empty path and gives none.
  fs::path p = fs::path(path).lexically_normal();
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

}  // namespace

EnvironmentHelper& EnvironmentHelper::defaultHelper() {
  // Allocated once and never deleted, so the helper stays usable by code that runs during static
  // destruction.
  static EnvironmentHelper* helper = new EnvironmentHelper();
  return *helper;
}

EnvironmentHelper::EnvironmentHelper() = default;

EnvironmentHelper::EnvironmentHelper(Sources sources) : sources_(std::move(sources)) {}

Preferences& EnvironmentHelper::preferences() const {
  // A Preferences given in Sources overrides the standard store.
  return sources_.preferences ? *sources_.preferences : Preferences::standard();
}

std::optional<std::string> EnvironmentHelper::namedSetting(const std::string& name) const {
  if (sources_.namedSetting) return sources_.namedSetting(name);
  return CredentialsManager::getStringForKey(name);
}

// ---- The Dropbox folder ----

bool EnvironmentHelper::verifyDropboxFolderPath(const std::string& path) {
  // Uses lstat, not stat, so a symbolic link to a folder fails. Callers must resolve links first,
  // as getDropboxFolderPath does with fs::canonical.
  if (path.empty() || path.front() != '/') return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

EnvironmentHelper::InfoJsonFolders EnvironmentHelper::parseInfoJson(std::string_view text) {
  InfoJsonFolders folders;
  auto root = JsonText::parseObject(text);
  if (!root) return folders;
  // The two accounts are read independently, so a damaged "business" entry leaves "personal"
  // usable. Each accepted path is trimmed of trailing slashes.
  for (auto [key, slot] : {std::pair{"personal", &folders.personal},
                           std::pair{"business", &folders.business}}) {
    auto it = root->find(key);
    if (it == root->end()) continue;
    auto path = stringAt(*it, "path");
    if (path && isUsablePath(*path)) *slot = withoutTrailingSlashes(*path);
  }
  return folders;
}

std::optional<std::string> EnvironmentHelper::parseHostDb(std::string_view text) {
  // Only the second line is read; the first is skipped whatever it holds. Text with no line break
  // gives none.
  const auto firstBreak = text.find('\n');
  if (firstBreak == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(firstBreak + 1);
  line = line.substr(0, line.find('\n'));
  // Surrounding spaces and tabs and a trailing carriage return are trimmed, so CRLF files parse
  // the same way.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  // Either alphabet is found in the wild: read both as the URL-safe one.
  std::string encoded(line);
  // Mapping '+' to '-' and '/' to '_' turns standard-alphabet text into URL-safe text, so one
  // decoder accepts both.
  for (auto& c : encoded) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto bytes = Base64::decodeUrl(encoded);
  if (!bytes) return std::nullopt;
  std::string path(bytes->begin(), bytes->end());
  // The decoded bytes must still form an absolute, NUL-free UTF-8 path; otherwise the result is
  // none.
  if (!isUsablePath(path)) return std::nullopt;
  return withoutTrailingSlashes(path);
}

std::optional<std::string> EnvironmentHelper::dropboxFolderFromInfoJson() const {
  auto text = readText(Paths::home() + "/.dropbox/info.json");
  if (!text) return std::nullopt;
  const auto folders = parseInfoJson(*text);
  // When at most one account is named, that one is returned, or none when neither is.
  if (!folders.personal || !folders.business) {
    return folders.personal ? folders.personal : folders.business;
  }
  // Both accounts: the one that holds the secure folder.
  const auto name = getSecureFolderName();
  if (!name) return std::nullopt;
  // Business is checked before personal, so a secure folder present in both picks business. When
  // it is in neither, the result is none and the caller moves on to host.db.
  if (exists(*folders.business + "/" + *name)) return folders.business;
  if (exists(*folders.personal + "/" + *name)) return folders.personal;
  return std::nullopt;
}

std::optional<std::string> EnvironmentHelper::dropboxFolderFromHostDb() const {
  auto text = readText(Paths::home() + "/.dropbox/host.db");
  if (!text) return std::nullopt;
  return parseHostDb(*text);
}

std::optional<std::string> EnvironmentHelper::getDropboxFolderPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once found, the folder is cached for the helper's lifetime; only setDropboxFolderPath changes
  // it.
  if (dropboxPath_) return dropboxPath_;

  Preferences& prefs = preferences();
  // A stored choice wins while it is still a plain folder. A stale one is erased and flushed so it
  // is not tried again.
  if (auto stored = prefs.getString(kDropboxHomeFolderKey)) {
    if (verifyDropboxFolderPath(*stored)) {
      dropboxPath_ = *stored;
      return dropboxPath_;
    }
    prefs.remove(kDropboxHomeFolderKey);
    prefs.flush();
  }

  // Without an installed client nothing below is tried, even if ~/Dropbox exists.
  if (!isDropboxInstalled()) return std::nullopt;

  // A source whose folder is gone (an old account) gives way to the next one.
  const std::optional<std::string> candidates[] = {
      dropboxFolderFromInfoJson(), dropboxFolderFromHostDb(),
      Paths::home().empty() ? std::nullopt : std::optional<std::string>(Paths::home() + "/Dropbox")};
  // All three candidates are computed before the loop, under mutex_; getSecureFolderName, reached
  // through dropboxFolderFromInfoJson, takes no lock, so this cannot deadlock. Canonicalising
  // resolves symbolic links and fails for a missing folder. A linked Dropbox folder therefore
  // passes verifyDropboxFolderPath, while an old account's vanished folder is skipped.
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::error_code ec;
    const fs::path resolved = fs::canonical(*candidate, ec);
    if (ec) continue;
    if (verifyDropboxFolderPath(resolved.string())) {
      dropboxPath_ = resolved.string();
      return dropboxPath_;
    }
  }
  Log::write(Log::Level::Error, "Unable to detect Dropbox folder!!");
  return std::nullopt;
}

// Also replaces the cached value, so passing none makes the next getDropboxFolderPath search
// afresh.
void EnvironmentHelper::setDropboxFolderPath(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropboxPath_ = path;
  Preferences& prefs = preferences();
  if (path) {
    prefs.setString(kDropboxHomeFolderKey, *path);
  } else {
    prefs.remove(kDropboxHomeFolderKey);
  }
  prefs.flush();
}

void EnvironmentHelper::setAskForDropboxPath(AskForDropboxPath ask) {
  std::lock_guard<std::mutex> lock(mutex_);
  ask_ = std::move(ask);
}

// The callback is copied under the lock and run outside it, so a chooser that calls back into this
// helper does not block on mutex_.
std::optional<std::string> EnvironmentHelper::askForDropboxPath() {
  AskForDropboxPath ask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ask = ask_;
  }
  if (!ask) return std::nullopt;
  return ask();
}

bool EnvironmentHelper::isDropboxInstalled() {
  // CommandRunner::findOnPath searches PATH. Failing that, only the client's own launcher under
  // HOME counts.
  if (CommandRunner::findOnPath("dropbox")) return true;
  const std::string home = Paths::home();
  return !home.empty() && exists(home + "/.dropbox-dist/dropboxd");
}

// ---- The secure folder ----

std::optional<std::string> EnvironmentHelper::sanitizeSecureFolderName(std::string_view name) {
  // One leading slash is dropped: "/Team" gives "Team", while "//x" leaves "/x", which still holds
  // a slash and is rejected.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

// The sources are tried in order: the first entry of cloud_account's secure_folders, then the
// "dropbox" entry of secure_folder_names, then the default name. A source that is missing,
// malformed or fails sanitising falls through to the next one.
std::optional<std::string> EnvironmentHelper::getSecureFolderName() const {
  if (auto text = namedSetting("cloud_account")) {
    if (auto account = JsonText::parseObject(*text)) {
      auto folders = account->find("secure_folders");
      if (folders != account->end() && folders->is_array() && !folders->empty()) {
        if (auto path = stringAt(folders->front(), "path")) {
          if (auto name = sanitizeSecureFolderName(*path)) return name;
        }
      }
    }
  }
  if (auto text = namedSetting("secure_folder_names")) {
    if (auto names = JsonText::parseObject(*text)) {
      if (auto path = stringAt(*names, "dropbox")) {
        if (auto name = sanitizeSecureFolderName(*path)) return name;
      }
    }
  }
  // The fallback is sanitised as well, so an unusable default gives none rather than a bad path.
  const std::string fallback = sources_.defaultFolderName
                                   ? sources_.defaultFolderName()
                                   : ServerSettings::defaultSettings().secureFolderName();
  return sanitizeSecureFolderName(fallback);
}

std::optional<std::string> EnvironmentHelper::getSecureFolderPath() {
  auto dropbox = getDropboxFolderPath();
  auto name = getSecureFolderName();
  if (!dropbox || !name) return std::nullopt;
  return *dropbox + "/" + *name;
}

bool EnvironmentHelper::isFileInSecureFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  auto secure = getSecureFolderPath();
  if (!secure) return false;
  // Storage is case-sensitive here: a folder spelt differently is another folder.
  const fs::path item = fs::path(withoutTrailingSlashes(path)).lexically_normal();
  const std::string parent = FileProvider::getFilePathWithTrailingSlash(item.parent_path().string());
  const std::string base = FileProvider::getFilePathWithTrailingSlash(*secure);
  return parent.rfind(base, 0) == 0;
}

bool EnvironmentHelper::isFileEncrypted(const std::string& path) {
  // Only the last extension counts, compared case-insensitively: "b.txt.QUELVIX" matches, while
  // "b.quelvix.txt" and an extensionless "quelvix" do not.
  std::string extension = fs::path(path).extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".quelvix";
}

std::string EnvironmentHelper::getDropboxPathForEncryptedFile(const std::string& path) {
  auto root = getPathForApplicationSupportDirectory();
  auto secure = getSecureFolderPath();
  if (!root.path || !secure) return path;
  // Only a leading storage root, ending at a component boundary, names the same item.
  const std::string& prefix = *root.path;
  // With root "/r", "/r" maps to the secure folder and "/r/a" to the secure folder plus "/a".
  // "/rOther/a" fails the slash check and is returned unchanged. Later repeats of "/r" further
  // along the path are left alone.
  if (path == prefix) return *secure;
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size()] == '/') {
    return *secure + path.substr(prefix.size());
  }
  return path;
}

std::optional<std::string> EnvironmentHelper::getRealFilePath(const std::string& path) {
  auto root = getPathForApplicationSupportDirectory();
  auto secure = getSecureFolderPath();
  if (!root.path || !secure) return std::nullopt;
  // Gives none unless both the storage root and the secure folder path are known.
  return FileProvider::getRealFilePath(path, *secure, *root.path);
}

// ---- Folders of the application ----

EnvironmentHelper::StorageRoot EnvironmentHelper::getPathForApplicationSupportDirectory() {
  StorageRoot result;
  auto dropbox = getDropboxFolderPath();
  if (!dropbox) {
    result.message = "The Dropbox folder was not found.";
    return result;
  }
  auto name = getSecureFolderName();
  if (!name) {
    result.message = "The secure folder name set by the server cannot be used.";
    return result;
  }
  struct stat st{};
  // stat follows links, so the device compared below is that of the Dropbox folder's target.
  if (::stat(dropbox->c_str(), &st) != 0) {
    result.message = "The Dropbox folder " + *dropbox + " cannot be read.";
    return result;
  }
  // The secure folder moves between the Dropbox folder and its storage by rename: the storage
  // must lie on the same file system, since a copy could lose or duplicate files.
  const std::string besideData = Paths::dataHome() + "/" + kBundleName + "/" + *name;
  const std::string besideDropbox =
      fs::path(*dropbox).parent_path().string() + "/" + kStorageFolderBesideDropbox + "/" + *name;
  // The data-home location is preferred; the one beside the Dropbox folder is used only when the
  // first is on another device. A candidate that does not exist yet is judged by its nearest
  // existing ancestor.
  for (const auto& candidate : {besideData, besideDropbox}) {
    auto device = deviceOfNearestExisting(candidate);
    if (device && *device == st.st_dev) {
      result.path = fs::path(candidate).lexically_normal().string();
      return result;
    }
  }
  result.message = "The secure folder cannot be stored on the disk of the Dropbox folder " +
                   *dropbox + ": neither " + besideData + " nor " + besideDropbox +
                   " is on the same file system.";
  Log::write(Log::Level::Error, "%s", result.message.c_str());
  return result;
}

std::string EnvironmentHelper::getPathForLocalFileCache() const {
  return Paths::applicationCacheFolder() + "/Quelvix Temporary Files";
}

std::string EnvironmentHelper::getPathForSyncBackFolder() const {
  return Paths::applicationCacheFolder() + "/Quelvix SyncBack";
}

std::optional<std::string> EnvironmentHelper::getDropboxUsername() const {
  auto text = namedSetting("cloud_account");
  if (!text) return std::nullopt;
  auto account = JsonText::parseObject(*text);
  // A missing "type" compares unequal to "dropbox", so only an explicit Dropbox account yields a
  // username. A non-string username gives none.
  if (!account || stringAt(*account, "type") != std::optional<std::string>("dropbox")) {
    return std::nullopt;
  }
  return stringAt(*account, "username");
}

// ---- Machine name ----

std::optional<std::string> EnvironmentHelper::parseMachineInfo(std::string_view text) {
  // Lines that, after leading blanks, do not start with PRETTY_HOSTNAME= are skipped.
  std::optional<std::string> result;
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    // A shell-quoted value: '...', "..." with backslash escapes, or bare words with escapes.
    std::string value;
    char quote = 0;
    bool ended = false;
    // Quoted runs join their neighbours as in the shell: 'a''b c' yields "ab c". An unquoted
    // space, tab, carriage return or # ends the value.
    for (std::size_t i = 0; i < line.size() && !ended; ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else value += c;
      } else if (quote == '"') {
        // Inside double quotes a backslash escapes only a double quote, a backslash, $ and a
        // backtick; before any other character the backslash is kept as it is.
        if (c == '"') {
          quote = 0;
        } else if (c == '\\' && i + 1 < line.size() &&
                   std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          value += line[++i];
        } else {
          value += c;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '#') {
        ended = true;
      } else {
        value += c;
      }
    }
    if (quote != 0) continue;  // unterminated: not a value
    // An empty, NUL-containing or invalid UTF-8 value is skipped, leaving any earlier valid value
    // in place.
    if (value.empty() || value.find('\0') != std::string::npos || !Utf8::isValid(value)) continue;
    result = value;  // the last assignment wins, as in the shell
  }
  return result;
}

std::string EnvironmentHelper::machineNameFrom(const std::optional<std::string>& prettyName,
                                               const std::optional<std::string>& hostName) {
  // The pretty name is used first, then the host name, then "Linux". Every right quote is then
  // removed and each space becomes '-', so "my host" becomes "my-host".
  std::string name = prettyName && !prettyName->empty() ? *prettyName
                     : hostName && !hostName->empty()   ? *hostName
                                                        : std::string("Linux");
  std::string out;
  constexpr std::string_view kRightQuote = "\xE2\x80\x99";
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::string_view(name).substr(i, kRightQuote.size()) == kRightQuote) {
      i += kRightQuote.size() - 1;
    } else {
      out += name[i] == ' ' ? '-' : name[i];
    }
  }
  return out;
}

std::string EnvironmentHelper::machineName() {
  std::optional<std::string> pretty;
  if (auto text = readText("/etc/machine-info", 64 * 1024)) pretty = parseMachineInfo(*text);
  std::optional<std::string> host;
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays NUL even if the name is cut short.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0) host = std::string(buffer);
  return machineNameFrom(pretty, host);
}

// ---- Exported preferences ----

bool EnvironmentHelper::loadExportedQuelvixPreferences() {
  std::lock_guard<std::mutex> lock(exportMutex_);
  const std::string path = FileProvider::getExportedPreferencesFilePath();
  std::error_code ec;
  // Any previous exported copy is deleted first; a missing one is ignored through the error code.
  fs::remove(path, ec);
  Log::write(Log::Level::Info, "Preferences were unloaded");
  Preferences& prefs = preferences();
  // The flush result is only logged; the return value reports the export alone.
  const bool synced = prefs.flush();
  const bool exported = prefs.exportTo(path);
  Log::write(Log::Level::Info, "Preferences were loaded (synced %d)", synced ? 1 : 0);
  if (!exported) {
    Log::write(Log::Level::Error, "Could not export the preferences to %s", path.c_str());
  }
  return exported;
}

void EnvironmentHelper::unloadExportedQuelvixPreferences() {
  std::lock_guard<std::mutex> lock(exportMutex_);
  std::error_code ec;
  fs::remove(FileProvider::getExportedPreferencesFilePath(), ec);
  Log::write(Log::Level::Info, "Preferences were unloaded");
}

// ---- Resources ----

std::string EnvironmentHelper::resourcePath(const std::string& name) {
  // A non-empty QUELVIX_RESOURCES wins outright, with no check that the file exists.
  if (const char* env = std::getenv("QUELVIX_RESOURCES"); env && *env) {
    return std::string(env) + "/" + name;
  }
  std::error_code ec;
  // The installed location is relative to the running executable. If /proc/self/exe cannot be
  // read, that location is not tried.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path installed =
      (exe.parent_path() / ".." / "share" / "quelvix" / "resources" / name).lexically_normal();
  if (!ec && exists(installed.string())) return installed.string();
#ifdef QX_RESOURCES_SOURCE_DIR
  const std::string source = std::string(QX_RESOURCES_SOURCE_DIR) + "/" + name;
  if (exists(source)) return source;
#endif
  // When nothing exists, the installed path is still returned, so the caller has to check that the
  // file exists.
  return installed.string();
}

}  // namespace qx
