/*
 * Keeps a plain copy (the source) in a private cache folder for each encrypted container (the
 * target) opened through FUSE, and writes changes back by encrypting the copy under a temporary
 * name and renaming it onto the container. Pairs live in the database's byTarget and bySource maps
 * plus a set of reserved source names, all changed only under db_.withLock; each pair's
 * contentLock is taken shared by writes and exclusively by filling, write-back, truncation, moves
 * and removal. Opens pin a pair through referenceCount and writers, releases unpin it, and a
 * detached pair is finished on its last release: written to a free name, moved to the recovery
 * folder, or deleted. A heartbeat thread writes back dirty unpinned pairs, forgets idle clean ones
 * and scans the cache for files no pair claims. Construction first deals with copies a crash left
 * behind.
 */
#include "app/syncback/sync_back_for_fuse.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/syncback/file_conflict_handler.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace fs = std::filesystem;
namespace {

// Stripped from a target to name its copy, and added back when recoverLeftovers maps a leftover
// copy to its container; the comparison ignores case.
constexpr const char* kContainerExtension = ".quelvix";
// Set on a copy until it holds established content: a copy a crash left with this mark never
// held the user's changes (only filled copies are written to), so recovery may drop it.
constexpr const char* kUnfilledAttribute = "user.quelvix.unfilled";

// Removing the mark is what makes a copy count as holding content; the result is ignored, so
// calling this on a copy that has no mark changes nothing.
void markFilled(const std::string& source) { ::removexattr(source.c_str(), kUnfilledAttribute); }

bool isUnfilled(const std::string& copy) {
  // Only presence matters: the 4-byte buffer fits the one-byte "1" that ensureSourceFile sets, and
  // any failure, a missing file included, reads as "not unfilled".
  char value[4];
  return ::getxattr(copy.c_str(), kUnfilledAttribute, value, sizeof value) >= 0;
}

// Extended attributes of a container, so a replacement can carry them over.
std::vector<std::pair<std::string, std::string>> attributesOf(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // A first call with a null buffer asks only for the length of the NUL-separated name list; zero
  // (no attributes) and -1 (error) both give an empty result.
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return out;
  std::string names(static_cast<std::size_t>(size), '\0');
  // If the list grew between the two calls this one fails with ERANGE and nothing is carried over;
  // if it shrank, the resize below trims the buffer.
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  if (got <= 0) return out;
  names.resize(static_cast<std::size_t>(got));
  // Each name runs to its NUL: c_str() + at reads up to it and at then skips past it, e.g.
  // "user.a\0user.b\0" (14 bytes) yields names at offsets 0 and 7.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // A value that can no longer be read, such as one removed meanwhile, is skipped instead of
    // failing the whole list.
    if (length < 0) continue;
    std::string value(static_cast<std::size_t>(length), '\0');
    const ssize_t read = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (read < 0) continue;
    value.resize(static_cast<std::size_t>(read));
    out.emplace_back(name, std::move(value));
  }
  return out;
}

// Temporaries of a container write the process did not live to finish: ".~<digits>~<name>",
// also nested (the writer's own temporary of a write-back's temporary).
bool isWriterTemporaryOf(const std::string& entry, const std::string& name) {
  // Peels one ".~<digits>~" prefix per round. Example with name "n.quelvix" (9 chars):
  // ".~12~n.quelvix" has size 14 > 0 + 9 + 3, digits run to index 4, at becomes 5 and the rest
  // equals the name. For ".~3~.~12~n.quelvix" the first round leaves at = 4, the rest does not
  // match, and a second round strips ".~12~". The size test demands room for ".~", one digit and
  // "~" besides the name.
  std::size_t at = 0;
  while (entry.size() > at + name.size() + 3 && entry.compare(at, 2, ".~") == 0) {
    std::size_t i = at + 2;
    while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9') ++i;
    // No digit, the end of the entry, or anything other than '~' after the digits means the entry
    // is no such temporary.
    if (i == at + 2 || i >= entry.size() || entry[i] != '~') return false;
    at = i + 1;
    if (entry.compare(at, std::string::npos, name) == 0) return true;
  }
  return false;
}

bool endsWithContainerExtension(const std::string& path) {
  const std::size_t n = std::strlen(kContainerExtension);
  // At least one character must precede the extension, so a bare ".quelvix" is never stripped to
  // an empty name; "a.QUELVIX" strips like "a.quelvix".
  if (path.size() <= n) return false;
  return strncasecmp(path.c_str() + path.size() - n, kContainerExtension, n) == 0;
}

// Only regular files get a stamp; mtime is folded into nanoseconds, e.g. 12 s + 500 ns gives
// 12000000500. plainSizeOf's cache accepts an entry only when all four stored values match a fresh
// stamp.
std::optional<ContainerStamp> stampOfStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return ContainerStamp{st.st_dev, st.st_ino,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_size)};
}

// The pair's content lock, or no lock for a name that has no pair.
std::unique_lock<std::shared_mutex> contentLockOf(const FuseSyncBackDatabase::EntryPtr& pair) {
  // A default unique_lock owns no mutex, so callers can hold the result the same way whether or
  // not the target has a pair.
  return pair ? std::unique_lock<std::shared_mutex>(pair->contentLock) : std::unique_lock<std::shared_mutex>();
}

std::optional<ContainerStamp> stampOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, and stampOfStat refuses anything but a regular file, so a symlink
  // at the target looks the same as a missing container.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOfStat(st);
}

// For a bare name such as "notes" the parent is empty, which makeParents takes as nothing to
// create.
std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

bool makeParents(const std::string& path, unsigned mode) {
  const std::string parent = parentOf(path);
  if (parent.empty()) return true;
  std::error_code ec;
  // create_directories succeeds when the folders already exist, so only a real failure returns
  // false.
  fs::create_directories(parent, ec);
  if (ec) return false;
  // The mode goes only onto the innermost parent, also when it already existed; intermediate
  // folders keep the default, mode 0 means no chmod at all, and a chmod failure is ignored.
  if (mode != 0) ::chmod(parent.c_str(), mode);
  return true;
}

// Plain sizes from outside: a JSON integer, decimal digits or "0x" hexadecimal, never more
// than the container itself holds.
std::optional<std::uint64_t> parsePlainSize(const nlohmann::json& value, std::uint64_t containerSize) {
  // Negative integers, floats, booleans, objects and other types leave size empty, so the caller
  // treats the header as giving no size.
  std::optional<std::uint64_t> size;
  if (value.is_number_unsigned()) {
    size = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) size = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int base = 10;
    std::size_t start = 0;
    // "0x1F" switches to base 16 and parses "1F" to 31; a bare "0x" is too short for the prefix
    // and fails as base 10 at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      start = 2;
    }
    // At most 16 digits after the prefix: an empty digit run is refused, as is any decimal of 17
    // or more digits, even one that would fit in 64 bits.
    if (start < text.size() && text.size() - start <= 16) {
      std::uint64_t v = 0;
      bool ok = true;
      for (std::size_t i = start; i < text.size() && ok; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) {
          ok = false;
        } else if (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
          ok = false;
        } else {
          v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        }
      }
      if (ok) size = v;
    }
  }
  // A plain size larger than the whole container is refused, e.g. containerSize 100 with "0x65"
  // (101) gives no size.
  if (size && *size > containerSize) return std::nullopt;
  return size;
}

// A failing call that left errno at 0 still reports an error, so callers never turn a failure into
// success.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

