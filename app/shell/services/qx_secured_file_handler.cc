/*
 * Decrypts .quelvix containers into plain files and keeps the state of a decryption batch.
 * decryptSecuredFile picks a target for the request type and registers the request with
 * addRequest. processRequest parses the header and obtains a decryptor, and decryptFile writes the
 * plain bytes; for the in-place and cache types it writes into a private work file that gets its
 * final name only after decryption and fsync succeeded. removeRequest then counts the result. The
 * batch fields share mutex_, while isAlertShowing_ has its own lock. Alerts and window closing run
 * later on the UI loop and do nothing once alive_ is gone.
 */
#include "app/shell/services/qx_secured_file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "app/syncback/file_conflict_handler.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// True only for paths strictly inside folder. Trailing slashes of folder are dropped, and the
// character right after the prefix must be '/', so "/a/bc" is not under "/a/b" and "/a/b" is not
// under itself. An empty folder has nothing under it.
bool isUnder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// Compares the last extension of the last component with "quelvix", ignoring case, so "A.QUELVIX"
// matches. A name whose only dot is its first character, such as ".quelvix", does not match, and
// neither does a name without a dot.
bool hasContainerExtension(const std::string& path) {
  const std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "quelvix";
}

// The path without the extension of its last component.
std::string withoutLastExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The dot must lie inside the last component and after its first character: "/a.b/c" and
  // "/d/.hidden" come back unchanged, while "/d/x.txt.quelvix" gives "/d/x.txt".
  if (dot == std::string::npos || dot <= nameStart) return path;
  return path.substr(0, dot);
}

// Creates the missing folders from `base` (which must exist) down to `folder`, each 0700.
bool makePrivateFolders(const std::string& base, const std::string& folder) {
  // folder must be base itself or lie strictly under it; otherwise nothing is created. When folder
  // equals base, the loop below does not run and the result is true.
  if (!isUnder(folder, base) && folder != base) return false;
  std::string current = base;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  // i starts at the end of base, and each pass takes folder up to its next '/': for base "/c" and
  // folder "/c/d/e", current becomes "/c/d" and then "/c/d/e".
  std::size_t i = current.size();
  while (i < folder.size()) {
    const std::size_t next = folder.find('/', i + 1);
    current = folder.substr(0, next == std::string::npos ? folder.size() : next);
    i = current.size();
    // EEXIST is accepted, so folders that already exist keep whatever mode they have. New folders
    // get 0700 as reduced by the process umask.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symlink or plain file in place of a folder fails the walk
    // instead of being entered.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// A new, empty, private file beside `target` named ".~<random>~<name>".
std::optional<std::string> createWorkFile(const std::string& target) {
  // Seeded once per thread, so concurrent callers never share generator state.
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::string folder = parentOf(target);
  const std::string name = lastComponent(target);
  // Up to 16 random names are tried. Only a name collision (EEXIST) leads to another attempt; any
  // other open error ends the loop with nullopt.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string work =
        folder + "/.~" + std::to_string(static_cast<unsigned long>(random())) + "~" + name;
    // O_EXCL together with O_NOFOLLOW makes creation fail when anything, a symlink included,
    // already has the name. Mode 0600 keeps the work file private from the start.
    const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The descriptor is closed here; the parser later writes to the file by its path.
      return work;
    }
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

// Reopens the file read-only by path to flush data written through another descriptor. Returns
// false when the open or fsync fails.
bool fsyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// An unset uiLoop, cache folder or support folder falls back to the defaults shown here.
QXSecuredFileHandler::QXSecuredFileHandler(SecuredFileHandlerUi& ui, QXKeyManager& keyManager, Options options)
    : ui_(ui),
      keyManager_(keyManager),
      uiLoop_(options.uiLoop ? *options.uiLoop : RunLoop::main()),
      localFileCacheFolder_(options.localFileCacheFolder.empty()
                                ? Paths::applicationCacheFolder() + "/" + kTemporaryFilesFolderName
                                : options.localFileCacheFolder),
      applicationSupportFolder_(options.applicationSupportFolder.empty() ? Paths::dataHome() + "/Quelvix"
                                                                         : options.applicationSupportFolder),
      decryptionSlots_(std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 1, 256)) {}

QXSecuredFileHandler::~QXSecuredFileHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Invalidates a pending close timer under the lock. Posted callbacks are separately guarded by
  // alive_, which is destroyed together with the handler.
  closeWindowTimer_.invalidate();
}

