#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

class Preferences;

// Where things are on this machine: the Dropbox folder, the secure folder inside it, the storage
// root that holds its containers while the view is mounted, the cache folders, and the copy of
// the preferences exported for the Dropbox plug-in. HOME and the XDG variables are read when a
// question is asked, so a test gives each simulated machine its own HOME.
class EnvironmentHelper {
 public:
  // A named server setting (the credential record's "variables." entries).
  using NamedSetting = std::function<std::optional<std::string>(const std::string& name)>;
  // The front end's folder chooser: the folder the user picked, or none.
  using AskForDropboxPath = std::function<std::optional<std::string>()>;

  struct Sources {
    Preferences* preferences = nullptr;            // default: Preferences::standard()
    NamedSetting namedSetting;                     // default: CredentialsManager
    std::function<std::string()> defaultFolderName;  // default: ServerSettings
  };

  // The storage root, or why there is none.
  struct StorageRoot {
    std::optional<std::string> path;
    std::string message;  // for the user when `path` is none
    bool ok() const { return path.has_value(); }
  };

  // What Dropbox's info.json names.
  struct InfoJsonFolders {
    std::optional<std::string> personal;
    std::optional<std::string> business;
  };

  static EnvironmentHelper& defaultHelper();
  EnvironmentHelper();
  explicit EnvironmentHelper(Sources sources);

  std::optional<std::string> getDropboxFolderPath();
  void setDropboxFolderPath(const std::optional<std::string>& path);
  // An existing folder, readable, and not a symbolic link.
  static bool verifyDropboxFolderPath(const std::string& path);
  void setAskForDropboxPath(AskForDropboxPath ask);
  // Asks the front end; none when there is no front end or the user cancelled.
  std::optional<std::string> askForDropboxPath();

  // One path component, or none when no source gives a usable one.
  std::optional<std::string> getSecureFolderName() const;
  std::optional<std::string> getSecureFolderPath();
  bool isFileInSecureFolder(const std::string& path);
  static bool isFileEncrypted(const std::string& path);
  // A storage path turned into the same item's path in the view; other paths unchanged.
  std::string getDropboxPathForEncryptedFile(const std::string& path);
  std::optional<std::string> getRealFilePath(const std::string& path);

  StorageRoot getPathForApplicationSupportDirectory();
  std::string getPathForLocalFileCache() const;
  std::string getPathForSyncBackFolder() const;

  std::optional<std::string> getDropboxUsername() const;
  static std::string machineName();
  std::string folderIconName() const { return "folder_icon_light"; }

  // Writes the current preferences to the exported location (0600, atomically).
  bool loadExportedQuelvixPreferences();
  void unloadExportedQuelvixPreferences();

  // The Dropbox client: `dropbox` on PATH or ~/.dropbox-dist/dropboxd.
  static bool isDropboxInstalled();
  // A shipped resource (script, unit file): $QUELVIX_RESOURCES, else
  // <program folder>/../share/quelvix/resources, else the source tree's resources folder.
  static std::string resourcePath(const std::string& name);

  // Parsers of the Dropbox client's files and of server-set names (outside input).
  static InfoJsonFolders parseInfoJson(std::string_view text);
  static std::optional<std::string> parseHostDb(std::string_view text);
  static std::optional<std::string> sanitizeSecureFolderName(std::string_view name);
  static std::optional<std::string> parseMachineInfo(std::string_view text);
  static std::string machineNameFrom(const std::optional<std::string>& prettyName,
                                     const std::optional<std::string>& hostName);

 private:
  Preferences& preferences() const;
  std::optional<std::string> namedSetting(const std::string& name) const;
  std::optional<std::string> dropboxFolderFromInfoJson() const;
  std::optional<std::string> dropboxFolderFromHostDb() const;

  Sources sources_;
  mutable std::mutex mutex_;
  std::optional<std::string> dropboxPath_;
  AskForDropboxPath ask_;
  std::mutex exportMutex_;
};

}  // namespace qx