// Order matters: folder checked, created with 0700, usable_ set, database loaded, leftovers
// recovered, and only then the heartbeat started, so recovery and the heartbeat never run at the
// same time. If the folder is refused usable_ stays false and every open and create answers
// EACCES.
SyncBackForFuse::SyncBackForFuse(std::string cachePath, Collaborators collaborators)
    : cachePath_(std::move(cachePath)), collaborators_(std::move(collaborators)),
      lastCacheDirectoryCleanup_(Clock::now()) {
  // An empty recovery path defaults to a sibling of the cache, e.g. "/x/cache" becomes "/x/cache
  // Recovered".
  if (collaborators_.recoveryPath.empty()) collaborators_.recoveryPath = cachePath_ + " Recovered";
  struct stat st {};
  // lstat, so a symlink standing in for the folder is refused as well.
  if (::lstat(cachePath_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    Log::write("SyncBackForFuse: refusing the sync-back folder %s: not a plain folder", cachePath_.c_str());
    return;
  }
  if (!Paths::ensureDirectory(cachePath_, 0700)) {
    Log::write("SyncBackForFuse: cannot create the sync-back folder %s", cachePath_.c_str());
    return;
  }
  usable_ = true;
  db_.loadDatabase(cachePath_ + "/syncbackdb.sqlite");
  recoverLeftovers();
  if (collaborators_.startHeartBeat) {
    heartBeatThread_ = std::make_unique<Thread>("qx-syncback");
    // The timer is created on the heartbeat thread itself, and stopHeartBeat invalidates it on
    // that same loop.
    heartBeatThread_->loop().postAndWait([this] {
      // The heartbeat only tidies up: lowest priority.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
      // Repeats every kHeartBeatInterval with force false: dirty pairs are written back, clean
      // ones dropped only after kIdleLifetime without access.
      heartBeatTimer_ = RunLoop::current().addTimer(kHeartBeatInterval, true, [this] {
        Log::write("FUSE SyncBack HEARTBEAT");
        cleanupSyncbackSources(false);
      });
    });
  }
}

SyncBackForFuse::~SyncBackForFuse() {
  // The heartbeat stops first so no cleanup queues more work; then the queued unlinks of retired
  // containers are waited for.
  stopHeartBeat();
  retireQueue_.waitUntilAllOperationsAreFinished();
}

void SyncBackForFuse::stopHeartBeat() {
  if (!heartBeatThread_) return;
  // Invalidation runs on the loop that owns the timer, after any tick already running; the thread
  // is then joined and dropped, so a second call returns at once.
  heartBeatThread_->loop().postAndWait([this] { heartBeatTimer_.invalidate(); });
  heartBeatThread_->join();
  heartBeatThread_.reset();
}

// With no delegate, decryption is allowed to show its alerts.
bool SyncBackForFuse::showAlerts() { return delegate_ == nullptr || delegate_->shouldShowUiAlerts(); }

// The copy path mirrors the container's absolute path under the cache with the extension stripped,
// e.g. cache "/c" and target "/m/docs/n.txt.quelvix" give "/c/m/docs/n.txt"; recoverLeftovers
// relies on that mapping to find containers again.
std::string SyncBackForFuse::generateSourceFilePathFor(const std::string& target) const {
  std::string stripped = target;
  if (endsWithContainerExtension(stripped)) stripped.resize(stripped.size() - std::strlen(kContainerExtension));
  auto joined = Paths::joinUnder(cachePath_, stripped);
  return joined ? *joined : cachePath_ + "/.qx-unnamed";
}

// Needs the database lock (it reads maps). Each fallback uses a fresh counter_ value, e.g.
// "/c/.qx-7/n.txt"; such names do not mirror the target, so recoverLeftovers sends them to the
// recovery folder.
std::string SyncBackForFuse::freeSourceLocked(const FuseSyncBackDatabase::Maps& maps, const std::string& target) {
  const std::string preferred = generateSourceFilePathFor(target);
  // The preferred name is refused when it is the cache folder itself, which happens when the
  // stripped target joins to nothing below it.
  if (FuseSyncBackDatabase::sourceFreeLocked(maps, preferred) && preferred != cachePath_) return preferred;
  // Another pair (or a copy being deleted) holds that name, e.g. "a.quelvix" and "a.QUELVIX".
  return cachePath_ + "/.qx-" + std::to_string(++counter_) + "/" + nameOf(preferred);
}

// An existing pair just gains a reference; a new one is registered in both maps with one
// reference. isNew lets a failed open forget only a pair it made itself. Every pin must be matched
// by unpin.
SyncBackForFuse::EntryPtr SyncBackForFuse::acquirePair(const std::string& target, bool* isNew) {
  *isNew = false;
  return db_.withLock([&](FuseSyncBackDatabase::Maps& maps) -> EntryPtr {
    if (auto it = maps.byTarget.find(target); it != maps.byTarget.end()) {
      ++it->second->referenceCount;
      return it->second;
    }
    auto pair = std::make_shared<FuseSyncBackDatabaseEntry>(freeSourceLocked(maps, target), target);
    pair->referenceCount = 1;
    maps.bySource[pair->sourcePath] = pair;
    maps.byTarget[target] = pair;
    *isNew = true;
    return pair;
  });
}

// Every release moves lastAccess, from which cleanupSyncbackSources counts kIdleLifetime.
void SyncBackForFuse::unpin(const EntryPtr& pair, bool forWriting) {
  bool last = false;
  db_.withLock([&](FuseSyncBackDatabase::Maps&) {
    pair->lastAccess = Clock::now();
    if (pair->referenceCount > 0) {
      --pair->referenceCount;
    } else {
      // Debug builds stop here; release builds log and leave the count at zero.
      assert(false && "release without an open");
      Log::write("SyncBackForFuse: release without an open (%s)", nameOf(pair->targetPath).c_str());
    }
    // Only handles opened for writing counted a writer, so only they take one back.
    if (forWriting && pair->writers > 0) --pair->writers;
    last = pair->detached && pair->referenceCount == 0;
  });
  // Finished outside the database lock, because finishDetached takes the content lock and may
  // encrypt.
  if (last) finishDetached(pair);
}

// Creates an empty copy (0600, no symlinks followed) marked unfilled; its content comes later from
// ensureContentLocked. The quick check under the database lock is repeated under the content lock,
// since another thread may have created the copy between the two.
int SyncBackForFuse::ensureSourceFile(const EntryPtr& pair) {
  const bool created = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourceCreated; });
  if (created) return 0;
  std::unique_lock<std::shared_mutex> content(pair->contentLock);
  std::string source;
  if (db_.withLock([&](FuseSyncBackDatabase::Maps&) {
        source = pair->sourcePath;
        return pair->sourceCreated;
      })) {
    return 0;
  }
  int fd = -1;
  // At most two attempts: the second only after a name clash, with a name of its own; any other
  // error is returned at once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    // Cleared so that a makeParents failure that set no errno still ends as EIO.
    errno = 0;
    if (makeParents(source, 0700)) {
      fd = ::open(source.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd >= 0) break;
    const int error = errnoOr(EIO);
    if (attempt > 0 || (error != EISDIR && error != ENOTDIR && error != EEXIST && error != ELOOP)) return error;
    // Something that is not a copy holds the name on disk (a folder of an earlier folder of the
    // same name, a file where a folder is needed): take a name of our own.
    source = db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      const std::string alternate = cachePath_ + "/.qx-" + std::to_string(++counter_) + "/" + nameOf(source);
      // The old name leaves bySource only if it still maps to this pair; a detached pair is not
      // registered again under the new one.
      if (auto it = maps.bySource.find(pair->sourcePath); it != maps.bySource.end() && it->second == pair) {
        maps.bySource.erase(it);
      }
      pair->sourcePath = alternate;
      if (!pair->detached) maps.bySource[alternate] = pair;
      return alternate;
    });
  }
  if (fd < 0) return EIO;
  ::fsetxattr(fd, kUnfilledAttribute, "1", 1, 0);
  ::close(fd);
  db_.withLock([&](FuseSyncBackDatabase::Maps&) { pair->sourceCreated = true; });
  return 0;
}