void QXSecuredFileHandler::setCorruptionDelegate(SyncBackCorruptionDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  corruptionDelegate_ = delegate;
}

// ---- names -----------------------------------------------------------------------------------

std::string QXSecuredFileHandler::getFileNameWithFixedExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  // With no dot, a leading dot or a trailing dot, the name is returned as it is, so ".hidden
  // (conflicted copy 2014-01-01)" stays unchanged.
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return name;
  const std::string extension = name.substr(dot + 1);
  const auto split = extension.find_first_of(" -(");
  // The extension must start with at least one character before a space, '-' or '('. For "a.pdf
  // (conflicted copy 2014-01-01)" this gives realExtension "pdf" and suffix " (conflicted copy
  // 2014-01-01)".
  if (split == std::string::npos || split == 0) return name;
  const std::string realExtension = extension.substr(0, split);
  const std::string suffix = extension.substr(split);
  // Only a Dropbox conflict marker that ended up behind the extension is moved in front of it.
  static const std::regex marker(R"(^ \([^()/]*conflicted copy[^()/]*\)$)", std::regex::icase);
  // The whole suffix must be a single parenthesised group that holds "conflicted copy" (case
  // ignored) and contains no nested parentheses or slash. "photo.jpg (1)" and "notes.txt-1" fail
  // here and stay as they are.
  if (!std::regex_match(suffix, marker)) return name;
  const std::string fixed = name.substr(0, dot) + suffix + "." + realExtension;
  Log::write("Fixed malformed extension '%s' => '%s'", name.c_str(), fixed.c_str());
  return fixed;
}

std::optional<std::string> QXSecuredFileHandler::getClearFilePathInLocalCacheForFile(const std::string& path) const {
  const std::string folder = parentOf(path);
  // The container's whole folder is mirrored below the cache folder. When Paths::joinUnder yields
  // nothing, the path gets no cache copy.
  auto base = Paths::joinUnder(localFileCacheFolder_, folder);
  if (!base) return std::nullopt;
  std::string name = lastComponent(path);
  // For example, "/d/b.pdf (conflicted copy 2014-01-01).quelvix" loses ".quelvix" and then has its
  // marker moved, giving "<cache>/d/b (conflicted copy 2014-01-01).pdf".
  if (hasContainerExtension(name)) name = withoutLastExtension(name);
  name = getFileNameWithFixedExtension(name);
  // Rejects names that would resolve to the mirrored folder itself or to its parent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return *base + "/" + name;
}

nlohmann::json QXSecuredFileHandler::chooseCleanFileNameForEncryptedFile(const nlohmann::json& map) {
  // Non-object input is treated as an empty object. A missing, non-string or empty desiredFileName
  // returns the map without clearFilePath.
  nlohmann::json out = map.is_object() ? map : nlohmann::json::object();
  const auto desired = out.find("desiredFileName");
  if (desired == out.end() || !desired->is_string() || desired->get_ref<const std::string&>().empty()) return out;
  const std::string path = desired->get<std::string>();
  const auto override = out.find("shouldOverride");
  const bool shouldOverride = override != out.end() && override->is_boolean() && override->get<bool>();
  std::error_code ec;
  // Without override only a free name is taken; asking the user is the front end's business.
  if (shouldOverride || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    out["clearFilePath"] = path;
  }
  return out;
}

// ---- one container ---------------------------------------------------------------------------

