/*
 * Moves files and folders from outside into the mounted secure view, one batch at a time on a
 * single-width queue. Each item is checked against the secure and managed locations, both as given
 * and with links resolved. It is then planned by one lstat walk, copied under a random temporary
 * name through a descriptor of the view folder, and verified by reading the new container's stored
 * size. Only after a no-replace rename into place is its source removed. Ports carries every
 * outside dependency as an optional callback; standardPorts wires them to the running environment.
 * The first failure stops the batch, removes the partial copy and is shown as one alert, and
 * conflict handling is suspended for the whole batch.
 */
#include "app/shell/services/move_to_quelvix_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>

#include "app/fs/file_provider.h"
#include "app/fs/quelvix_fs.h"
#include "app/shell/environment_helper.h"
#include "app/syncback/file_conflict_handler.h"
#include "common/format/quelvix_file_parser.h"
#include "common/server/qx_access_manager.h"
#include "common/util/digest.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Ports = MoveToQuelvixService::Ports;
using Progress = MoveToQuelvixService::Progress;
using Locations = MoveToQuelvixService::Locations;
using Failure = std::optional<std::string>;

// The standard isView port compares statfs f_type with this value to tell the mounted view from
// the plain folder beneath it.
constexpr long kFuseSuperMagic = 0x65735546;
// Each file copy reads through a 1 MiB buffer.
constexpr std::size_t kCopyBufferSize = 1u << 20;
// Progress callbacks come at most once per 250 ms unless forced.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Closed on every way out; close() reports what close(2) said, since the view writes back there.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd >= 0; }
  // Marks the descriptor closed before calling close, so the destructor never closes it a second
  // time; returns 0 when it was already closed.
  int close() {
    const int value = fd;
    fd = -1;
    return value < 0 ? 0 : ::close(value);
  }
  int fd;
};

// One item of the source tree as it was when the move was planned.
struct Entry {
  std::string rel;  // "" for the item itself
  bool folder = false;
  // Size and modification time are what sameVersion later compares against to notice that a file
  // changed.
  std::uint64_t size = 0;
  mode_t mode = 0;
  timespec atime{};
  timespec mtime{};
};

// Parents come before their children.
struct Plan {
  std::vector<Entry> entries;
  // Sum of the regular file sizes, used as the byte total for progress.
  std::uint64_t bytes = 0;
};