// Order: pin, count the writer, make sure the copy exists, open it. Only the access mode and
// O_APPEND reach the copy's open; O_TRUNC is carried out by truncateHandle, which also writes back
// at once. Any failure undoes the pin.
SyncBackForFuse::OpenResult SyncBackForFuse::openSyncBackForTarget(const std::string& target, int flags) {
  OpenResult result;
  if (!usable_) {
    result.error = EACCES;
    return result;
  }
  bool isNew = false;
  EntryPtr pair = acquirePair(target, &isNew);
  // O_WRONLY and O_RDWR count as writing; O_RDONLY | O_TRUNC does not.
  const bool forWriting = (flags & O_ACCMODE) != O_RDONLY;
  if (forWriting) db_.withLock([&](FuseSyncBackDatabase::Maps&) { ++pair->writers; });
  int error = ensureSourceFile(pair);
  int fd = -1;
  for (int attempt = 0; error == 0 && attempt < 2; ++attempt) {
    const std::string source = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourcePath; });
    fd = ::open(source.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) break;
    error = errnoOr(EIO);
    // Only a vanished copy (ENOENT) earns the one retry; any other error ends the loop.
    if (error != ENOENT) break;
    // The copy vanished behind the engine's back: start again from the container.
    db_.withLock([&](FuseSyncBackDatabase::Maps&) {
      pair->sourceCreated = false;
      // A pair with unsaved changes keeps decrypted set; a clean one is refilled from the
      // container on its next read.
      if (!pair->needsSync) pair->decrypted = false;
    });
    error = ensureSourceFile(pair);
  }
  if (fd >= 0 && (flags & O_TRUNC) != 0) {
    // The handle is built without moving pair, which is still needed below. A write-back failure
    // here, such as ENOSPC, fails the whole open.
    error = truncateHandle(Handle{fd, pair, forWriting}, 0);
    if (error != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    unpin(pair, forWriting);
    // A pair this call made, which nobody else pinned meanwhile and which holds no changes, is
    // forgotten along with its copy.
    if (isNew) {
      // Nothing was filled: forget the pair unless another open took it meanwhile.
      bool remove = false;
      db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
        if (pair->referenceCount == 0 && !pair->needsSync && !pair->detached) {
          detachLocked(maps, pair);
          remove = true;
        }
      });
      if (remove) deleteSource(pair);
    }
    // Guarantees a nonzero error whenever no handle is returned.
    result.error = error != 0 ? error : EIO;
    return result;
  }
  result.handle = Handle{fd, std::move(pair), forWriting};
  return result;
}

// Creates the empty container first with O_EXCL, then a pair that starts dirty and filled, with
// filledFrom set to that empty container's stamp, so the first write-back replaces it in place
// instead of seeing a change from elsewhere.
SyncBackForFuse::OpenResult SyncBackForFuse::createSyncBackForTarget(const std::string& target, mode_t mode,
                                                                     int flags) {
  OpenResult result;
  if (!usable_) {
    result.error = EACCES;
    return result;
  }
  if (EntryPtr stale = db_.entryForTarget(target)) {
    // A clean, idle pair whose container is gone may make way; anything else keeps the name.
    bool removed = false;
    // Only a pair whose container is gone, that nobody holds, that has no changes and is still
    // attached makes way; anything else answers EEXIST.
    if (!stampOf(target)) {
      db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
        if (stale->referenceCount != 0 || stale->needsSync || stale->detached) return;
        detachLocked(maps, stale);
        removed = true;
      });
    }
    if (!removed) {
      result.error = EEXIST;
      return result;
    }
    deleteSource(stale);
  }
  // Mode 0: parents get the default mode; a failure shows up in the open below.
  makeParents(target, 0);
  const int containerFd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (containerFd < 0) {
    result.error = errnoOr(EIO);
    return result;
  }
  ::close(containerFd);
  const auto stamp = stampOf(target);

  EntryPtr pair = db_.withLock([&](FuseSyncBackDatabase::Maps& maps) -> EntryPtr {
    // Another open or create registered the name between the two locks: the container just made is
    // removed and EEXIST returned.
    if (maps.byTarget.count(target) != 0) return nullptr;
    auto fresh = std::make_shared<FuseSyncBackDatabaseEntry>(freeSourceLocked(maps, target), target);
    fresh->referenceCount = 1;
    fresh->needsSync = true;
    fresh->decrypted = true;
    fresh->filledFrom = stamp;
    maps.bySource[fresh->sourcePath] = fresh;
    maps.byTarget[target] = fresh;
    return fresh;
  });
  if (!pair) {
    ::unlink(target.c_str());
    result.error = EEXIST;
    return result;
  }
  const bool forWriting = (flags & O_ACCMODE) != O_RDONLY;
  if (forWriting) db_.withLock([&](FuseSyncBackDatabase::Maps&) { ++pair->writers; });
  int error = ensureSourceFile(pair);
  int fd = -1;
  if (error == 0) {
    // An empty container holds an empty file, so the copy counts as filled at once and recovery
    // never mistakes it for an unfilled one.
    markFilled(pair->sourcePath);
    fd = ::open(pair->sourcePath.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) error = errnoOr(EIO);
  }
  if (fd < 0) {
    // Undo only what this call made: the new empty container and the new pair.
    db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      // needsSync and the count are cleared so detaching drops the pair without any write-back.
      pair->needsSync = false;
      pair->referenceCount = 0;
      detachLocked(maps, pair);
    });
    deleteSource(pair);
    ::unlink(target.c_str());
    result.error = error != 0 ? error : EIO;
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    // A cached plain size for this name belongs to whatever stood there before.
    fileSizeCache_.erase(target);
  }
  result.handle = Handle{fd, std::move(pair), forWriting};
  return result;
}

int SyncBackForFuse::willReadFromTarget(const EntryPtr& pair) {
  if (!pair) return EIO;
  // Quick path without the content lock; ensureContentLocked checks again under it.
  if (db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->decrypted && !pair->corrupted; })) return 0;
  std::unique_lock<std::shared_mutex> content(pair->contentLock);
  return ensureContentLocked(pair);
}

// Caller holds the content lock exclusively. A detached pair answers EIO because the name no
// longer belongs to it.
int SyncBackForFuse::ensureContentLocked(const EntryPtr& pair) {
  std::string target, source;
  bool detached = false;
  if (db_.withLock([&](FuseSyncBackDatabase::Maps&) {
        target = pair->targetPath;
        source = pair->sourcePath;
        detached = pair->detached;
        return pair->decrypted && !pair->corrupted;
      })) {
    return 0;
  }
  if (detached) return EIO;
  // The stamp is taken before decrypting: if the container is replaced meanwhile, filledFrom names
  // the older version and the next write-back sets the newer one aside instead of overwriting it.
  const auto stamp = stampOf(target);
  if (!stamp) return EIO;
  auto filled = [&] {
    markFilled(source);
    db_.withLock([&](FuseSyncBackDatabase::Maps&) {
      pair->decrypted = true;
      pair->corrupted = false;
      pair->unreadable = false;
      pair->filledFrom = stamp;
    });
    return 0;
  };
  // A zero-length container, such as one createSyncBackForTarget just made, needs no decrypter.
  if (stamp->size == 0) {
    // An empty container holds an empty file; there is nothing to decrypt.
    if (::truncate(source.c_str(), 0) != 0) return errnoOr(EIO);
    return filled();
  }
  const PlainSize plain = plainSizeOf(target);
  // The pair is flagged unreadable and the copy stays unfilled, so a later write-back refuses it.
  if (!plain.headerReadable) {
    db_.withLock([&](FuseSyncBackDatabase::Maps&) { pair->unreadable = true; });
    return EIO;
  }
  db_.withLock([&](FuseSyncBackDatabase::Maps&) { pair->corrupted = false; });
  // A missing decrypter counts as a failed decryption and marks the pair corrupted.
  const bool ok = collaborators_.decrypter != nullptr &&
                  collaborators_.decrypter->decryptSecuredFile(
                      target, SecuredFileDecrypting::DecryptToPath, {{"decryptedFilePath", source}}, showAlerts());
  if (!ok) {
    db_.withLock([&](FuseSyncBackDatabase::Maps&) {
      pair->decrypted = false;
      pair->corrupted = true;
    });
    return EIO;
  }
  return filled();
}

ssize_t SyncBackForFuse::readFromTarget(const Handle& handle, void* buffer, std::size_t size, off_t offset) {
  // Errors come back negated, e.g. -EIO; pread takes the offset per call, so handles sharing a
  // copy never share a position.
  if (const int error = willReadFromTarget(handle.pair); error != 0) return -error;
  const ssize_t n = ::pread(handle.fd, buffer, size, offset);
  return n < 0 ? -errnoOr(EIO) : n;
}