bool QXSecuredFileHandler::decryptSecuredFile(const std::string& path, std::uint32_t type,
                                              const nlohmann::json& attributes, bool showAlerts) {
  // Any type above DecryptToPath is refused before a request is registered, so the batch counters
  // are left untouched.
  if (type > DecryptToPath) {
    Log::write("Refusing decryption request of unknown type %u for %s", type, lastComponent(path).c_str());
    return false;
  }
  std::string desired;
  if (type == DecryptToPath) {
    if (attributes.is_object()) {
      const auto it = attributes.find("decryptedFilePath");
      // A missing or non-string decryptedFilePath leaves the target empty, and the request then
      // fails without decrypting.
      if (it != attributes.end() && it->is_string()) desired = it->get<std::string>();
    }
  } else if (type == OpenInCache) {
    desired = getClearFilePathInLocalCacheForFile(path).value_or("");
  } else {
    // In place, the target is the container path without its last extension: "/d/a.txt.quelvix"
    // gives "/d/a.txt". A path with no extension gives an empty target instead of the container
    // itself.
    desired = withoutLastExtension(path);
    if (desired == path) desired.clear();
  }
  const auto chosen = chooseCleanFileNameForEncryptedFile(
      {{"desiredFileName", desired}, {"encryptedFileName", path}, {"shouldOverride", true}});
  std::string target;
  if (auto it = chosen.find("clearFilePath"); it != chosen.end() && it->is_string()) target = it->get<std::string>();

  // The request is registered even when it has no target, so that removeRequest still counts it
  // and the batch can drain.
  QXSecureFileDecryptionRequest request(path, target, this, type, attributes, showAlerts);
  addRequest(request);
  bool ok = false;
  if (target.empty()) {
    Log::write("No target for decrypting %s", lastComponent(path).c_str());
  } else {
    ok = runRequest(request, showAlerts);
  }
  // Only requests that show alerts add their container to the failure list used by the batch
  // summary.
  if (!ok && showAlerts) noteFailure(path);
  // Only progress-showing requests count as decrypted or failed; others are removed without being
  // counted.
  removeRequest(request, request.showsProgress() ? std::optional<bool>(ok) : std::nullopt);
  return ok;
}

