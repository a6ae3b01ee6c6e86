/*
 * Implements the operations of a user-space file system that presents a view over a storage root,
 * where most plain files live as containers ending in ".quelvix" and are read and written through
 * the sync-back engine. Each path call first goes through redirectPath, which picks a storage path
 * and a route from the calling program's kind: the application itself, the encrypted-side caller,
 * the file manager, or any other. RouteSecure work goes through syncBack_; the other routes act on
 * storage files directly. Folder changes ask lockGate_ without waiting for a prompt, while content
 * calls wait. Events go to ports_.events with the caller set in the thread-local currentAccessor_.
 */
#include "app/fs/quelvix_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "app/syncback/file_conflict_handler.h"
#include "common/util/digest.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

// Compared against lowercased extensions, so any letter case matches.
constexpr const char* kContainerExtension = "quelvix";
// The dot plus the extension. It is used to strip the suffix in listings and to shrink the name
// limit in statfs.
constexpr std::size_t kContainerSuffixLength = 8;  // ".quelvix"

// The errno of the call that just failed, never 0.
int failure() { return -(errno != 0 ? errno : EIO); }
// Turns an error code into a negative return, mapping 0 to EIO so a failed call never reads as
// success.
int failure(int error) { return -(error != 0 ? error : EIO); }

// Each byte is passed to tolower as unsigned char, so bytes above 127 are valid arguments.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// With no slash the whole string is returned; a trailing slash gives an empty name.
std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For example "/a/b" gives "/a", "/a" gives "/", and "a" gives "".
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Avoids a double slash when the folder is root: ("/", "x") gives "/x".
std::string joinName(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A leading dot is not an extension. ".apdisk" gives "", "a.b.c" gives "c", and "a." gives "".
std::string extensionOf(const std::string& name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  return name.substr(dot + 1);
}

// lstat does not follow links, so a dangling symlink still exists here.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A symlink to a folder is not a folder here, because lstat reports the link itself.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first component below the root, replaced by `replacement`.
std::string replaceFirstComponent(const std::string& storageRoot, const std::string& viewPath,
                                  const std::string& replacement) {
  // For example root "/r", view path "/.trash-1/files/x" and replacement "F" give "/r/F/files/x".
  // A view path with no second slash gives just "/r/F".
  const auto next = viewPath.find('/', 1);
  return storageRoot + "/" + replacement + (next == std::string::npos ? std::string() : viewPath.substr(next));
}

// A file that may be empty and has no other content: what the view shows for virtual names.
void emptyRecord(struct stat* st) {
  // Zero size and a regular 0644 file owned by the current user, with all three times set to now.
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  st->st_atim = st->st_mtim = st->st_ctim = now;
}

// Runs the engine with the caller known, so it can ask whether alerts may be shown.
class AccessorScope {
 public:
  // Saves the slot's previous value and restores it on exit, so nested scopes on one thread hand
  // back the outer caller.
  AccessorScope(const Accessor*& slot, const Accessor& accessor) : slot_(slot), previous_(slot) { slot_ = &accessor; }
  ~AccessorScope() { slot_ = previous_; }

 private:
  const Accessor*& slot_;
  const Accessor* previous_;
};

// A container being written: ".~<digits>~<name>.quelvix", renamed over its name when complete.
bool isWriterTemporary(const std::string& name) {
  // Needs ".~", at least one digit, a "~", at least one more character, and the container
  // extension. ".~12~a.quelvix" matches; ".~~a.quelvix" does not, because i stays 2.
  if (name.size() < 4 || name.compare(0, 2, ".~") != 0) return false;
  std::size_t i = 2;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  return i > 2 && i < name.size() && name[i] == '~' && lower(extensionOf(name)) == kContainerExtension;
}

}  // namespace

// One slot per thread, so concurrent requests never see each other's caller. It is nullptr outside
// report and the scoped engine calls.
thread_local const Accessor* QuelvixFS::currentAccessor_ = nullptr;

// Trailing slashes are trimmed, except for a bare "/", so rootPath_ + viewPath joins without
// doubling a slash.
QuelvixFS::QuelvixFS(std::string rootPath, std::string securePath, SyncBackForFuse& syncBackForFuse, Ports ports,
                     int debugLevel)
    : rootPath_(std::move(rootPath)), securePath_(std::move(securePath)), syncBack_(syncBackForFuse),
      ports_(std::move(ports)), lockGate_(ports_.isLocked), debugLevel_(debugLevel) {
  while (rootPath_.size() > 1 && rootPath_.back() == '/') rootPath_.pop_back();
  // Registers as the engine's delegate; the destructor clears it so callbacks stop once this
  // object is gone.
  syncBack_.setSyncBackForFuseDelegate(this);
  Log::write("%s <=> %s debug_level:%s", rootPath_.c_str(), securePath_.c_str(),
             debugLevel_ == 0 ? "None" : std::to_string(debugLevel_).c_str());
}

QuelvixFS::~QuelvixFS() { syncBack_.setSyncBackForFuseDelegate(nullptr); }

// True only for the application's own callers with a positive thread id that the event sink
// reports as a replay thread.
bool QuelvixFS::fromReplay(const Accessor& accessor) {
  return accessor.own && accessor.tid > 0 && ports_.events != nullptr && ports_.events->isReplayThread(accessor.tid);
}