ssize_t SyncBackForFuse::writeToTarget(const Handle& handle, const void* buffer, std::size_t size, off_t offset) {
  if (const int error = willWriteToTarget(handle.pair); error != 0) return -error;
  // Shared: writes proceed side by side, while a write-back, truncation, fill or move, which take
  // the lock exclusively, wait for them.
  std::shared_lock<std::shared_mutex> content(handle.pair->contentLock);
  const ssize_t n = ::pwrite(handle.fd, buffer, size, offset);
  if (n < 0) return -errnoOr(EIO);
  syncBackSourceWrittenForTarget(handle.pair);
  return n;
}

bool SyncBackForFuse::syncBackSourceWrittenForTarget(const EntryPtr& pair) {
  // Bumped before needsSync is set: a write-back that snapshotted the generation earlier sees it
  // moved and leaves needsSync set, so this write is written back later.
  pair->writeGeneration.fetch_add(1);
  std::string target;
  db_.withLock([&](FuseSyncBackDatabase::Maps&) {
    pair->needsSync = true;
    target = pair->targetPath;
  });
  // The plain size may have changed, so the cached one goes.
  dropSize(target);
  return true;
}

int SyncBackForFuse::syncBackTarget(const EntryPtr& pair) {
  std::unique_lock<std::shared_mutex> content(pair->contentLock);
  return writeBackLocked(pair);
}

// The descriptor is closed first; a dirty attached pair is written back, and its error is returned
// while the pair is unpinned anyway. A failed write-back leaves needsSync set and the copy in
// place for the heartbeat to retry; detached pairs are finished through unpin instead.
int SyncBackForFuse::syncBackTargetReleased(Handle& handle) {
  if (handle.fd >= 0) ::close(handle.fd);
  handle.fd = -1;
  EntryPtr pair = std::move(handle.pair);
  if (!pair) return 0;
  int error = 0;
  if (db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->needsSync && !pair->detached; })) {
    error = syncBackTarget(pair);
  }
  unpin(pair, handle.forWriting);
  return error;
}

// Encrypts the copy to a temporary sibling, gives it the old container's permission bits and
// extended attributes and the copy's times, then renames it onto the target and syncs the folder.
// A brand-new container keeps whatever mode the writer gave it.
int SyncBackForFuse::encryptInto(const std::string& source, const std::string& target) {
  if (collaborators_.material == nullptr) return EIO;
  struct stat before {};
  const bool hadContainer = ::stat(target.c_str(), &before) == 0;
  const auto attributes = hadContainer ? attributesOf(target) : std::vector<std::pair<std::string, std::string>>{};
  // The new container gets its final mode, times and extended attributes under a temporary name,
  // so the name never shows the writer's private mode or lacks an attribute.
  const std::string temporary = FileConflictHandler::temporarySiblingOf(target);
  // The copy's times before the writer reads it: reading may move its access time (relatime).
  struct stat copy {};
  const bool haveCopyTimes = ::stat(source.c_str(), &copy) == 0;
  QuelvixFileWriterV2 writer(*collaborators_.material, collaborators_.keyStore);
  writer.leaveFolderSyncToCaller();  // the rename onto the target below is synced
  if (!writer.encrypt(source, temporary, collaborators_.keyStore != nullptr)) {
    const int error = writer.lastError();
    ::unlink(temporary.c_str());
    // Listed errors pass through unchanged, e.g. ENOSPC on a full file system reaches fsync and
    // release as ENOSPC; any other, such as EBADF, becomes EIO.
    switch (error) {
      case ENOSPC: case EDQUOT: case EACCES: case EPERM: case EROFS: case ENOENT: case EFBIG:
        return error;
      default:
        return EIO;
    }
  }
  // The container keeps its own mode; its times follow the copy's.
  if (hadContainer) ::chmod(temporary.c_str(), before.st_mode & 07777);
  for (const auto& [name, value] : attributes) {
    ::lsetxattr(temporary.c_str(), name.c_str(), value.data(), value.size(), 0);
  }
  if (haveCopyTimes) {
    const struct timespec times[2] = {copy.st_atim, copy.st_mtim};
    ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
  }
  // A refused rename, e.g. EPERM onto an immutable container, leaves the old container in place
  // and removes the temporary.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errnoOr(EIO);
    ::unlink(temporary.c_str());
    return error;
  }
  FileUtil::fsyncDirectoryOf(target);
  return 0;
}

// Encrypts to a temporary beside desired, then lets FileConflictHandler place it under a name no
// existing file holds. Returns that path, or nullopt with the temporary removed.
std::optional<std::string> SyncBackForFuse::encryptToFreeName(const std::string& source, const std::string& desired) {
  const std::string temporary = FileConflictHandler::temporarySiblingOf(desired);
  if (encryptInto(source, temporary) != 0) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  auto placed = FileConflictHandler::moveToNonConflictingDestination(temporary, desired);
  if (!placed) ::unlink(temporary.c_str());
  return placed;
}

// Caller holds the content lock exclusively. Snapshots the pair, sets aside a container changed
// elsewhere, encrypts the copy onto the name, and only then records the new stamp. On any error
// nothing is recorded and needsSync stays set.
int SyncBackForFuse::writeBackLocked(const EntryPtr& pair) {
  std::string target, source;
  std::optional<ContainerStamp> filled;
  std::uint64_t generation = 0;
  bool established = false;
  if (!db_.withLock([&](FuseSyncBackDatabase::Maps&) {
        target = pair->targetPath;
        source = pair->sourcePath;
        filled = pair->filledFrom;
        established = pair->decrypted;
        generation = pair->writeGeneration.load();
        return pair->needsSync;
      })) {
    return 0;
  }
  // A copy whose content never came from its container must not replace it.
  if (!established) return EIO;
  const auto current = stampOf(target);
  // With no recorded stamp, or no container at all, there is nothing to compare.
  if (current && filled && *current != *filled) {
    // Replaced from elsewhere since the copy was filled: keep that version under a free name.
    // A second link, so the name itself never disappears while the copy is written over it.
    std::optional<std::string> aside;
    // A hard link keeps the other version without the name ever going missing; EEXIST means the
    // chosen name was taken meanwhile, so another is tried, up to 100 times.
    for (int attempt = 0; attempt < 100 && !aside; ++attempt) {
      const std::string name = FileConflictHandler::chooseNonConflictingDestination(target);
      if (::link(target.c_str(), name.c_str()) == 0) {
        aside = name;
      } else if (errno != EEXIST) {
        // Any other link failure moves the container itself aside; encryptInto then creates the
        // name anew.
        aside = FileConflictHandler::moveToNonConflictingDestination(target, target);
        if (!aside) return errnoOr(EIO);
      }
    }
    if (!aside) return EIO;
    Log::write("SyncBackForFuse: %s changed elsewhere; that version is kept as %s", nameOf(target).c_str(),
               nameOf(*aside).c_str());
    // The delegate learns where the other version now lives.
    if (delegate_ != nullptr) delegate_->containerSetAside(*aside);
  } else if (!current) {
    // The container is gone: its folders are recreated (default mode) so the write-back can create
    // it again.
    makeParents(target, 0);
  }
  // Freeing the replaced container's pages and blocks takes a while for large files: keep a
  // second name for it and drop that off the caller's path.
  std::string retired;
  // The second name keeps the old container's data alive past the rename; if the link fails, e.g.
  // EXDEV with the cache on another file system, the old data is freed by the rename itself.
  if (current) {
    retired = cachePath_ + "/.qx-retired-" + std::to_string(++counter_);
    if (::link(target.c_str(), retired.c_str()) != 0) retired.clear();
  }
  const int error = encryptInto(source, target);
  if (!retired.empty()) {
    // Queued whether or not encryption worked, since the extra name must go either way.
    retireQueue_.addOperation([retired] { ::unlink(retired.c_str()); });
  }
  if (error != 0) return error;
  const auto written = stampOf(target);
  struct stat copy {};
  const bool haveCopy = ::stat(source.c_str(), &copy) == 0;
  db_.withLock([&](FuseSyncBackDatabase::Maps&) {
    pair->filledFrom = written;
    // Example: snapshot generation 5, a write during encryption makes it 6, so needsSync stays set
    // and the newer content is written back later.
    if (pair->writeGeneration.load() == generation) pair->needsSync = false;
  });
  std::lock_guard<std::mutex> lock(sizeMutex_);
  // The copy's size is the plain size of the container just written; cached under the new stamp,
  // plainSizeOf answers without parsing the header. A full cache is emptied wholesale rather than
  // trimmed.
  if (haveCopy && written) {
    if (fileSizeCache_.size() >= kSizeCacheLimit) fileSizeCache_.clear();
    fileSizeCache_[target] = CachedSize{static_cast<std::uint64_t>(copy.st_size), true, written->device,
                                        written->inode, written->mtimeNanoseconds, written->size};
  } else {
    fileSizeCache_.erase(target);
  }
  return 0;
}