bool QXSecuredFileHandler::reuseOpenCacheCopy(const std::string& plain, const std::string& container) {
  struct stat st {};
  // Returning true means the existing cache copy is opened instead of decrypting again. A missing
  // file or a non-regular entry, such as a symlink, is never reused.
  if (::lstat(plain.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (ui_.registeredCopyHasChanges(plain) && !ui_.writeBack(plain, container)) {
    // The copy holds the user's unsaved work: open it as it is rather than replace it.
    Log::write("Could not write back %s; opening the existing copy", lastComponent(plain).c_str());
    return true;
  }
  // After a successful write-back, or with no changes, the copy is reused only while it is still
  // open; a closed copy is decrypted afresh.
  return ui_.isOpen(plain);
}

bool QXSecuredFileHandler::runRequest(QXSecureFileDecryptionRequest& request, bool showAlerts) {
  const std::string& target = request.clearFileName();
  if (request.requestType() == OpenInCache && reuseOpenCacheCopy(target, request.securedFileName())) {
    // If no application opens the copy, it is revealed instead, and the request still counts as a
    // success.
    if (!ui_.openFile(target)) ui_.revealFile(target);
    return true;
  }
  if (!processRequest(request, showAlerts)) return false;
  auto decryptor = request.decryptor();
  // processRequest returns true only when the request holds a decryptor; the pointer is checked
  // again before it is dereferenced.
  return decryptor && decryptFile(request, *decryptor, showAlerts);
}

bool QXSecuredFileHandler::processRequest(QXSecureFileDecryptionRequest& request, bool showAlerts) {
  auto& parser = request.fileParser();
  const std::string& path = request.securedFileName();
  std::uint32_t read = 0;
  bool versionRead = false;
  bool parsed = false;
  {
    // The version is known once its 4 bytes could be read, whatever the rest of the header holds.
    constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
    // read is preset to all ones, so a call that fails before reading a version can be told apart
    // from one that read a version.
    read = kUnset;
    parsed = parser.initFromQuelvixFile(path, &read);
    versionRead = parsed || read != kUnset;
  }
  // The reported path is set before the key lookup, and also on failure.
  parser.setReportedFilePath(ui_.reportedPathForStoragePath(path));
  bool obtained = false;
  // Only header versions below 3 are passed to the key manager.
  if (parsed && read < 3) {
    keyManager_.obtainKeyForFileParser(parser, &request);
    obtained = request.decryptor() != nullptr;
  }
  if (!obtained) {
    // On every failure the file is closed here. On success it stays open for decryptFile, which
    // closes it on each of its paths.
    parser.closeFile();
    if (!versionRead) {
      Log::write("Quelvix failed to parse header version for file: %s", path.c_str());
    } else if (!parsed && read < 3) {
      Log::write("Quelvix encountered a valid header version: (%u) but failed to parse rest of header for file: %s",
                 read, path.c_str());
    } else if (read >= 3 && read < 20) {
      Log::write("Quelvix encountered an unsupported header version: (%u) for file: %s", read, path.c_str());
      if (showAlerts) {
        std::lock_guard<std::mutex> lock(mutex_);
        showUpgradeRequiredMessage_ = true;
      }
    } else if (read >= 20) {
      Log::write("Quelvix encountered an invalid header version: (%u) for file: %s", read, path.c_str());
    } else {
      Log::write("Quelvix encountered a valid header: (%u) but failed to decrypt for file: %s", read, path.c_str());
    }
  }
  return obtained;
}

bool QXSecuredFileHandler::decryptFile(QXSecureFileDecryptionRequest& request, Decryptor& decryptor,
                                       bool showAlerts) {
  auto& parser = request.fileParser();
  const std::string& container = request.securedFileName();
  const std::string& target = request.clearFileName();
  const auto type = request.requestType();

  std::string work;
  // DecryptToPath writes straight into the target. A missing target is created with mode 0600, and
  // an existing entry that is not a regular file, such as a symlink, is refused.
  if (type == DecryptToPath) {
    work = target;
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0) {
      const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        Log::write("Failed to decrypt into %s", target.c_str());
        parser.closeFile();
        return false;
      }
      ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      Log::write("Failed to decrypt into %s", target.c_str());
      parser.closeFile();
      return false;
    }
  } else {
    const std::string folder = parentOf(target);
    // The cache type builds its private folder chain first; the other type needs the target's
    // folder to exist already.
    const bool folderReady = type == OpenInCache
                                 ? Paths::ensureDirectory(localFileCacheFolder_, 0700) &&
                                       makePrivateFolders(localFileCacheFolder_, folder)
                                 : std::filesystem::is_directory(folder);
    // The work file lies in the target's own folder, so the later rename stays on one filesystem
    // and replaces the name in a single step.
    auto created = folderReady ? createWorkFile(target) : std::nullopt;
    if (!created) {
      Log::write("Failed to decrypt into %s", target.c_str());
      parser.closeFile();
      return false;
    }
    work = *created;
  }

  bool ok = false;
  if (type == DecryptToPath) {
    ok = parser.decryptInto(work, decryptor);  // a program waits on it: never queued behind a batch
  } else {
    // The semaphore limits how many batch decryptions run at once to the clamped core count;
    // header parsing and key lookup happen before it.
    decryptionSlots_.acquire();
    ok = parser.decryptInto(work, decryptor);
    decryptionSlots_.release();
  }
  parser.closeFile();
  // The work file is flushed before it is renamed, so the final name never points at data that is
  // not yet on disk. DecryptToPath skips this flush.
  if (ok && type != DecryptToPath) ok = fsyncFile(work);
  if (!ok) {
    Log::write("Failed to decrypt into %s", target.c_str());
    if (type == DecryptToPath) {
      // Descriptors of the sync-back engine point at this file: empty it, keep the inode.
      if (::truncate(work.c_str(), 0) != 0) {
        Log::write("Could not empty %s: %s", work.c_str(), std::strerror(errno));
      }
      // The delegate pointer is read under the lock but called outside it.
      SyncBackCorruptionDelegate* delegate;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = corruptionDelegate_;
      }
      if (delegate) delegate->markTargetCorrupted(target);
    } else {
      ::unlink(work.c_str());
    }
    if (showAlerts) {
      postAlert({{"title", "Please Download File Again"},
                 {"message", "Quelvix encountered a corrupt file. You might need to download it again.\n\nName: " +
                                 lastComponent(container)},
                 {"buttons", {"OK"}}});
    }
    return false;
  }
  // A working copy needs no attributes, rename or deletion, and its container stays where it is.
  if (type == DecryptToPath) return true;

  // Attributes are taken from the container before the rename; the cache branch then resets the
  // mode, so a 0755 container still gives a 0600 copy.
  QuelvixFileWriterV2::matchFileAttributesOf(work, container);
  std::string finalPath = target;
  if (type == OpenInCache) {
    // Plain copies outside the view are private and never executable.
    ::chmod(work.c_str(), 0600);
    // rename replaces an older copy at the target; reuseOpenCacheCopy has already decided that it
    // may be replaced.
    if (::rename(work.c_str(), target.c_str()) != 0) {
      Log::write("Could not move file %s to %s, err %s", work.c_str(), target.c_str(), std::strerror(errno));
      ::unlink(work.c_str());
      return false;
    }
  } else {
    // In place, an existing file of the target name is kept, and the plain file gets another free
    // name that this call returns.
    auto moved = FileConflictHandler::moveToNonConflictingDestination(work, target);
    if (!moved) {
      Log::write("Could not move file %s to %s, err %s", work.c_str(), target.c_str(), std::strerror(errno));
      ::unlink(work.c_str());
      return false;
    }
    finalPath = *moved;
  }
  // Flushes the folder entry so the new name survives a crash.
  FileUtil::fsyncDirectoryOf(finalPath);

  if (type == OpenInCache) {
    // Ties the copy to its container before opening it.
    ui_.registerSyncBack(finalPath, container);
    if (!ui_.openFile(finalPath)) {
      postAlert({{"title", "Sorry"},
                 {"message", "Quelvix could not find an application that supports this file type. Please right "
                             "click '" + lastComponent(finalPath) + "' and choose \"Open With...\"."},
                 {"buttons", {"OK"}}});
      ui_.revealFile(finalPath);
    }
  } else if (::unlink(container.c_str()) != 0) {
    Log::write("Could not delete %s after decrypting it: %s", container.c_str(), std::strerror(errno));
  }
  return true;
}