// Does nothing without a sink. The caller is set for the event's duration so the engine can
// consult shouldShowUiAlerts.
void QuelvixFS::report(const Accessor& accessor, const std::function<void(EventSink&)>& event) {
  if (ports_.events == nullptr) return;
  AccessorScope scope(currentAccessor_, accessor);
  event(*ports_.events);
}

// ---------------------------------------------------------------------------------------------
// Classification

bool QuelvixFS::isDropboxConfigFile(const std::string& path) {
  // Case-insensitive; the ".dbtmp-" fragment may appear anywhere in the name.
  const std::string name = lower(lastComponent(path));
  return name == ".dropbox" || name == ".dropbox.attr" || name.find(".dbtmp-") != std::string::npos ||
         name == "icon\r";
}

bool QuelvixFS::isNonEncryptedSystemFile(const std::string& path) { return lower(lastComponent(path)) == ".apdisk"; }

// Names kept as they are in storage: containers, plus the sync client's configuration files and
// the unencrypted system file.
bool QuelvixFS::isSecureFile(const std::string& path) {
  return lower(extensionOf(lastComponent(path))) == kContainerExtension || isDropboxConfigFile(path) ||
         isNonEncryptedSystemFile(path);
}

// Returns the lowercased first component only when another component follows it. "/A/b" gives "a",
// "/A" gives "", and "A/b" is first given a leading slash and also gives "a".
std::string QuelvixFS::getLeadingDirectory(const std::string& viewPath) {
  std::string path = viewPath.empty() || viewPath[0] != '/' ? "/" + viewPath : viewPath;
  const auto start = path.find_first_not_of('/');
  if (start == std::string::npos) return std::string();
  const auto end = path.find('/', start);
  if (end == std::string::npos) return std::string();  // a single component has no leading folder
  return lower(path.substr(start, end - start));
}

// The check is case-insensitive on the last component and on the first component below the root.
bool QuelvixFS::isIgnoredVolumeFile(const std::string& viewPath) {
  if (lower(lastComponent(viewPath)) == ".apdisk") return true;
  // The volume's own hidden folders, the desktop trash among them: the sync client never sees them.
  std::string first = viewPath.size() > 1 ? viewPath.substr(1, viewPath.find('/', 1) - 1) : std::string();
  // With no second slash, find returns npos and npos minus one makes substr run to the end, so
  // "/.Trash" yields ".Trash" before lowercasing.
  first = lower(first);
  return first == ".temporaryitems" || first == ".fseventsd" || first == ".trashes" || first == ".trash" ||
         first.rfind(".trash-", 0) == 0;
}

// Any extension is stripped before comparing, so ".quelvix_heartbeat.txt" is virtual too.
bool QuelvixFS::isVirtualFile(const std::string& path) {
  std::string name = lastComponent(path);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name = name.substr(0, dot);
  name = lower(name);
  return name == ".quelvix_heartbeat" || name == ".ql_disablethumbnails";
}

// Starts with ".~" and ends with the container extension, so the name is hidden and counts as
// secure. If randomBytes returns the wrong size, the number stays 0.
std::string QuelvixFS::getFakePathComponent() {
  std::uint32_t number = 0;
  const Bytes random = Digest::randomBytes(sizeof number);
  if (random.size() == sizeof number) std::memcpy(&number, random.data(), sizeof number);
  return ".~quelvix.fake." + std::to_string(number) + ".quelvix";
}