// Caller holds the content lock exclusively. Length 0 needs no old content; any other length fills
// the copy first so the part kept is real content. Either way the pair turns dirty like after a
// write.
int SyncBackForFuse::truncateLocked(const EntryPtr& pair, off_t length) {
  if (length < 0) return EINVAL;
  std::string source;
  if (length == 0) {
    // Emptying needs no old content: never refill it from the container.
    source = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourcePath; });
    if (::truncate(source.c_str(), 0) != 0) return errnoOr(EIO);
    markFilled(source);
    db_.withLock([&](FuseSyncBackDatabase::Maps&) {
      pair->decrypted = true;
      pair->corrupted = false;
      pair->unreadable = false;
    });
  } else {
    if (const int error = ensureContentLocked(pair); error != 0) return error;
    source = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourcePath; });
    if (::truncate(source.c_str(), length) != 0) return errnoOr(EIO);
  }
  pair->writeGeneration.fetch_add(1);
  std::string target;
  db_.withLock([&](FuseSyncBackDatabase::Maps&) {
    pair->needsSync = true;
    target = pair->targetPath;
  });
  dropSize(target);
  return 0;
}

int SyncBackForFuse::truncateHandle(const Handle& handle, off_t length) {
  // Truncation is written back at once, except for a detached pair, whose changes are handled at
  // its last release.
  std::unique_lock<std::shared_mutex> content(handle.pair->contentLock);
  if (const int error = truncateLocked(handle.pair, length); error != 0) return error;
  if (db_.withLock([&](FuseSyncBackDatabase::Maps&) { return handle.pair->detached; })) return 0;
  return writeBackLocked(handle.pair);
}

// Truncation by path: the container must exist, a pair is pinned for the call only, and a handle
// with fd -1 works because truncation acts on the copy's path. The pair stays registered after
// unpin; idle cleanup drops it later.
int SyncBackForFuse::truncateTarget(const std::string& target, off_t length) {
  if (!usable_) return EACCES;
  if (!stampOf(target)) return ENOENT;
  bool isNew = false;
  EntryPtr pair = acquirePair(target, &isNew);
  int error = ensureSourceFile(pair);
  if (error == 0) error = truncateHandle(Handle{-1, pair, false}, length);
  unpin(pair, false);
  return error;
}

// The container's stat with size replaced by the plain one; anything not a regular file is
// returned as it is.
std::optional<struct stat> SyncBackForFuse::attributesOfTarget(const std::string& target, int* error) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (error) *error = errnoOr(EIO);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return st;
  EntryPtr pair = db_.entryForTarget(target);
  if (pair) {
    std::string source;
    // A filled, sound copy answers size, blocks and mtime itself, since it may hold changes not
    // yet written back.
    if (db_.withLock([&](FuseSyncBackDatabase::Maps&) {
          source = pair->sourcePath;
          return pair->decrypted && !pair->corrupted && pair->sourceCreated;
        })) {
      struct stat copy {};
      if (::stat(source.c_str(), &copy) == 0) {
        st.st_size = copy.st_size;
        st.st_blocks = copy.st_blocks;
        st.st_mtim = copy.st_mtim;
        return st;
      }
    }
  }
  // Otherwise the header's size; if it gives none, the container's own size is reported and the
  // problem logged.
  if (auto size = plainSizeOf(target, st).size) {
    st.st_size = static_cast<off_t>(*size);
  } else {
    Log::write("PROBLEM: could not get decrypted file size from encrypted header (%s)", target.c_str());
  }
  return st;
}

std::optional<struct stat> SyncBackForFuse::attributesOfHandle(const Handle& handle, int* error) {
  auto st = attributesOfTarget(targetOf(handle.pair), error);
  // The handle's own copy answers only when it holds real content.
  const bool filled =
      handle.pair && db_.withLock([&](FuseSyncBackDatabase::Maps&) { return handle.pair->decrypted; });
  struct stat copy {};
  // A handle without a descriptor (truncateTarget's), or an unfilled copy with a container
  // present, leaves the container's answer.
  if (handle.fd < 0 || (st && !filled) || ::fstat(handle.fd, &copy) != 0) return st;
  // The copy this handle reads decides the size, also after a newer version took the name; a
  // container gone while open leaves the copy to answer alone.
  if (!st) return copy;
  st->st_size = copy.st_size;
  st->st_blocks = copy.st_blocks;
  st->st_mtim = copy.st_mtim;
  return st;
}

// Empty when the container is missing, is not a regular file, or its header gives no readable
// size.
std::optional<std::uint64_t> SyncBackForFuse::getSizeOfDecryptedFile(const std::string& target) {
  return plainSizeOf(target).size;
}

SyncBackForFuse::PlainSize SyncBackForFuse::plainSizeOf(const std::string& target) {
  struct stat st {};
  // lstat: a missing or non-regular target gives a default result without any parsing.
  if (::lstat(target.c_str(), &st) != 0) return {};
  return plainSizeOf(target, st);
}

// A cache hit needs device, inode, mtime and size all equal, so any replacement or rewrite of the
// container misses. Version 2 headers must carry file_size, checked by parsePlainSize; older
// readable headers give no size. Failures are cached too, so a bad header is not parsed again
// until the container changes.
SyncBackForFuse::PlainSize SyncBackForFuse::plainSizeOf(const std::string& target, const struct stat& st) {
  const auto stamp = stampOfStat(st);
  if (!stamp) return {};
  {
    // The size lock is released while the header is parsed; two threads may parse the same target,
    // and the later store wins.
    std::lock_guard<std::mutex> lock(sizeMutex_);
    auto it = fileSizeCache_.find(target);
    if (it != fileSizeCache_.end() && it->second.device == stamp->device && it->second.inode == stamp->inode &&
        it->second.mtimeNanoseconds == stamp->mtimeNanoseconds && it->second.fileSize == stamp->size) {
      return {it->second.headerReadable, it->second.size};
    }
  }
  PlainSize result;
  if (stamp->size == 0) {
    result = {true, 0};
  } else {
    QuelvixFileParser parser;
    if (parser.initFromQuelvixFile(target)) {
      result.headerReadable = true;
      if (parser.headerVersion() >= 2) {
        // Such a header must say how large its plain file is.
        if (auto meta = parser.getMetadataFields(); meta && meta->is_object()) {
          auto it = meta->find("file_size");
          if (it != meta->end()) result.size = parsePlainSize(*it, static_cast<std::uint64_t>(stamp->size));
        }
        // A version 2 header without a usable file_size counts as unreadable.
        if (!result.size) result.headerReadable = false;
      }
      parser.closeFile();
    }
  }
  std::lock_guard<std::mutex> lock(sizeMutex_);
  if (fileSizeCache_.size() >= kSizeCacheLimit) fileSizeCache_.clear();
  fileSizeCache_[target] =
      CachedSize{result.size, result.headerReadable, stamp->device, stamp->inode, stamp->mtimeNanoseconds, stamp->size};
  return result;
}

void SyncBackForFuse::dropSize(const std::string& target) {
  std::lock_guard<std::mutex> lock(sizeMutex_);
  fileSizeCache_.erase(target);
}