// ---- alerts ----------------------------------------------------------------------------------

void QXSecuredFileHandler::postAlert(nlohmann::json alert) {
  // The callback holds only a weak reference, so an alert that runs after the handler is destroyed
  // is skipped.
  std::weak_ptr<Alive> alive = alive_;
  uiLoop_.post([this, alive, alert = std::move(alert)] {
    if (alive.lock()) runAlert(alert);
  });
}

SecuredFileHandlerUi::AlertResponse QXSecuredFileHandler::runAlert(const nlohmann::json& alert) {
  {
    std::lock_guard<std::mutex> lock(isAlertShowingLock_);
    // Only one alert shows at a time; an alert that arrives while another is showing is dropped,
    // and a default response is returned.
    if (isAlertShowing_) return {};
    isAlertShowing_ = true;
  }
  bool suppressed;
  std::size_t live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suppressed = suppressAlerts_;
    live = fileDecryptionRequests_.size();
  }
  SecuredFileHandlerUi::AlertResponse response;
  if (!suppressed && ui_.isSignedIn()) {
    nlohmann::json shown = alert;
    // The suppression button is offered only while more than one request is live. Once chosen,
    // suppressAlerts_ stays set until resetBatchLocked.
    if (live > 1) shown["suppressionButton"] = "Do not show more errors";
    response = ui_.runAlert(shown);
    if (live > 1 && response.suppressed) {
      std::lock_guard<std::mutex> lock(mutex_);
      suppressAlerts_ = true;
    }
  }
  std::lock_guard<std::mutex> lock(isAlertShowingLock_);
  isAlertShowing_ = false;
  return response;
}

// ---- batch -----------------------------------------------------------------------------------

DecryptionProgressModel QXSecuredFileHandler::modelLocked() const {
  // Callers hold mutex_.
  DecryptionProgressModel model;
  model.visible = windowVisible_;
  model.cancelEnabled = !cancelled_;
  model.totalItems = totalItems_;
  model.decryptedItems = decryptedItems_;
  model.failedItems = failedItems_;
  model.currentItem = currentItem_;
  return model;
}