// Changes only the last component. "~a.tmp" becomes ".~a.tmp" and ".fuse_hidden01" becomes
// ".~fuse_hidden01"; other names come back unchanged.
std::string QuelvixFS::fixFileNamesForDropbox(const std::string& path) {
  const std::string name = lastComponent(path);
  const auto endsWith = [&](const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::string fixed = name;
  if (!name.empty() && name[0] == '~' && (endsWith(".tmp.quelvix") || endsWith(".tmp"))) {
    fixed = ".~" + name.substr(1);
  } else if (name.rfind(".fuse_hidden", 0) == 0) {
    fixed = ".~" + name.substr(1);
  }
  if (fixed == name) return path;
  // Replaces just the name's characters at the end of path, keeping its folder part.
  return path.substr(0, path.size() - name.size()) + fixed;
}

// Configuration and system files pass through. Otherwise names are fixed and given the container
// extension unless they already end in it (any case), so "/r/doc.txt" becomes
// "/r/doc.txt.quelvix".
std::string QuelvixFS::quelvixifyPath(const std::string& path) const {
  if (isDropboxConfigFile(path) || isNonEncryptedSystemFile(path)) return path;
  // An absolute path that does not start with rootPath_ is left alone when, joined under the root,
  // it names a folder.
  if (!path.empty() && path[0] == '/' && path.compare(0, rootPath_.size(), rootPath_) != 0 &&
      isFolder(rootPath_ + path)) {
    return path;
  }
  std::string fixed = fixFileNamesForDropbox(path);
  if (lower(extensionOf(lastComponent(fixed))) != kContainerExtension) fixed += ".quelvix";
  return fixed;
}

// Decides per caller where a view path lives in storage and by which route; the route defaults to
// direct unless a branch sets it. r.st carries a stat already taken, so getattr need not repeat
// it.
QuelvixFS::Redirect QuelvixFS::redirectPath(const std::string& viewPath, const Accessor& accessor) {
  Redirect r;
  r.appName = accessor.name;
  auto joined = Paths::joinUnder(rootPath_, viewPath);
  // A view path that joinUnder refuses is sent to a random fake name under the root.
  std::string s = joined ? *joined : rootPath_ + "/" + getFakePathComponent();
  const std::string name = lastComponent(viewPath);
  // The plain storage path is looked at once, whichever questions the route asks of it.
  bool looked = false;
  std::optional<struct stat> seen;
  // Runs lstat at most once per call; seen stays empty when lstat fails.
  const auto look = [&]() -> const std::optional<struct stat>& {
    if (!looked) {
      looked = true;
      struct stat st {};
      if (::lstat(s.c_str(), &st) == 0) seen = st;
    }
    return seen;
  };
  const auto folder = [&] { return look() && S_ISDIR(look()->st_mode); };
  // The two names swap in both directions for every caller, before any other rule applies.
  if (name == ".DS_Store") {
    r.p = joinName(folderOf(s), ".~DS_Store.quelvix");
    return r;
  }
  if (name == ".~DS_Store.quelvix") {
    r.p = joinName(folderOf(s), ".DS_Store");
    return r;
  }
  if (isDropboxConfigFile(viewPath)) {
    r.p = s;
    return r;
  }
  // The encrypted side is sent to a fake name beside the file; every other caller reaches the real
  // file.
  if (isNonEncryptedSystemFile(viewPath)) {
    r.p = accessor.isEncrypted() ? joinName(folderOf(s), getFakePathComponent()) : s;
    return r;
  }
  // For the application itself: folders go direct with their stat, existing containers take
  // RouteOwnContainer, and any other name is served through its container.
  if (accessor.isQuelvix()) {
    if (folder()) {
      r.p = s;
      r.st = seen;
    } else if (isSecureFile(s)) {
      r.p = s;
      r.route = RouteOwnContainer;
    } else {
      r.p = quelvixifyPath(s);
      r.route = RouteSecure;
    }
    return r;
  }
  // The encrypted side sees storage as it is, except that paths below hidden volume folders get a
  // fake first component. The folder itself ("/.Trash") is not redirected, since it has no leading
  // folder.
  if (accessor.isEncrypted()) {
    r.p = s;
    if (!getLeadingDirectory(viewPath).empty() && isIgnoredVolumeFile(viewPath)) {
      r.p = replaceFirstComponent(rootPath_, viewPath, getFakePathComponent());
    }
    return r;
  }
  // Folders, and files this program created under a container name (tracked in extensionDrops_),
  // are reached directly.
  if (folder() || extensionDrops_.objectForKey(accessor.name + viewPath)) {
    r.p = s;
    r.st = seen;
    return r;
  }
  // When another program names a container: the file manager is given a fake name through
  // RouteSecure, while other programs get the container itself.
  if (isSecureFile(viewPath)) {
    if (accessor.isFinder()) {
      r.p = joinName(folderOf(s), getFakePathComponent());
      r.route = RouteSecure;
    } else {
      r.p = s;
    }
    return r;
  }
  // An existing plain file is served as it is.
  if (look()) {
    r.p = s;  // a plain file not secured yet
    r.st = seen;
    return r;
  }
  // A name with no plain file behind it is served through its container.
  r.p = quelvixifyPath(s);
  r.route = RouteSecure;
  return r;
}

// Returns the name a listing shows for one storage entry, or nullopt to hide it.
std::optional<std::string> QuelvixFS::directPathForContentsOfDir(const std::string& entryViewPath,
                                                                 const Accessor& accessor) {
  const std::string name = lastComponent(entryViewPath);
  if (name == ".DS_Store") return std::string(".~DS_Store.quelvix");
  if (name == ".~DS_Store.quelvix") return std::string(".DS_Store");
  if (isDropboxConfigFile(entryViewPath)) return name;
  if (isNonEncryptedSystemFile(entryViewPath)) {
    if (accessor.isEncrypted()) return std::nullopt;
    return name;
  }
  if (accessor.isEncrypted() && isIgnoredVolumeFile(entryViewPath)) return std::nullopt;
  // Writers' temporaries are hidden from every program except the encrypted side and the
  // application.
  if (!accessor.isEncrypted() && !accessor.isQuelvix() && isWriterTemporary(name)) return std::nullopt;
  // The encrypted side and the application see storage names unchanged. So do all callers for
  // plain files and for folders, including folders whose names end in ".quelvix".
  if (accessor.isEncrypted() || accessor.isQuelvix() || !isSecureFile(entryViewPath) ||
      isFolder(rootPath_ + entryViewPath)) {
    return name;
  }
  const std::string key = accessor.name + entryViewPath;
  const auto state = extensionDrops_.objectForKey(key);
  // "doc.txt.quelvix" becomes "doc.txt".
  const std::string plain = name.substr(0, name.size() - kContainerSuffixLength);
  if (!state) return plain;
  // States: 0 after create, 1 after a write, 2 after a release that wrote. At 2 the file manager
  // sees the full name once, moving the state to 3, and its next listing drops the entry and shows
  // the plain name. Another program listing at 2 drops the entry. Every other case shows the full
  // name.
  if (accessor.isFinder() && *state == 2) {
    extensionDrops_.setObject(3, key);
    return name;
  }
  if (accessor.isFinder() && *state == 3) {
    extensionDrops_.removeObjectForKey(key);
    return plain;
  }
  if (!accessor.isFinder() && *state == 2) extensionDrops_.removeObjectForKey(key);
  return name;
}

namespace {
// The lock kind of a caller: 0 ghost, 1 file manager, 2 any other program.
int lockKind(const Accessor& accessor) { return accessor.isGhost() ? 0 : accessor.isFinder() ? 1 : 2; }
}  // namespace

// The application and the encrypted side are never checked. Others wait for the gate's answer,
// which may be a prompt; an unlocked answer also registers the access.
int QuelvixFS::isLockedByFS(const Accessor& accessor) {
  if (accessor.isEncrypted() || accessor.isQuelvix()) return 0;
  if (lockGate_.isLocked(lockKind(accessor))) return EACCES;
  if (ports_.registerAccess) ports_.registerAccess();
  return 0;
}

// Same as isLockedByFS, but through the gate's non-waiting path, for calls that change a folder.
int QuelvixFS::isLockedForFolderChange(const Accessor& accessor) {
  if (accessor.isEncrypted() || accessor.isQuelvix()) return 0;
  if (lockGate_.isLockedWithoutWaiting(lockKind(accessor))) return EACCES;
  if (ports_.registerAccess) ports_.registerAccess();
  return 0;
}

// Refuses while the host reports busy, and refuses the encrypted side's paths inside hidden volume
// folders.
bool QuelvixFS::shouldAllocFileDescriptor(const std::string& viewPath, const Accessor& accessor) {
  if (ports_.isBusy && ports_.isBusy()) return false;
  return !(accessor.isEncrypted() && isIgnoredVolumeFile(viewPath));
}

// Alerts are allowed when no caller is set, or when the caller is neither a ghost nor the file
// manager.
bool QuelvixFS::shouldShowUiAlerts() {
  const Accessor* accessor = currentAccessor_;
  return accessor == nullptr || !(accessor->isGhost() || accessor->isFinder());
}

// Only paths strictly below the root are reported, as view paths. With root "/r", "/r/a" reports
// "/a", while "/rx/a" and "/r" itself are ignored.
void QuelvixFS::containerSetAside(const std::string& storagePath) {
  if (ports_.events == nullptr || storagePath.size() <= rootPath_.size() ||
      storagePath.compare(0, rootPath_.size(), rootPath_) != 0 || storagePath[rootPath_.size()] != '/') {
    return;
  }
  ports_.events->containerAppearedAtPath(storagePath.substr(rootPath_.size()));
}

// ---------------------------------------------------------------------------------------------
// Content

int QuelvixFS::getattr(const Accessor& accessor, const std::string& path, struct stat* st, FileHandle* handle) {
  // With a handle, attributes come from what the handle has open rather than from the name.
  if (handle != nullptr) {
    if (handle->route == RouteSecure) {
      // The version this handle reads, whatever the name holds now.
      int error = 0;
      auto attributes = syncBack_.attributesOfHandle(handle->secure, &error);
      if (!attributes) return failure(error);
      *st = *attributes;
      return 0;
    }
    return ::fstat(handle->fd, st) == 0 ? 0 : failure();
  }
  // Virtual names are always empty regular files and never touch storage.
  if (isVirtualFile(path)) {
    emptyRecord(st);
    return 0;
  }
  if (fromReplay(accessor)) {
    if (auto standIn = ports_.events->replayStandInForPath(path)) {
      if (standIn->empty()) {
        emptyRecord(st);
        return 0;
      }
      auto joined = Paths::joinUnder(rootPath_, *standIn);
      if (!joined) return -ENOENT;
      return ::lstat(joined->c_str(), st) == 0 ? 0 : failure();
    }
  }
  // Secure routes ask the engine; direct routes reuse the stat that redirectPath took, when it
  // took one.
  const Redirect r = redirectPath(path, accessor);
  if (r.route == RouteSecure) {
    int error = 0;
    auto attributes = syncBack_.attributesOfTarget(r.p, &error);
    if (!attributes) return failure(error);
    *st = *attributes;
    return 0;
  }
  if (r.st) {
    *st = *r.st;
    return 0;
  }
  return ::lstat(r.p.c_str(), st) == 0 ? 0 : failure();
}

// Copies what release and the event paths need later; fd and secure are filled in by create or
// open.
std::unique_ptr<QuelvixFS::FileHandle> QuelvixFS::newHandle(const Accessor& accessor, const std::string& path,
                                                            const Redirect& r) {
  auto handle = std::make_unique<FileHandle>();
  handle->id = nextHandleId_++;
  handle->route = r.route;
  handle->viewPath = path;
  handle->storagePath = r.p;
  handle->accessorName = accessor.name;
  handle->accessorPid = accessor.pid;
  handle->encryptedAccessor = accessor.isEncrypted();
  return handle;
}

int QuelvixFS::create(const Accessor& accessor, const std::string& path, mode_t mode, int flags,
                      std::unique_ptr<FileHandle>* out) {
  if (!shouldAllocFileDescriptor(path, accessor)) return -EINVAL;
  // A name given the container extension by another program starts its tracking at state 0, keyed
  // by program name plus view path.
  if (!accessor.isEncrypted() && !accessor.isQuelvix() && isSecureFile(path)) {
    extensionDrops_.setObject(0, accessor.name + path);
  }
  const Redirect r = redirectPath(path, accessor);
  auto handle = newHandle(accessor, path, r);
  if (r.route == RouteSecure) {
    // Creating a container adds a name to the folder, so this uses the non-waiting gate; a refusal
    // comes back as -EACCES.
    if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
    AccessorScope scope(currentAccessor_, accessor);
    // Only permission bits are passed to the engine.
    auto created = syncBack_.createSyncBackForTarget(r.p, mode & 07777, flags);
    if (created.error != 0) return failure(created.error);
    handle->secure = std::move(created.handle);
  } else {
    if (isSecureFile(path) && exists(r.p) && r.route == RouteDirect && !accessor.isEncrypted()) {
      // Never write over an existing container: it moves to a free name first.
      if (auto backup = FileConflictHandler::moveToNonConflictingDestination(r.p, r.p)) {
        if (ports_.events) ports_.events->createBackupForExistingSecureFile(path, *backup);
      }
    }
    // Only the access mode and O_APPEND are passed through. O_CREAT with O_EXCL fails if the name
    // exists, and O_NOFOLLOW refuses a symlink at the last component.
    const int accessMode = flags & O_ACCMODE;
    handle->fd = ::open(r.p.c_str(), accessMode | (flags & O_APPEND) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 07777);
    if (handle->fd < 0) return failure();
  }
  // Reached only after a successful create; on the earlier failures nothing is reported and the
  // handle is freed.
  report(accessor, [&](EventSink& events) { events.createFileAtPath(path, r.route); });
  descriptors_.addFileDescriptor(handle->id, path, accessor.pid);
  *out = std::move(handle);
  return 0;
}

int QuelvixFS::open(const Accessor& accessor, const std::string& path, int flags, std::unique_ptr<FileHandle>* out) {
  if (!shouldAllocFileDescriptor(path, accessor)) return -EINVAL;
  const Redirect r = redirectPath(path, accessor);
  auto handle = newHandle(accessor, path, r);
  // Creation flags are dropped, so open never creates a file.
  const int passed = flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
  if (r.route == RouteSecure) {
    // Opening content waits for the gate's answer, prompting if needed.
    if (const int locked = isLockedByFS(accessor); locked != 0) return -locked;
    // A missing container is ENOENT before the engine is asked.
    if (!exists(r.p)) return -ENOENT;
    AccessorScope scope(currentAccessor_, accessor);
    auto opened = syncBack_.openSyncBackForTarget(r.p, passed);
    if (opened.error != 0) return failure(opened.error);
    handle->secure = std::move(opened.handle);
  } else {
    // The application's own replays never empty a stored container, and a replay's open for
    // writing (made for its close event) gets a descriptor that cannot write.
    int own = r.route == RouteOwnContainer ? (passed & ~O_TRUNC) : passed;
    if (r.route == RouteOwnContainer && fromReplay(accessor)) own = (own & ~(O_ACCMODE | O_APPEND)) | O_RDONLY;
    handle->fd = ::open(r.p.c_str(), own | O_NOFOLLOW | O_CLOEXEC);
    if (handle->fd < 0) return failure();
    // Truncating on open counts as a write, so release treats the file as modified.
    if ((own & O_TRUNC) != 0 && r.route == RouteDirect) handle->written = true;
  }
  descriptors_.addFileDescriptor(handle->id, path, accessor.pid);
  *out = std::move(handle);
  return 0;
}

// For an open handle, a target that has vanished is reported as an I/O error rather than as a
// missing name.
ssize_t QuelvixFS::read(FileHandle& handle, char* buffer, std::size_t size, off_t offset) {
  if (handle.route == RouteSecure) {
    const ssize_t n = syncBack_.readFromTarget(handle.secure, buffer, size, offset);
    return n == -ENOENT ? -EIO : n;
  }
  const ssize_t n = ::pread(handle.fd, buffer, size, offset);
  return n < 0 ? failure() : n;
}

ssize_t QuelvixFS::write(FileHandle& handle, const char* buffer, std::size_t size, off_t offset) {
  if (handle.route == RouteSecure) {
    const ssize_t n = syncBack_.writeToTarget(handle.secure, buffer, size, offset);
    // The write event is reported only when the engine accepted the bytes.
    if (n >= 0 && ports_.events) ports_.events->writeFileAtPath(handle.viewPath, RouteSecure);
    return n == -ENOENT ? -EIO : n;
  }
  const ssize_t n = ::pwrite(handle.fd, buffer, size, offset);
  if (n < 0) return failure();
  handle.written = true;
  // A first successful write moves this program's tracked name from state 0 to 1.
  const std::string key = handle.accessorName + handle.viewPath;
  extensionDrops_.withLock([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && it->second == 0) it->second = 1;
  });
  return n;
}