// Without a pair there is nothing to mark; a pair left unfilled is decrypted again on its next
// read.
void SyncBackForFuse::markTargetCorrupted(const std::string& target) {
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    auto it = maps.byTarget.find(target);
    if (it == maps.byTarget.end()) return;
    if (it->second->needsSync) return;  // never throw away changes because a refill failed
    it->second->decrypted = false;
    it->second->corrupted = true;
  });
}

// Needs the database lock. When the database reports that the pair left its maps, the copy's name
// is reserved so no new pair takes it until deleteSource releases it.
void SyncBackForFuse::detachLocked(FuseSyncBackDatabase::Maps& maps, const EntryPtr& pair) {
  if (FuseSyncBackDatabase::detachLocked(maps, pair)) maps.reservedSources.insert(pair->sourcePath);
  pair->detached = true;
}

void SyncBackForFuse::deleteSource(const EntryPtr& pair) {
  const std::string source = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourcePath; });
  // A copy already gone (ENOENT) is no problem; the reservation below is dropped even if unlinking
  // failed.
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
    Log::write("SyncBackForFuse: PROBLEM removing decrypted file (%d, %s).", errno, source.c_str());
  }
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    if (auto it = maps.reservedSources.find(source); it != maps.reservedSources.end()) maps.reservedSources.erase(it);
  });
}

// First choice: encrypt the copy beside its target under a free name and delete the plain copy.
// Otherwise move the plain copy into the recovery folder (0700) under a free name. False leaves
// the copy where it was.
bool SyncBackForFuse::recoverCopy(const std::string& source, const std::string& target) {
  struct stat dir {};
  // The target's folder must exist as a folder; a missing one goes straight to the recovery
  // folder.
  if (::stat(parentOf(target).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
    if (auto placed = encryptToFreeName(source, target)) {
      Log::write("SyncBackForFuse: unsaved changes of %s kept as %s", nameOf(target).c_str(), placed->c_str());
      ::unlink(source.c_str());
      return true;
    }
  }
  if (Paths::ensureDirectory(collaborators_.recoveryPath, 0700)) {
    if (auto placed = FileConflictHandler::moveToNonConflictingDestination(
            source, collaborators_.recoveryPath + "/" + nameOf(source))) {
      Log::write("SyncBackForFuse: could not write %s; its unsaved copy was moved to %s", target.c_str(),
                 placed->c_str());
      return true;
    }
  }
  Log::write("SyncBackForFuse: could not secure the unsaved copy of %s; it stays at %s", target.c_str(),
             source.c_str());
  return false;
}

// Runs for a detached pair at its last release, or at once when nobody holds it. Nothing happens
// while it is held or when its copy was never created. Only established unsaved changes are kept;
// Discard drops them.
void SyncBackForFuse::finishDetached(const EntryPtr& pair) {
  std::unique_lock<std::shared_mutex> content(pair->contentLock);
  std::string target, source;
  bool keep = false;
  FuseSyncBackDatabaseEntry::OnLastRelease mode{};
  if (!db_.withLock([&](FuseSyncBackDatabase::Maps&) {
        target = pair->targetPath;
        source = pair->sourcePath;
        mode = pair->onLastRelease;
        keep = pair->needsSync && pair->decrypted;
        return pair->referenceCount == 0 && pair->sourceCreated;
      })) {
    return;
  }
  bool safe = true;
  // WriteBackOrConflictName tries the old name itself first, e.g. a container removed from
  // elsewhere while open comes back under that name if it is free; WriteToConflictName starts from
  // a conflict name.
  if (keep && mode != FuseSyncBackDatabaseEntry::OnLastRelease::Discard) {
    std::optional<std::string> placed;
    if (mode == FuseSyncBackDatabaseEntry::OnLastRelease::WriteBackOrConflictName) {
      placed = encryptToFreeName(source, target);
    } else {
      placed = encryptToFreeName(source, FileConflictHandler::chooseNonConflictingDestination(target));
    }
    if (placed) {
      Log::write("SyncBackForFuse: changes of a replaced or removed %s written to %s", nameOf(target).c_str(),
                 nameOf(*placed).c_str());
    } else {
      // Encryption failed: the copy is secured another way; on success the copy is already moved
      // or deleted, so only its reservation goes.
      safe = recoverCopy(source, target);
      if (safe) {
        db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
          if (auto it = maps.reservedSources.find(source); it != maps.reservedSources.end()) {
            maps.reservedSources.erase(it);
          }
          pair->needsSync = false;
        });
        return;
      }
    }
  }
  // Changes that could not be secured keep their copy on disk, still reserved, so the directory
  // scan does not delete it.
  if (!safe) return;
  db_.withLock([&](FuseSyncBackDatabase::Maps&) { pair->needsSync = false; });
  deleteSource(pair);
}

int SyncBackForFuse::removeTarget(const std::string& target, bool fromElsewhere) {
  EntryPtr pair = db_.entryForTarget(target);
  // Held over the unlink so no write-back recreates the container meanwhile.
  auto content = contentLockOf(pair);
  if (::unlink(target.c_str()) != 0) return errnoOr(EIO);
  dropSize(target);
  if (!pair) return 0;
  bool deleteNow = false, finishNow = false;
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    // A dirty pair counts as in use even with no handle open.
    const bool inUse = pair->referenceCount > 0 || pair->needsSync;
    detachLocked(maps, pair);
    // Removal from elsewhere keeps changes for a free name; a removal through this engine, or of
    // an unused pair, discards them.
    if (fromElsewhere && inUse) {
      pair->onLastRelease = FuseSyncBackDatabaseEntry::OnLastRelease::WriteBackOrConflictName;
      finishNow = pair->referenceCount == 0;
    } else {
      pair->onLastRelease = FuseSyncBackDatabaseEntry::OnLastRelease::Discard;
      deleteNow = pair->referenceCount == 0;
    }
  });
  // Released before finishing, since finishDetached takes the same lock and std::shared_mutex does
  // not nest.
  content.unlock();
  if (deleteNow) {
    db_.withLock([&](FuseSyncBackDatabase::Maps&) { pair->needsSync = false; });
    deleteSource(pair);
  }
  if (finishNow) finishDetached(pair);
  return 0;
}

// Moves a pair to newTarget while the caller holds its content lock. The database's own
// detachLocked leaves detached false, so the pair stays live under the new name. The old copy name
// stays claimed until the copy moves, and the new one is reserved during the rename.
void SyncBackForFuse::rekey(const EntryPtr& pair, const std::string& newTarget) {
  std::string oldSource, newSource;
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    oldSource = pair->sourcePath;
    FuseSyncBackDatabase::detachLocked(maps, pair);
    newSource = freeSourceLocked(maps, newTarget);
    pair->targetPath = newTarget;
    maps.reservedSources.insert(newSource);
    // Keep the old name claimed until the copy has moved.
    maps.bySource[oldSource] = pair;
    maps.byTarget[newTarget] = pair;
  });
  // A copy that was never created has nothing to move and counts as moved.
  bool moved = !db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->sourceCreated; });
  if (!moved) {
    makeParents(newSource, 0700);
    moved = FileUtil::renameNoReplace(oldSource, newSource);
    // renameNoReplace refused because something holds the reserved name: that file is removed and
    // the rename tried once more.
    if (!moved && errno == EEXIST) {
      // A stray that no pair claims (the name was reserved for us): it goes.
      ::unlink(newSource.c_str());
      moved = FileUtil::renameNoReplace(oldSource, newSource);
    }
  }
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    if (auto it = maps.reservedSources.find(newSource); it != maps.reservedSources.end()) maps.reservedSources.erase(it);
    // If the copy could not be moved, the pair keeps its old copy name under the new target.
    if (moved) {
      if (auto it = maps.bySource.find(oldSource); it != maps.bySource.end() && it->second == pair) maps.bySource.erase(it);
      pair->sourcePath = newSource;
      maps.bySource[newSource] = pair;
    }
  });
}

std::string SyncBackForFuse::targetOf(const EntryPtr& pair) {
  return db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->targetPath; });
}