void QXSecuredFileHandler::addRequest(const QXSecureFileDecryptionRequest& request) {
  // Targets under the support folder, which are working copies, never get a progress window.
  const bool wantsWindow = request.showsProgress() && !isUnder(request.clearFileName(), applicationSupportFolder_);
  const bool signedIn = wantsWindow && ui_.isSignedIn();
  std::optional<DecryptionProgressModel> push;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new request keeps the batch open.
    closeWindowTimer_.invalidate();
    fileDecryptionRequests_.push_back(&request);
    // The window becomes visible only when the user is signed in. Once visible, it stays visible
    // for every later request until the batch is reset.
    if (wantsWindow && signedIn) windowVisible_ = true;
    if (windowVisible_ && wantsWindow) {
      currentItem_ = lastComponent(request.securedFileName());
      push = modelLocked();
    }
  }
  // The model is pushed outside the lock, so UI code never runs while mutex_ is held.
  if (push) ui_.pushProgress(*push);
}

void QXSecuredFileHandler::removeRequest(const QXSecureFileDecryptionRequest& request,
                                         std::optional<bool> succeeded) {
  std::optional<DecryptionProgressModel> push;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closeWindowTimer_.invalidate();
    if (succeeded) ++(*succeeded ? decryptedItems_ : failedItems_);
    // Requests are matched by address, so the same object must be passed that was given to
    // addRequest.
    fileDecryptionRequests_.erase(
        std::remove(fileDecryptionRequests_.begin(), fileDecryptionRequests_.end(), &request),
        fileDecryptionRequests_.end());
    // pendingSet_ and filePathsToDecrypt_ are changed together; a path leaves both only when
    // acceptPaths had taken it.
    if (pendingSet_.erase(request.securedFileName()) > 0) {
      filePathsToDecrypt_.erase(
          std::find(filePathsToDecrypt_.begin(), filePathsToDecrypt_.end(), request.securedFileName()));
    }
    scheduleCloseLocked();
    if (windowVisible_) push = modelLocked();
  }
  if (push) ui_.pushProgress(*push);
}

void QXSecuredFileHandler::scheduleCloseLocked() {
  // The batch ends once nothing of it is waiting or running.
  if (!fileDecryptionRequests_.empty() || !filePathsToDecrypt_.empty()) return;
  // A batch with nothing to show or reset, such as single requests without progress or failures,
  // gets no close timer.
  if (!windowVisible_ && totalItems_ == 0 && filePathsThatFailed_.empty() && !cancelled_ &&
      !showUpgradeRequiredMessage_) {
    return;
  }
  std::weak_ptr<Alive> alive = alive_;
  // The window closes after kCloseWindowDelaySeconds (1 s). Any addRequest or removeRequest first
  // invalidates the pending timer, which keeps a busy batch open.
  closeWindowTimer_ = uiLoop_.addTimer(
      std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(kCloseWindowDelaySeconds)), false,
      [this, alive] {
        if (alive.lock()) closeProgressWindow();
      });
}

std::vector<std::string> QXSecuredFileHandler::acceptPaths(const std::vector<std::string>& paths,
                                                           const std::string& secureFolder) {
  std::vector<std::string> accepted;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& path : paths) {
    // Empty paths and paths that are already pending are skipped. Inserting each path into
    // pendingSet_ before the next one is checked also drops duplicates within one call.
    if (path.empty() || pendingSet_.count(path) > 0) continue;
    // The decrypted view already shows containers of the secure folder in plain.
    if (hasContainerExtension(path) && isUnder(path, secureFolder)) continue;
    pendingSet_.insert(path);
    filePathsToDecrypt_.push_back(path);
    accepted.push_back(path);
  }
  // totalItems_ grows by the number of accepted paths, so 4 and then 1 accepted give 5.
  totalItems_ += static_cast<int>(accepted.size());
  if (!accepted.empty()) {
    // Accepting new paths reopens a cancelled batch and keeps a pending close from firing.
    cancelled_ = false;
    closeWindowTimer_.invalidate();
  }
  return accepted;
}

std::size_t QXSecuredFileHandler::pendingPathCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filePathsToDecrypt_.size();
}