std::string withErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Example: "/a/./b/" becomes "/a/b"; "/" stays "/" because a single character is never trimmed.
std::string normalized(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A prefix test by whole components: "/a/bc" is not within "/a/b", but "/a/b/c" is; an empty base
// contains nothing and "/" contains everything.
bool isWithin(const std::string& path, const std::string& base) {
  if (base.empty()) return false;
  if (path == base || base == "/") return true;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// weakly_canonical resolves links in the existing leading part of the path; on error the input
// comes back unchanged, so the check repeats on the plain path.
std::string canonical(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : normalized(resolved.string());
}

bool hasContainerExtension(const std::string& name) {
  return EnvironmentHelper::isFileEncrypted(name);
}

std::string join(const std::string& base, const std::string& rel) { return rel.empty() ? base : base + "/" + rel; }

// Refuses in both directions: a source that contains the secure folder or already lies inside it,
// and any nesting either way with the storage root, sync-back folder or local cache.
Failure refuseLocation(const std::string& shown, const std::string& source, const Locations& at) {
  if (isWithin(at.secureFolder, source)) return shown + " contains the secure folder and cannot be moved into it.";
  if (isWithin(source, at.secureFolder)) return shown + " is already in the secure folder.";
  for (const auto* own : {&at.storageRoot, &at.syncBackFolder, &at.localFileCache}) {
    if (isWithin(source, *own) || isWithin(*own, source)) {
      return shown + " holds files that Quelvix manages and cannot be moved into the secure folder.";
    }
  }
  return std::nullopt;
}

// Names the view stores unencrypted or under another name, or hides.
bool nameKeptByView(const std::string& name, bool atTop) {
  // Every check sees the name as a view-rooted path; a name that the renaming function would
  // change is refused as well.
  const std::string view = "/" + name;
  return QuelvixFS::isDropboxConfigFile(view) || QuelvixFS::isNonEncryptedSystemFile(view) ||
         QuelvixFS::isVirtualFile(view) || name == ".DS_Store" || name == ".~DS_Store.quelvix" ||
         QuelvixFS::fixFileNamesForDropbox(view) != view || (atTop && QuelvixFS::isIgnoredVolumeFile(view));
}

Failure refuseItem(const std::string& path, const std::string& name, const struct stat& st, bool atTop) {
  // The caller used lstat, so links are seen here and refused rather than followed.
  if (S_ISLNK(st.st_mode)) return "Quelvix does not move symbolic links into the secure folder: " + path;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return "Quelvix can only move files and folders, not special files such as pipes, sockets or devices: " + path;
  }
  // A container's bytes would be encrypted once more under its temporary name.
  if (S_ISREG(st.st_mode) && hasContainerExtension(name)) {
    return "This file is already encrypted; decrypt it before moving it into the secure folder: " + path;
  }
  if (nameKeptByView(name, atTop)) return "The secure folder cannot store an item with this name: " + path;
  return std::nullopt;
}

Entry entryFor(const std::string& rel, const struct stat& st) {
  return {rel, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mode, st.st_atim, st.st_mtim};
}

Failure planTree(const std::string& source, Plan* plan) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return withErrno(source + " cannot be read");
  // Only the top item is checked with atTop set, so names that are ignored only at the volume top
  // are refused there alone.
  if (auto refusal = refuseItem(source, fs::path(source).filename().string(), st, true)) return refusal;
  plan->entries.push_back(entryFor("", st));
  if (!S_ISDIR(st.st_mode)) {
    plan->bytes = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
  }
  // Depth-first, with a stack of relative folders; a folder is pushed only after its own entry is
  // added, which keeps parents ahead of their children.
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = folders.back();
    folders.pop_back();
    const std::string folder = join(source, rel);
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns an unreadable folder into a refusal instead of an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return folder + " cannot be read: " + ec.message();
    // Sorting makes the plan order independent of the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    std::set<std::string> stored;  // names in storage: files gain the container extension
    for (const auto& name : names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string child = source + "/" + childRel;
      if (::lstat(child.c_str(), &st) != 0) return withErrno(child + " cannot be read");
      if (auto refusal = refuseItem(child, name, st, false)) return refusal;
      // Example: a file "a" and a folder "a.quelvix" would both be stored as "a.quelvix", so the
      // second one seen is refused.
      if (!stored.insert(S_ISDIR(st.st_mode) ? name : name + ".quelvix").second) {
        return "Two items in " + folder + " would be stored under the same name: " + name;
      }
      plan->entries.push_back(entryFor(childRel, st));
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(childRel);
      } else {
        plan->bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return std::nullopt;
}

// A file counts as unchanged only while it is still regular and has the planned size and the same
// nanosecond mtime.
bool sameVersion(const struct stat& st, const Entry& entry) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.size &&
         st.st_mtim.tv_sec == entry.mtime.tv_sec && st.st_mtim.tv_nsec == entry.mtime.tv_nsec;
}