// Takes the content lock when a pair exists, so a write-back in flight finishes first.
int SyncBackForFuse::setTimesOfTarget(const std::string& target, const struct timespec times[2]) {
  // A write-back in flight took the copy's times before this call and would put them on the
  // container it is about to place; waiting for it keeps these.
  EntryPtr pair = db_.entryForTarget(target);
  auto content = contentLockOf(pair);
  const auto before = stampOf(target);
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errnoOr(EIO);
  if (pair) {
    const auto after = stampOf(target);
    std::string source;
    if (db_.withLock([&](FuseSyncBackDatabase::Maps&) {
          // Our own touch is no change from elsewhere: the next write-back must not set the
          // container aside as a conflicted copy.
          if (before && after && pair->filledFrom == before) pair->filledFrom = after;
          source = pair->sourcePath;
          // A filled copy takes the same times, which the next write-back copies onto the
          // container.
          return pair->sourceCreated && pair->decrypted;
        })) {
      ::utimensat(AT_FDCWD, source.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  return 0;
}

int SyncBackForFuse::setModeOfTarget(const std::string& target, mode_t mode) {
  EntryPtr pair = db_.entryForTarget(target);
  // A write-back reads the container's mode before encrypting and puts it on the replacement;
  // holding the lock keeps this chmod from being overwritten by one in flight.
  auto content = contentLockOf(pair);
  return ::chmod(target.c_str(), mode & 07777) == 0 ? 0 : errnoOr(EIO);
}

// A folder locks every pair below it, renames, then rekeys each pair still below the old path. A
// file writes its own changes back first, renames, detaches any pair that served the replaced
// name, and rekeys its own pair.
int SyncBackForFuse::moveTarget(const std::string& oldTarget, const std::string& newTarget, unsigned int flags) {
  struct stat st {};
  if (::lstat(oldTarget.c_str(), &st) != 0) return errnoOr(ENOENT);
  if (S_ISDIR(st.st_mode)) {
    const std::string prefix = oldTarget + "/";
    std::vector<EntryPtr> below;
    for (auto& pair : db_.allEntries()) {
      if (pair->targetPath.compare(0, prefix.size(), prefix) == 0) below.push_back(pair);
    }
    // Sorted by pointer, so two calls over overlapping folders take their locks in the same order.
    std::sort(below.begin(), below.end());
    std::vector<std::unique_lock<std::shared_mutex>> locks;
    for (auto& pair : below) locks.emplace_back(pair->contentLock);
    // flags go to renameat2 as given, e.g. RENAME_NOREPLACE.
    if (::renameat2(AT_FDCWD, oldTarget.c_str(), AT_FDCWD, newTarget.c_str(), flags) != 0) return errnoOr(EIO);
    for (auto& pair : below) {
      const std::string target = db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->targetPath; });
      // A pair moved elsewhere since the list was taken is left alone.
      if (target.compare(0, prefix.size(), prefix) != 0) continue;
      rekey(pair, newTarget + target.substr(oldTarget.size()));
      dropSize(target);
    }
    return 0;
  }

  EntryPtr source = db_.entryForTarget(oldTarget);
  EntryPtr destination = db_.entryForTarget(newTarget);
  // The same pair under both names (a rename onto itself) is taken once, so its lock is not locked
  // twice.
  if (destination == source) destination = nullptr;
  std::unique_lock<std::shared_mutex> sourceLock, destinationLock;
  if (source) sourceLock = std::unique_lock<std::shared_mutex>(source->contentLock, std::defer_lock);
  if (destination) destinationLock = std::unique_lock<std::shared_mutex>(destination->contentLock, std::defer_lock);
  if (source && destination) {
    // std::lock takes both without deadlock whatever order another caller uses.
    std::lock(sourceLock, destinationLock);
  } else if (source) {
    sourceLock.lock();
  } else if (destination) {
    destinationLock.lock();
  }
  if (source) {
    // Its changes reach the container before the name moves.
    if (const int error = writeBackLocked(source); error != 0) return error;
  }
  if (::renameat2(AT_FDCWD, oldTarget.c_str(), AT_FDCWD, newTarget.c_str(), flags) != 0) return errnoOr(EIO);
  dropSize(oldTarget);
  dropSize(newTarget);
  if (destination) {
    // The replaced container's pair keeps serving its open handles from its own copy.
    bool deleteNow = false, finishNow = false;
    db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      detachLocked(maps, destination);
      // Unsaved changes of the replaced container go to a conflict name, never onto the file now
      // holding the name.
      destination->onLastRelease = FuseSyncBackDatabaseEntry::OnLastRelease::WriteToConflictName;
      if (destination->referenceCount == 0) {
        finishNow = destination->needsSync;
        deleteNow = !destination->needsSync;
      }
    });
    // Released before finishing, since finishDetached locks it again.
    destinationLock.unlock();
    if (deleteNow) deleteSource(destination);
    if (finishNow) finishDetached(destination);
  }
  if (source) rekey(source, newTarget);
  return 0;
}

// Called when a container changed elsewhere. The cached size goes first; a name without a pair
// needs nothing else and answers true.
bool SyncBackForFuse::targetModified(const std::string& target) {
  dropSize(target);
  EntryPtr pair = db_.entryForTarget(target);
  if (!pair) return true;
  std::unique_lock<std::shared_mutex> content(pair->contentLock);
  return refreshFromContainer(pair);
}

// Refreshes only a clean, filled, attached pair with no writers; anything else answers true and
// keeps its copy. An unchanged stamp also answers true. False means decryption failed and the pair
// was not skipped.
bool SyncBackForFuse::refreshFromContainer(const EntryPtr& pair) {
  std::string target, source;
  std::optional<ContainerStamp> filled;
  if (!db_.withLock([&](FuseSyncBackDatabase::Maps&) {
        target = pair->targetPath;
        source = pair->sourcePath;
        filled = pair->filledFrom;
        // Changes or writers: the copy stays; the next write-back keeps both versions.
        return pair->decrypted && !pair->needsSync && pair->writers == 0 && !pair->detached;
      })) {
    return true;
  }
  const auto current = stampOf(target);
  if (current && filled && *current == *filled) return true;
  // Decrypted beside the copy, never into it: a program reading the copy keeps reading the
  // version it opened to its end, and the size it was given stays true.
  const std::string fresh = cachePath_ + "/.qx-refresh-" + std::to_string(++counter_);
  // A name made unique by counter_; if it exists anyway, O_EXCL fails and no decryption runs.
  const int fd = ::open(fresh.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  bool decrypted = false;
  if (fd >= 0) {
    ::close(fd);
    decrypted = collaborators_.decrypter != nullptr &&
                collaborators_.decrypter->decryptSecuredFile(target, SecuredFileDecrypting::DecryptToPath,
                                                             {{"decryptedFilePath", fresh}}, showAlerts());
  }
  bool replaced = false, skipped = false;
  db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
    // A writer that opened meanwhile writes into the copy it holds: that copy stays.
    if (pair->needsSync || pair->writers != 0 || pair->detached || pair->sourcePath != source ||
        pair->targetPath != target) {
      skipped = true;
      return;
    }
    // The new content takes the copy's name; open handles keep the file they opened. Renamed
    // under the lock, so an open either finds the old file or the new one, never half of each.
    if (decrypted && ::rename(fresh.c_str(), source.c_str()) == 0) {
      replaced = true;
      // The stamp read before decrypting; a container replaced during decryption is caught by the
      // next comparison.
      pair->filledFrom = current;
      pair->corrupted = false;
      return;
    }
    // Decryption failed: a held pair is detached so its handles keep reading the old copy; an
    // unheld one is refilled on its next read.
    if (pair->referenceCount > 0) {
      // Refilling in place would change what open handles read: they keep this pair and its
      // copy (dropped at their last release); the next open starts from the container.
      detachLocked(maps, pair);
      pair->onLastRelease = FuseSyncBackDatabaseEntry::OnLastRelease::Discard;
    } else {
      pair->decrypted = false;
    }
  });
  // The fresh file is removed unless it became the copy.
  if (!replaced && fd >= 0) ::unlink(fresh.c_str());
  Log::write("TARGET MODIFIED -- redecryption success = %d", replaced ? 1 : 0);
  return replaced || skipped;
}