void QXSecuredFileHandler::cancelPendingPaths() {
  std::optional<DecryptionProgressModel> push;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> running;
    // Paths that are still running are kept, so their removeRequest can still find and erase them.
    for (const auto* request : fileDecryptionRequests_) running.insert(request->securedFileName());
    std::vector<std::string> kept;
    for (const auto& path : filePathsToDecrypt_) {
      if (running.count(path) > 0) kept.push_back(path);
      else pendingSet_.erase(path);
    }
    filePathsToDecrypt_ = std::move(kept);
    cancelled_ = true;
    // When nothing runs, the close is posted at once instead of waiting for the timer.
    if (fileDecryptionRequests_.empty()) {
      closeWindowTimer_.invalidate();
      std::weak_ptr<Alive> alive = alive_;
      uiLoop_.post([this, alive] {
        if (alive.lock()) closeProgressWindow();
      });
    }
    if (windowVisible_) push = modelLocked();
  }
  if (push) ui_.pushProgress(*push);
}

// Callers hold mutex_. Every batch field returns to its starting value, and the close timer is
// dropped.
void QXSecuredFileHandler::resetBatchLocked() {
  filePathsToDecrypt_.clear();
  pendingSet_.clear();
  filePathsThatFailed_.clear();
  totalItems_ = decryptedItems_ = failedItems_ = 0;
  showUpgradeRequiredMessage_ = false;
  suppressAlerts_ = false;
  cancelled_ = false;
  windowVisible_ = false;
  currentItem_.clear();
  closeWindowTimer_.invalidate();
}

void QXSecuredFileHandler::closeProgressWindow() {
  std::vector<std::string> failed;
  int total;
  bool upgrade;
  bool wasVisible;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The close is abandoned when work has arrived since it was scheduled; a later removeRequest
    // schedules it again.
    if (!fileDecryptionRequests_.empty() || !filePathsToDecrypt_.empty()) return;
    // The values are copied before the reset, so the summary is shown without holding the lock.
    failed = filePathsThatFailed_;
    total = totalItems_;
    upgrade = showUpgradeRequiredMessage_;
    wasVisible = windowVisible_;
    resetBatchLocked();
  }
  // An empty model hides the window.
  if (wasVisible) ui_.pushProgress(DecryptionProgressModel{});
  if (failed.empty()) {
    // A success alert appears only for batches of more than kLargeBatch (500) items, and only
    // while the user is signed in.
    if (total > kLargeBatch && ui_.isSignedIn()) {
      ui_.runAlert({{"title", "Decryption Completed"},
                    {"message", "Quelvix has successfully decrypted all your files."},
                    {"buttons", {"OK"}}});
    }
    return;
  }
  const std::string support = ui_.supportEmail();
  const std::string lead =
      upgrade ? "You might need to download the most recent version of Quelvix. If the problem persists, please email " +
                    support + ". [400/10]"
              : "Quelvix was unable to open one or more files. Please email " + support + " for assistance. [400/19]";
  std::string list;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    // Each failure becomes a numbered entry followed by a blank line, such as "1)
    // /d/a.quelvix\n\n".
    list += std::to_string(i + 1) + ") " + failed[i] + "\n\n";
  }
  ui_.runAlert({{"title", "Decryption Completed With Errors"},
                {"message", lead},
                {"details", list},
                {"failedPaths", failed},
                {"buttons", {"OK"}}});
}

void QXSecuredFileHandler::noteFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A path that fails more than once is listed only once.
  if (std::find(filePathsThatFailed_.begin(), filePathsThatFailed_.end(), path) == filePathsThatFailed_.end()) {
    filePathsThatFailed_.push_back(path);
  }
}

QXSecuredFileHandler::BatchState QXSecuredFileHandler::batchState() const {
  // Returns a copy taken under the lock, so callers see one consistent state.
  std::lock_guard<std::mutex> lock(mutex_);
  BatchState state;
  state.filePathsToDecrypt = filePathsToDecrypt_;
  state.filePathsThatFailed = filePathsThatFailed_;
  state.totalItems = totalItems_;
  state.decryptedItems = decryptedItems_;
  state.failedItems = failedItems_;
  state.liveRequests = fileDecryptionRequests_.size();
  state.showUpgradeRequiredMessage = showUpgradeRequiredMessage_;
  state.suppressAlerts = suppressAlerts_;
  state.cancelled = cancelled_;
  state.windowVisible = windowVisible_;
  return state;
}

}  // namespace qx