// Loops over short writes and retries on EINTR; a zero-length write is reported as ENOSPC so that
// withErrno has something to say.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes our own temporary copy below `folderFd`, whatever modes it was given.
bool removeTreeAt(int folderFd, const std::string& name) {
  struct stat st {};
  // A name that is already gone counts as removed.
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    // The view lists its files to this process by their stored names, and unlinking a stored
    // name there does nothing: a file goes by its plain name.
    static constexpr std::size_t kSuffixLength = sizeof(".quelvix") - 1;
    if (hasContainerExtension(name) && name.size() > kSuffixLength &&
        ::unlinkat(folderFd, name.substr(0, name.size() - kSuffixLength).c_str(), 0) == 0) {
      return true;
    }
    // Falls back to the name as listed; ENOENT still counts as success.
    return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  ::fchmodat(folderFd, name.c_str(), 0700, 0);
  const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  bool ok = true;
  // Every child is tried even after a failure, because the recursive call comes before && and is
  // never short-circuited.
  for (const auto& child : children) ok = removeTreeAt(::dirfd(dir), child) && ok;
  ::closedir(dir);
  // The folder goes last and reports success only if all of its children went too.
  return (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// One item's copy into the view and its bookkeeping.
struct Move {
  const Ports& ports;
  const OperationHandle& self;
  const Locations& at;
  int viewFd;
  std::string temporary;
  Progress progress;
  bool created = false;  // the temporary item is ours to remove
  std::chrono::steady_clock::time_point lastReport{};

  // Throttled to kProgressInterval unless forced; the forced calls mark the start and the end of
  // an item.
  void report(bool force) {
    if (!ports.progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport < kProgressInterval) return;
    lastReport = now;
    ports.progress(progress);
  }

  Failure copyFile(const std::string& from, const Entry& entry, const std::string& to) {
    const std::string changed = from + " changed while it was being moved.";
    // O_NOFOLLOW makes the open fail if the source was replaced by a link after planning.
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return withErrno(from + " cannot be read");
    struct stat st {};
    // The open file is compared with the plan before anything is created in the view.
    if (::fstat(in.fd, &st) != 0 || !sameVersion(st, entry)) return changed;
    const std::string writeError = "Could not write " + from + " into the secure folder";
    // O_EXCL makes an existing name an error instead of overwriting it; the file stays 0600 until
    // the planned mode is applied after the content.
    Fd out(::openat(viewFd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return withErrno(writeError);
    // Set as soon as something exists in the view, so any failure from here on leads to removal of
    // the temporary item.
    created = true;
    std::vector<char> buffer(kCopyBufferSize);
    std::uint64_t copied = 0;
    for (;;) {
      if (self.isCancelled()) return std::string("The move was cancelled.");
      const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return withErrno(from + " cannot be read");
      if (n == 0) break;
      if (!writeAll(out.fd, buffer.data(), static_cast<std::size_t>(n))) return withErrno(writeError);
      copied += static_cast<std::uint64_t>(n);
      progress.bytesDone += static_cast<std::uint64_t>(n);
      report(false);
    }
    // A copy longer or shorter than planned means the file changed while it was being read.
    if (copied != entry.size) return changed;
    // Only permission bits carry over; the mask drops setuid, setgid and sticky.
    if (::fchmod(out.fd, entry.mode & 0777) != 0) return withErrno(writeError);
    const timespec times[2] = {entry.atime, entry.mtime};
    ::futimens(out.fd, times);  // times are a courtesy; the content is what must arrive
    // On the view, fsync is where the container is written; close reports a late failure.
    if (::fsync(out.fd) != 0) return withErrno(writeError);
    if (out.close() != 0) return withErrno(writeError);
    // Checked again after the copy, so a write to the source during copying is caught even when
    // the size still matches.
    if (::fstat(in.fd, &st) != 0 || !sameVersion(st, entry)) return changed;
    return verify(from, entry, to);
  }

  Failure verify(const std::string& from, const Entry& entry, const std::string& to) {
    const std::string unverified = "The encrypted copy of " + from + " could not be verified.";
    // Maps the new view item to its stored container; with no port or no mapping, the copy counts
    // as unverified.
    const auto container = ports.containerPathFor ? ports.containerPathFor(at.secureFolder + "/" + to) : std::nullopt;
    std::uint64_t plainSize = 0;
    if (!container || !ports.containerParses || !ports.containerParses(*container, &plainSize)) return unverified;
    // Example: a 1000-byte source passes only if the container's metadata reports 1000.
    if (plainSize != entry.size) return unverified;
    return std::nullopt;
  }

  // Entries go in plan order, so each folder exists before its children are created; every path is
  // relative to viewFd.
  Failure copyTree(const std::string& source, const Plan& plan) {
    for (const auto& entry : plan.entries) {
      if (self.isCancelled()) return std::string("The move was cancelled.");
      const std::string to = join(temporary, entry.rel);
      if (entry.folder) {
        if (::mkdirat(viewFd, to.c_str(), 0700) != 0) {
          return withErrno("Could not create " + join(source, entry.rel) + " in the secure folder");
        }
        created = true;
      } else if (auto failure = copyFile(join(source, entry.rel), entry, to)) {
        return failure;
      }
      ++progress.itemsDone;
      report(false);
    }
    // Folder modes last, deepest first: a read-only folder must not stop its own filling.
    for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
      if (!it->folder) continue;
      const std::string to = join(temporary, it->rel);
      if (::fchmodat(viewFd, to.c_str(), it->mode & 0777, 0) != 0) {
        return withErrno("Could not set the permissions of " + join(source, it->rel));
      }
      const timespec times[2] = {it->atime, it->mtime};
      ::utimensat(viewFd, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return std::nullopt;
  }
};

// Deletes exactly what was planned and copied, deepest first; anything that changed or appeared
// since stays. The first problem, if any.
Failure removeSource(const std::string& source, const Plan& plan) {
  Failure problem;
  // Reverse plan order meets children before their folder, so rmdir only ever sees folders emptied
  // here; a folder that gained new content fails rmdir and stays.
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
    const std::string path = join(source, it->rel);
    if (it->folder) {
      if (::rmdir(path.c_str()) != 0 && !problem) problem = withErrno(path);
      continue;
    }
    struct stat st {};
    // A file that changed since planning is kept, and only the first problem is reported.
    if (::lstat(path.c_str(), &st) != 0 || !sameVersion(st, *it)) {
      if (!problem) problem = path + " changed during the move and was kept.";
      continue;
    }
    if (::unlink(path.c_str()) != 0 && !problem) problem = withErrno(path);
  }
  return problem;
}

nlohmann::json alertWith(const std::string& title, const std::string& message) {
  return {{"title", title}, {"message", message}, {"buttons", {"OK"}}};
}

Failure moveItem(const Ports& ports, const std::string& requested, const Locations& given,
                 const OperationHandle& self) {
  // A relative path is refused because it would resolve against the process's working folder.
  if (requested.empty() || requested.front() != '/') {
    return "Quelvix can only move items given by their full path: " + requested;
  }
  if (given.secureFolder.empty()) return std::string("The secure folder is not available right now.");
  // Normalizes each location once, so the prefix checks in refuseLocation compare paths written
  // the same way.
  const auto tidy = [](const std::string& path) { return path.empty() ? path : normalized(path); };
  const Locations at{tidy(given.secureFolder), tidy(given.storageRoot), tidy(given.syncBackFolder),
                     tidy(given.localFileCache)};
  const std::string source = normalized(requested);
  if (auto refusal = refuseLocation(requested, source, at)) return refusal;
  // The same questions once more with links resolved (a HOME reached through a link, say).
  const fs::path sourcePath(source);
  const Locations resolved{canonical(at.secureFolder), canonical(at.storageRoot), canonical(at.syncBackFolder),
                           canonical(at.localFileCache)};
  // Only the source's parent is resolved and the last component stays as given, so a link being
  // moved is judged by where it sits and then refused as a link in planTree.
  if (auto refusal = refuseLocation(
          requested, normalized((fs::path(canonical(sourcePath.parent_path().string())) / sourcePath.filename()).string()),
          resolved)) {
    return refusal;
  }

  Plan plan;
  if (auto refusal = planTree(source, &plan)) return refusal;

  // Everything below goes through this descriptor: should the view go away meanwhile, nothing
  // can land in the plain folder underneath it.
  Fd view(::open(at.secureFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!view.ok()) return withErrno("The secure folder " + at.secureFolder + " cannot be opened");
  // The open also succeeds on the plain folder, so isView is what tells whether the view is
  // mounted there.
  if (!ports.isView || !ports.isView(view.fd)) {
    return std::string("The secure folder is not mounted. Please make sure Quelvix is running and unlocked.");
  }
  const std::string name = sourcePath.filename().string();
  const std::string destination = at.secureFolder + "/" + name;
  struct stat st {};
  // An early check that gives a clearer message; the final rename still refuses to replace a name
  // that appears later.
  if (::fstatat(view.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return "An item with the same name already exists in this location: " + destination;
  }
  // Any failure other than the name being absent stops the move.
  if (errno != ENOENT) return withErrno("Could not look at " + destination);

  std::string random;
  // Eight random bytes become 16 lowercase hex characters after kTemporaryPrefix.
  for (const auto byte : Digest::randomBytes(8)) {
    static constexpr char kHex[] = "0123456789abcdef";
    random += kHex[byte >> 4];
    random += kHex[byte & 15];
  }
  // An empty name means no random bytes came back.
  if (random.empty()) return std::string("Could not choose a temporary name in the secure folder.");
  // created starts false, so a failure before the first item exists removes nothing.
  Move move{ports, self, at, view.fd, MoveToQuelvixService::kTemporaryPrefix + random, {}, false, {}};
  // The item count and byte total for progress come from the plan.
  move.progress = {requested, 0, plan.entries.size(), 0, plan.bytes, false};
  move.report(true);

  Failure failure;
  // Exceptions from copying, such as a failed buffer allocation, become a failure so that the
  // cleanup below still runs.
  try {
    failure = move.copyTree(source, plan);
  } catch (const std::exception& e) {
    failure = std::string("The move failed: ") + e.what();
  }
  if (!failure &&
      ::syscall(SYS_renameat2, view.fd, move.temporary.c_str(), view.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    failure = errno == EEXIST ? "An item with the same name already exists in this location: " + destination
                              : withErrno("Could not name the moved item " + destination);
  }
  move.progress.finished = true;
  if (failure) {
    // A failed removal is only logged; the caller sees the original failure.
    if (move.created && !removeTreeAt(view.fd, move.temporary)) {
      Log::write(Log::Level::Error, "Could not remove the partial copy %s/%s", at.secureFolder.c_str(),
                 move.temporary.c_str());
    }
    move.report(true);
    return failure;
  }
  move.report(true);
  Log::write("Moved %s to %s", requested.c_str(), destination.c_str());

  // The source is touched only after the renamed copy is in place; an incomplete removal is
  // reported, but the move still counts as done.
  if (auto problem = removeSource(source, plan)) {
    Log::write(Log::Level::Warning, "Moved %s, but the original was not removed completely: %s", requested.c_str(),
               problem->c_str());
    if (ports.alert) {
      ports.alert(alertWith("Original Not Removed", requested + " was moved into the secure folder, but the original "
                                                                "could not be removed completely.\n\n" + *problem));
    }
  }
  return std::nullopt;
}

}  // namespace

MoveToQuelvixService::MoveToQuelvixService(Ports ports)
    : ports_(std::move(ports)), queue_("qx-move-to-quelvix", 1) {}

// Cancelling first keeps queued batches from starting; the wait then covers the running batch,
// which captures this.
MoveToQuelvixService::~MoveToQuelvixService() {
  queue_.cancelAllOperations();
  queue_.waitUntilAllOperationsAreFinished();
}

void MoveToQuelvixService::moveToQuelvixServiceForPaths(const std::vector<std::string>& paths) {
  // The lock is checked only when a batch is submitted; runBatch does not check it again.
  if (ports_.isLockedForFileAccess && ports_.isLockedForFileAccess()) {
    Log::write("Move to Quelvix ignored while locked");
    return;
  }
  if (paths.empty()) return;
  // The paths are captured by value, since the caller's vector may be gone by the time the
  // operation runs.
  queue_.addOperation([this, paths](const OperationHandle& self) { runBatch(paths, self); });
}

void MoveToQuelvixService::waitUntilIdle() { queue_.waitUntilAllOperationsAreFinished(); }

void MoveToQuelvixService::runBatch(const std::vector<std::string>& paths, const OperationHandle& self) {
  // The copies appear in storage piece by piece; none of them is a conflict to resolve.
  if (ports_.suspendConflictedCopyQueue) ports_.suspendConflictedCopyQueue();
  try {
    // Locations are read once per batch, so every item is judged against the same folders.
    const Locations at = ports_.locations ? ports_.locations() : Locations{};
    for (const auto& path : paths) {
      if (self.isCancelled()) break;
      const Failure failure = moveItem(ports_, path, at, self);
      if (!failure) continue;
      Log::write(Log::Level::Error, "Failed moving to Quelvix with error: %s", failure->c_str());
      if (ports_.alert) ports_.alert(alertWith(kAlertTitle, *failure));
      // The first failure ends the batch, and the remaining paths are left where they are.
      break;
    }
  } catch (const std::exception& e) {
    Log::write(Log::Level::Error, "Failed moving to Quelvix with error: %s", e.what());
  } catch (...) {
    Log::write(Log::Level::Error, "Failed moving to Quelvix with error: %s", "unknown");
  }
  if (ports_.resumeConflictedCopyQueue) ports_.resumeConflictedCopyQueue();
}

bool MoveToQuelvixService::readContainerPlainSize(const std::string& containerPath, std::uint64_t* plainSize) {
  struct stat st {};
  if (::stat(containerPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // An empty container file counts as empty content without parsing.
  if (st.st_size == 0) {
    *plainSize = 0;
    return true;
  }
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(containerPath)) return false;
  const auto meta = parser.getMetadataFields();
  parser.closeFile();
  if (!meta || !meta->is_object()) return false;
  const auto it = meta->find("file_size");
  if (it == meta->end()) return false;
  // The writer stores the size as decimal text; a number is read too.
  if (it->is_number_unsigned()) {
    *plainSize = it->get<std::uint64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // At most 20 decimal digits, the length of the largest 64-bit value; strtoull then reports
  // ERANGE for anything above it, for example "99999999999999999999".
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), digit)) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *plainSize = value;
  return true;
}

MoveToQuelvixService::Ports MoveToQuelvixService::standardPorts(std::function<void(const nlohmann::json&)> alert,
                                                               std::function<void(const Progress&)> progress) {
  Ports ports;
  // Each port reaches the shared default instance only when it is called, not when the ports are
  // built.
  ports.isLockedForFileAccess = [] { return QXAccessManager::defaultManager().lockStatus(); };
  ports.suspendConflictedCopyQueue = [] { FileConflictHandler::defaultManager().suspendConflictedCopyQueue(); };
  ports.resumeConflictedCopyQueue = [] { FileConflictHandler::defaultManager().resumeConflictedCopyQueue(); };
  ports.locations = [] {
    auto& env = EnvironmentHelper::defaultHelper();
    return Locations{env.getSecureFolderPath().value_or(std::string()),
                     env.getPathForApplicationSupportDirectory().path.value_or(std::string()),
                     env.getPathForSyncBackFolder(), env.getPathForLocalFileCache()};
  };
  ports.isView = [](int folderFd) {
    struct statfs st {};
    return ::fstatfs(folderFd, &st) == 0 && st.f_type == kFuseSuperMagic;
  };
  ports.containerPathFor = [](const std::string& viewPath) -> std::optional<std::string> {
    auto& env = EnvironmentHelper::defaultHelper();
    const auto secure = env.getSecureFolderPath();
    const auto root = env.getPathForApplicationSupportDirectory();
    if (!secure || !root.path) return std::nullopt;
    const auto stored = Paths::joinUnder(*root.path, FileProvider::getRelativePath(viewPath, *secure));
    // With no path joined under the storage root, there is no container to check.
    if (!stored) return std::nullopt;
    const std::string container = *stored + ".quelvix";
    // Only a path that the environment maps back onto the same view item counts.
    if (env.getDropboxPathForEncryptedFile(container) != viewPath + ".quelvix") return std::nullopt;
    return container;
  };
  ports.containerParses = &MoveToQuelvixService::readContainerPlainSize;
  ports.alert = std::move(alert);
  ports.progress = std::move(progress);
  return ports;
}

}  // namespace qx