bool SyncBackForFuse::isTargetInUse(const std::string& target) const {
  auto pair = db_.entryForTarget(target);
  // Unsaved changes count as in use even with no handle open.
  return pair && db_.withLock([&](FuseSyncBackDatabase::Maps&) { return pair->referenceCount > 0 || pair->needsSync; });
}

// For each unpinned attached pair: a dirty one is written back under its content lock, idle or
// not; a clean one idle past kIdleLifetime, or any with force, is forgotten with its copy. A
// failed write-back keeps the copy for the next heartbeat, unless force applies, in which case
// recoverCopy secures it first.
void SyncBackForFuse::cleanupSyncbackSources(bool force) {
  if (!usable_) return;
  Log::write("Performing synback entry cleanup...");
  const auto now = Clock::now();
  for (auto& pair : db_.allEntries()) {
    bool idle = false, dirty = false;
    db_.withLock([&](FuseSyncBackDatabase::Maps&) {
      // Example: with the clock moved kIdleLifetime + 1 s past the last release, the pair counts
      // as idle.
      idle = pair->referenceCount == 0 && !pair->detached &&
             (force || now - pair->lastAccess > kIdleLifetime);
      dirty = pair->referenceCount == 0 && !pair->detached && pair->needsSync;
    });
    if (!idle && !dirty) continue;
    std::unique_lock<std::shared_mutex> content(pair->contentLock);
    if (dirty) {
      const int error = writeBackLocked(pair);
      if (error != 0) {
        // Without force the copy stays dirty and registered, so each heartbeat retries and a later
        // success writes it back in place.
        if (!force || !idle) continue;  // kept; the next heartbeat tries again
        std::string source, target;
        db_.withLock([&](FuseSyncBackDatabase::Maps&) {
          source = pair->sourcePath;
          target = pair->targetPath;
        });
        // If even that fails, the pair stays dirty and registered for the next call.
        if (!recoverCopy(source, target)) continue;
        db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
          pair->needsSync = false;
          // recoverCopy already moved or deleted the copy, so the name is not reserved; detached
          // is set by hand because the database's detachLocked does not set it.
          FuseSyncBackDatabase::detachLocked(maps, pair);
          pair->detached = true;
        });
        continue;
      }
    }
    if (!idle) continue;
    bool removed = false;
    db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      // Checked again under the lock, since an open or a write may have come between the first
      // check and now.
      if (pair->referenceCount != 0 || pair->needsSync || pair->detached) return;
      if (!force && now - pair->lastAccess <= kIdleLifetime) return;
      detachLocked(maps, pair);
      removed = true;
    });
    content.unlock();
    if (removed) deleteSource(pair);
  }
  // lastCacheDirectoryCleanup_ starts at construction, so without force the first scan waits a
  // full kDirectoryScanInterval.
  if (!force && Clock::now() - lastCacheDirectoryCleanup_ <= kDirectoryScanInterval) return;
  scanDirectory();
}

void SyncBackForFuse::scanDirectory() {
  // One scan at a time.
  std::lock_guard<std::mutex> scanLock(scanMutex_);
  Log::write("Performing synback directory scan...");
  // Files are stamped by the real clock; anything made after this moment is left alone.
  const auto started = std::chrono::system_clock::now();
  std::error_code ec;
  std::vector<std::string> candidates;
  for (auto it = fs::recursive_directory_iterator(cachePath_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The error_code overloads keep an entry that vanishes mid-scan from throwing; folders and
    // symlinks are skipped.
    if (it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string lower = it->path().filename().string();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // ".DS_Store" is spared in any letter case.
    if (lower == ".ds_store") continue;
    candidates.push_back(it->path().string());
  }
  for (const auto& path : candidates) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified >= started) continue;
    // Claim the name while deleting, so a pair made meanwhile takes another one.
    const bool claimed = db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      // True means a pair or a reservation holds the name, so the file stays.
      if (!FuseSyncBackDatabase::sourceFreeLocked(maps, path)) return true;
      maps.reservedSources.insert(path);
      return false;
    });
    if (claimed) continue;
    // Leftover refresh and retired files are expected and removed without a log line.
    if (path.find("/.qx-refresh-") == std::string::npos && path.find("/.qx-retired-") == std::string::npos) {
      Log::write("No target for (REMOVING): %s", path.c_str());
    }
    ::unlink(path.c_str());
    db_.withLock([&](FuseSyncBackDatabase::Maps& maps) {
      if (auto it = maps.reservedSources.find(path); it != maps.reservedSources.end()) maps.reservedSources.erase(it);
    });
  }
  lastCacheDirectoryCleanup_ = Clock::now();
}

// Deletes regular files in the container's folder whose names isWriterTemporaryOf matches for this
// container; the error_code overloads end the loop quietly on a missing folder.
void SyncBackForFuse::removeWriterTemporaries(const std::string& target) {
  const std::string name = nameOf(target);
  std::error_code ec;
  for (auto it = fs::directory_iterator(parentOf(target), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (isWriterTemporaryOf(it->path().filename().string(), name) && it->is_regular_file(ec)) {
      ::unlink(it->path().c_str());
    }
  }
}

// Runs once at construction. Leftover refresh and retired files go; every other copy is deleted
// when it still matches its container and is secured through recoverCopy otherwise.
void SyncBackForFuse::recoverLeftovers() {
  std::error_code ec;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(cachePath_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path().string());
  }
  for (const auto& copy : files) {
    const std::string name = nameOf(copy);
    if (name.rfind(".qx-refresh-", 0) == 0 || name.rfind(".qx-retired-", 0) == 0) {
      ::unlink(copy.c_str());
      continue;
    }
    // The copy tree mirrors the containers' absolute paths.
    std::string relative = copy.substr(cachePath_.size());
    const bool mirrored = relative.rfind("/.qx-", 0) != 0;
    const std::string target = mirrored ? relative + kContainerExtension : std::string();
    bool unchanged = isUnfilled(copy);
    // Runs for every mirrored copy, changed or not.
    if (mirrored) removeWriterTemporaries(target);
    if (mirrored && !unchanged) {
      struct stat plain {};
      struct stat container {};
      if (::stat(copy.c_str(), &plain) == 0 && ::stat(target.c_str(), &container) == 0) {
        if (plain.st_size == 0 && container.st_size > 0) {
          unchanged = true;  // opened but never filled
        } else {
          QuelvixFileParser parser;
          if (parser.initFromQuelvixFile(target)) {
            auto meta = parser.getMetadataFields();
            parser.closeFile();
            const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
            if (meta && fd >= 0) {
              // The copy's content hash is combined with the user name as shown below and compared
              // with the header's clear_file_identifier; equal means the copy holds what the
              // container already holds.
              auto hash = QuelvixFileWriterV2::extractFileHash(fd, static_cast<std::uint64_t>(plain.st_size));
              auto id = meta->find("clear_file_identifier");
              auto user = meta->find("quelvix_user");
              if (hash && id != meta->end() && id->is_string() && user != meta->end() && user->is_string()) {
                auto stored = Base64::decodeUrl(id->get<std::string>());
                auto expected = Digest::xorBytes(Digest::sha256(*hash),
                                                 Digest::sha256(asBytes(user->get<std::string>())));
                // Any missing piece (no hash, absent or non-string fields, an undecodable
                // identifier) leaves unchanged false, so the copy is recovered instead of deleted.
                unchanged = stored && expected && *stored == *expected;
              }
            }
            if (fd >= 0) ::close(fd);
          }
        }
      }
    }
    if (unchanged) {
      ::unlink(copy.c_str());
    } else {
      // A copy with no known target aims at a name in the recovery folder, e.g.
      // "<recovery>/n.txt.quelvix"; recoverCopy encrypts it there if that folder exists, and
      // otherwise moves the plain copy into it.
      recoverCopy(copy, mirrored ? target : collaborators_.recoveryPath + "/" + name + kContainerExtension);
    }
  }
}

}  // namespace qx