// Nothing to do: write-back happens in fsync and release.
int QuelvixFS::flush(FileHandle& /*handle*/) { return 0; }

int QuelvixFS::fsync(FileHandle& handle, bool dataOnly) {
  if (handle.route == RouteSecure) {
    // The container is what must reach the disk; its write-back ends with fsync.
    const int error = syncBack_.syncBackTarget(handle.secure.pair);
    return error != 0 ? -error : 0;
  }
  const int rc = dataOnly ? ::fdatasync(handle.fd) : ::fsync(handle.fd);
  return rc == 0 ? 0 : failure();
}

int QuelvixFS::release(std::unique_ptr<FileHandle> handle) {
  if (!handle) return 0;
  // The descriptor record goes first, on every route.
  descriptors_.removeFileDescriptor(handle->id);
  if (handle->route == RouteSecure) {
    const std::string target = syncBack_.targetOf(handle->secure.pair);
    const int error = syncBack_.syncBackTargetReleased(handle->secure);
    if (error != 0) {
      // Nobody hears release's answer: the copy stays dirty and the heartbeat retries.
      Log::write("release: %s could not be written back (%s); kept for another try", handle->viewPath.c_str(),
                 std::strerror(error));
    } else if (ports_.events) {
      ports_.events->releaseFileAtPath(handle->viewPath, RouteSecure);
    }
    return 0;
  }
  if (handle->fd >= 0) ::close(handle->fd);
  handle->fd = -1;
  if (handle->written) {
    // A container changed directly is reported to the engine.
    if (isSecureFile(handle->storagePath)) syncBack_.targetModified(handle->storagePath);
    const std::string key = handle->accessorName + handle->viewPath;
    // A released file that was written moves from state 1 to 2, which directPathForContentsOfDir
    // acts on.
    extensionDrops_.withLock([&](auto& map) {
      auto it = map.find(key);
      if (it != map.end() && it->second == 1) it->second = 2;
    });
    struct stat st {};
    // For encrypted-side writes of a regular file, a conflicted container copy or a plain
    // non-secure file is handed to its port.
    if (handle->encryptedAccessor && ::lstat(handle->storagePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (lower(extensionOf(lastComponent(handle->storagePath))) == kContainerExtension) {
        if (FileConflictHandler::isConflictedCopy(handle->viewPath) && ports_.conflictedCopyReleased) {
          ports_.conflictedCopyReleased(handle->viewPath);
        }
      } else if (!isSecureFile(handle->storagePath) && ports_.plainFileFromSyncClient) {
        ports_.plainFileFromSyncClient(handle->viewPath);
      }
    }
  }
  return 0;
}

// Through a handle, own containers ignore truncation; direct files are truncated and marked
// written.
int QuelvixFS::truncate(const Accessor& accessor, const std::string& path, off_t length, FileHandle* handle) {
  if (handle != nullptr) {
    if (handle->route == RouteSecure) {
      const int error = syncBack_.truncateHandle(handle->secure, length);
      return error != 0 ? -error : 0;
    }
    if (handle->route == RouteOwnContainer) return 0;
    if (::ftruncate(handle->fd, length) != 0) return failure();
    handle->written = true;
    return 0;
  }
  // By path, the route decides: own containers are ignored, secure targets go through the engine
  // after the waiting gate, and others are truncated directly.
  const Redirect r = redirectPath(path, accessor);
  if (r.route == RouteOwnContainer) return 0;
  if (r.route == RouteSecure) {
    if (const int locked = isLockedByFS(accessor); locked != 0) return -locked;
    AccessorScope scope(currentAccessor_, accessor);
    const int error = syncBack_.truncateTarget(r.p, length);
    if (error == 0 && ports_.events) ports_.events->setAttributesOfItemAtPath(path, RouteSecure);
    return error != 0 ? -error : 0;
  }
  // errno is saved right after ftruncate, so the close that follows cannot overwrite the error
  // returned.
  const int fd = ::open(r.p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure();
  const int rc = ::ftruncate(fd, length);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return failure(error);
  // A container truncated directly is reported to the engine as modified.
  if (isSecureFile(r.p)) syncBack_.targetModified(r.p);
  return 0;
}

// Gives the route and the current storage path, from the handle when there is one and otherwise
// from redirectPath.
std::pair<QuelvixFS::Route, std::string> QuelvixFS::locate(const Accessor& accessor, const std::string& path,
                                                           FileHandle* handle) {
  if (handle != nullptr) {
    // The pair follows renames; the handle's own path may be stale.
    return {handle->route,
            handle->route == RouteSecure ? syncBack_.targetOf(handle->secure.pair) : handle->storagePath};
  }
  const Redirect r = redirectPath(path, accessor);
  return {r.route, r.p};
}

// Own containers ignore the call and symlinks are refused. A secure regular file's mode goes
// through the engine; everything else uses chmod with the permission bits.
int QuelvixFS::chmod(const Accessor& accessor, const std::string& path, mode_t mode, FileHandle* handle) {
  const auto [route, p] = locate(accessor, path, handle);
  if (route == RouteOwnContainer) return 0;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return failure();
  if (S_ISLNK(st.st_mode)) return -EOPNOTSUPP;
  if (route == RouteSecure && S_ISREG(st.st_mode)) {
    if (const int error = syncBack_.setModeOfTarget(p, mode); error != 0) return -error;
  } else if (::chmod(p.c_str(), mode & 07777) != 0) {
    return failure();
  }
  if (ports_.events) ports_.events->setAttributesOfItemAtPath(path, route);
  return 0;
}

int QuelvixFS::chown(const Accessor& accessor, const std::string& path, uid_t uid, gid_t gid, FileHandle* handle) {
  const auto [route, p] = locate(accessor, path, handle);
  if (route == RouteOwnContainer) return 0;
  // lchown changes a link itself, never its target.
  if (::lchown(p.c_str(), uid, gid) != 0) return failure();
  if (ports_.events) ports_.events->setAttributesOfItemAtPath(path, route);
  return 0;
}

int QuelvixFS::utimens(const Accessor& accessor, const std::string& path, const struct timespec times[2],
                       FileHandle* handle) {
  // A replay's touch exists for the event it makes; the stored times (which the size cache and
  // the sync client rely on) stay as they are.
  if (fromReplay(accessor)) return 0;
  // Own containers ignore the call; secure targets set their times through the engine.
  const auto [route, p] = locate(accessor, path, handle);
  if (route == RouteOwnContainer) return 0;
  if (route == RouteSecure) {
    const int error = syncBack_.setTimesOfTarget(p, times);
    if (error != 0) return -error;
    if (ports_.events) ports_.events->setAttributesOfItemAtPath(path, RouteSecure);
    return 0;
  }
  // AT_SYMLINK_NOFOLLOW sets a link's own times.
  return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failure();
}

// ---------------------------------------------------------------------------------------------
// Namespace

int QuelvixFS::rename(const Accessor& accessor, const std::string& from, const std::string& to, unsigned int flags) {
  // Exchanging names is refused, and so is any flag other than RENAME_NOREPLACE.
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
  const Redirect r = redirectPath(from, accessor);
  // The application's own container moves are only reported; nothing moves in storage.
  if (r.route == RouteOwnContainer) {
    report(accessor, [&](EventSink& events) { events.moveItemAtPath(from, to, RouteOwnContainer); });
    return 0;
  }
  // The destination must join under the root.
  auto joined = Paths::joinUnder(rootPath_, to);
  if (!joined) return -EINVAL;
  std::string destination;
  if (r.route == RouteSecure) {
    if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
    // A secure source lands on a container name; a direct source gets only the name fixes.
    destination = quelvixifyPath(*joined);
  } else {
    destination = fixFileNamesForDropbox(*joined);
  }
  if ((flags & RENAME_NOREPLACE) != 0) {
    // The name is taken when either its plain form or its container exists.
    if (exists(destination) || exists(*joined)) return -EEXIST;
  }
  // The engine performs the move for every route that reaches here.
  const int error = syncBack_.moveTarget(r.p, destination, flags);
  if (error != 0) return -error;
  report(accessor, [&](EventSink& events) { events.moveItemAtPath(from, to, r.route); });
  return 0;
}

int QuelvixFS::unlink(const Accessor& accessor, const std::string& path) {
  const Redirect r = redirectPath(path, accessor);
  // The application's own container removals are only reported.
  if (r.route == RouteOwnContainer) {
    report(accessor, [&](EventSink& events) { events.removeItemAtPath(path, RouteOwnContainer); });
    return 0;
  }
  if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
  // The engine is told whether the encrypted side asked for the removal.
  const int error = syncBack_.removeTarget(r.p, accessor.isEncrypted());
  if (error != 0) return -error;
  report(accessor, [&](EventSink& events) { events.removeItemAtPath(path, r.route); });
  return 0;
}

int QuelvixFS::rmdir(const Accessor& accessor, const std::string& path) {
  const Redirect r = redirectPath(path, accessor);
  if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
  // Removes the redirected path, so it fails with the system's error when that folder is not
  // empty.
  if (::rmdir(r.p.c_str()) != 0) return failure();
  report(accessor, [&](EventSink& events) { events.removeDirectoryAtPath(path, r.route); });
  return 0;
}

int QuelvixFS::mkdir(const Accessor& accessor, const std::string& path, mode_t mode) {
  const Redirect r = redirectPath(path, accessor);
  if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
  auto joined = Paths::joinUnder(rootPath_, path);
  if (!joined) return -EINVAL;
  // The sync client's hidden volume folders stay out of its sight.
  const std::string at = accessor.isEncrypted() ? r.p : *joined;
  if (::mkdir(at.c_str(), mode & 07777) != 0) return failure();
  report(accessor, [&](EventSink& events) { events.createDirectoryAtPath(path, r.route); });
  return 0;
}

int QuelvixFS::link(const Accessor& accessor, const std::string& from, const std::string& to) {
  const Redirect a = redirectPath(from, accessor);
  const Redirect b = redirectPath(to, accessor);
  // A write-back gives the container a new inode, so two names would drift apart.
  if (a.route != RouteDirect || b.route != RouteDirect) return -EPERM;
  // Both names must be plain storage files on the direct route.
  return ::link(a.p.c_str(), b.p.c_str()) == 0 ? 0 : failure();
}

int QuelvixFS::symlink(const Accessor& accessor, const std::string& target, const std::string& path) {
  if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
  auto joined = Paths::joinUnder(rootPath_, path);
  if (!joined) return -EINVAL;
  // The link's target is stored exactly as given; only the link's own path is joined under the
  // root.
  return ::symlink(target.c_str(), joined->c_str()) == 0 ? 0 : failure();
}

int QuelvixFS::readlink(const Accessor& /*accessor*/, const std::string& path, char* buffer, std::size_t size) {
  if (size == 0) return -EINVAL;
  auto joined = Paths::joinUnder(rootPath_, path);
  if (!joined) return -EINVAL;
  // At most size minus 1 bytes are read so the terminator fits; a longer target is cut short.
  const ssize_t n = ::readlink(joined->c_str(), buffer, size - 1);
  if (n < 0) return failure();
  buffer[n] = '\0';
  return 0;
}

int QuelvixFS::mknod(const Accessor& accessor, const std::string& path, mode_t mode, dev_t /*device*/) {
  // A regular file is made with create followed by release, so it takes the same route as any new
  // file.
  if (S_ISREG(mode)) {
    std::unique_ptr<FileHandle> handle;
    const int rc = create(accessor, path, mode, O_WRONLY, &handle);
    if (rc != 0) return rc;
    return release(std::move(handle));
  }
  // Apart from regular files, only fifos and sockets are allowed, and never under a container
  // name.
  if (!S_ISFIFO(mode) && !S_ISSOCK(mode)) return -EPERM;
  if (lower(extensionOf(lastComponent(path))) == kContainerExtension) return -EPERM;
  const Redirect r = redirectPath(path, accessor);
  if (const int locked = isLockedForFolderChange(accessor); locked != 0) return -locked;
  auto joined = Paths::joinUnder(rootPath_, path);
  if (!joined) return -EINVAL;
  const std::string at = accessor.isEncrypted() ? r.p : *joined;
  return ::mknod(at.c_str(), mode, 0) == 0 ? 0 : failure();
}

bool QuelvixFS::isHiddenFolderFor(const Accessor& accessor, const std::string& viewPath) {
  // Appending "/x" lets a folder such as "/.Trash" count as having a leading folder, so
  // isIgnoredVolumeFile accepts it.
  const std::string inside = viewPath + "/x";
  return accessor.isEncrypted() && !getLeadingDirectory(inside).empty() && isIgnoredVolumeFile(inside);
}

int QuelvixFS::readdir(const Accessor& accessor, const std::string& path,
                       std::vector<std::pair<std::string, mode_t>>* entries) {
  auto joined = Paths::joinUnder(rootPath_, path);
  if (!joined) return -EINVAL;
  std::string folder = *joined;
  // Hidden volume folders list as missing for the encrypted side.
  if (isHiddenFolderFor(accessor, path)) return -ENOENT;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failure();
  std::set<std::string> seen;
  // errno is cleared so that a readdir ending the listing can be told apart from one that failed.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Each entry's name is looked up as a view path under the listed folder.
    auto shown = directPathForContentsOfDir(joinName(path, name), accessor);
    // A plain file and a container of the same plain name are one entry.
    if (!shown || !seen.insert(*shown).second) continue;
    mode_t type = 0;
    // Unknown entry types are listed as regular files.
    switch (e->d_type) {
      case DT_DIR: type = S_IFDIR; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      default: type = S_IFREG; break;
    }
    entries->emplace_back(*shown, type);
  }
  const int error = errno;
  ::closedir(dir);
  return error != 0 ? -error : 0;
}

int QuelvixFS::statfs(const Accessor& /*accessor*/, const std::string& /*path*/, struct statvfs* st) {
  // Figures come from the storage root's file system, whichever path is asked about.
  if (::statvfs(rootPath_.c_str(), st) != 0) return failure();
  // Every plain name gets ".quelvix" appended in storage.
  st->f_namemax = NAME_MAX - kContainerSuffixLength;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Extended attributes

int QuelvixFS::listxattr(const Accessor& accessor, const std::string& path, char* list, std::size_t size) {
  const Redirect r = redirectPath(path, accessor);
  // Works on the redirected path without following links; with size 0 it returns the space the
  // list needs.
  const ssize_t n = ::llistxattr(r.p.c_str(), list, size);
  return n < 0 ? failure() : static_cast<int>(n);
}

int QuelvixFS::getxattr(const Accessor& accessor, const std::string& path, const std::string& name, char* value,
                        std::size_t size) {
  // Asked before every write; no stored file carries one.
  if (name == "security.capability" || name == "com.apple.quarantine") return -ENODATA;
  // Other names are read from the redirected path without following links.
  const Redirect r = redirectPath(path, accessor);
  const ssize_t n = ::lgetxattr(r.p.c_str(), name.c_str(), value, size);
  return n < 0 ? failure() : static_cast<int>(n);
}

int QuelvixFS::setxattr(const Accessor& accessor, const std::string& path, const std::string& name,
                        const char* value, std::size_t size, int flags) {
  // The application's folder-modified attribute is accepted but never stored.
  if (accessor.isQuelvix() && name == kDirectoryModifiedAttribute) return 0;
  const Redirect r = redirectPath(path, accessor);
  if (r.route == RouteOwnContainer) return 0;
  // Only the create and replace flags are passed through.
  if (::lsetxattr(r.p.c_str(), name.c_str(), value, size, flags & (XATTR_CREATE | XATTR_REPLACE)) != 0) {
    return failure();
  }
  if (ports_.events) ports_.events->setExtendedAttributeOfItemAtPath(path, r.route);
  return 0;
}

int QuelvixFS::removexattr(const Accessor& accessor, const std::string& path, const std::string& name) {
  const Redirect r = redirectPath(path, accessor);
  // Own containers ignore removal; on other routes a successful removal is reported.
  if (r.route == RouteOwnContainer) return 0;
  if (::lremovexattr(r.p.c_str(), name.c_str()) != 0) return failure();
  if (ports_.events) ports_.events->removeExtendedAttributeOfItemAtPath(path, r.route);
  return 0;
}

}  // namespace qx
