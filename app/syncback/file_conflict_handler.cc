#include "app/syncback/file_conflict_handler.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <vector>

#include "common/format/quelvix_file_parser.h"
#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/timer_handle.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/log.h"
#include "common/util/paths.h"
#include "common/util/thread_safe_mutable_set.h"

#ifndef RENAME_NOREPLACE
// Passed straight to the renameat2 syscall; defined here only for headers that lack it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace qx {

namespace {

// Compared without regard to letter case through isContainerExtension.
constexpr const char* kContainerExtension = "quelvix";

// Pattern pieces of the conflict markers.
const std::string kAnyMarker =
    "[ ][(][^.]*[ ][0-9]{4}[-][0-9]{2}[-][0-9]{2}( [(][0-9]+[)]){0,1}[)]";
// Opening of the marker chooseNonConflictingDestination writes; it is combined with either a date
// and counter or a counter alone.
const std::string kOwnMarkerOpening = "[ ][(](conflicted copy )";
// A date in digits, a required space, any number of digits, then ")", so both "<date> )" and
// "<date> 2)" fit.
const std::string kDateAndCounter = "[0-9]{4}[-][0-9]{2}[-][0-9]{2}[ ][0-9]{0,}[)]";
const std::string kCounterOnly = "[0-9]{0,}[)]";
// The plain file's own extension: a dot and a run without dots, set before the container
// extension.
const std::string kRealExtension = "[.][^.]+";
// Anchored at the end, so a marker counts only just before the extension or extensions.
const std::string kContainerAtEnd = std::string("[.]") + kContainerExtension + "$";

// The text is kept so it can be returned and looked up again by value; takesRealExtension marks a
// pattern that also matches the real extension, which must then be put back.
struct ConflictPattern {
  std::string text;
  std::regex regex;
  bool takesRealExtension;
};

// Built once on first use. Order matters because isConflictedCopy returns the first match. For
// "notes (conflicted copy <date>).txt.quelvix" the first pattern fails on ".txt" and the second
// matches; the own-marker patterns catch names like "(conflicted copy <date> 2)", which kAnyMarker
// cannot match.
const std::vector<ConflictPattern>& regexList() {
  static const std::vector<ConflictPattern> list = [] {
    // Case-insensitive, so markers and ".QUELVIX" in any letter case match.
    const auto flags = std::regex::ECMAScript | std::regex::icase;
    const std::string texts[] = {
        kAnyMarker + kContainerAtEnd,
        kAnyMarker + kRealExtension + kContainerAtEnd,
        kOwnMarkerOpening + kDateAndCounter + kRealExtension + kContainerAtEnd,
        kOwnMarkerOpening + kCounterOnly + kRealExtension + kContainerAtEnd,
    };
    std::vector<ConflictPattern> out;
    for (const auto& text : texts) {
      // True when the text ends with the real-extension piece followed by the container end; that
      // holds for the last three texts and not for the first.
      const bool real = text.size() >= kRealExtension.size() + kContainerAtEnd.size() &&
                        text.compare(text.size() - kRealExtension.size() - kContainerAtEnd.size(),
                                     std::string::npos, kRealExtension + kContainerAtEnd) == 0;
      out.push_back({text, std::regex(text, flags), real});
    }
    return out;
  }();
  return list;
}

// Changes only ASCII letters, so the result does not depend on the locale.
std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Folder part including its trailing "/" (empty for a bare name) and the last component.
void splitPath(const std::string& path, std::string* dir, std::string* name) {
  // "a/b/c" gives "a/b/" and "c"; "/x" gives "/" and "x".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = path;
  } else {
    *dir = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

std::string lastComponent(const std::string& path) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  return name;
}

// The extension of a name without its dot. A leading dot does not start an extension
// (".bashrc" has none) and neither does a trailing one ("a.").
std::string extensionOf(const std::string& name) {
  // "a.txt.quelvix" gives "quelvix"; ".bashrc" and "a." give nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

// Only the last extension goes: "a.txt.quelvix" becomes "a.txt".
std::string withoutExtension(const std::string& name) {
  const std::string ext = extensionOf(name);
  return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

bool isContainerExtension(const std::string& ext) { return toLowerAscii(ext) == kContainerExtension; }

// A path with a trailing container extension (any letter case) removed; nullopt without one.
std::optional<std::string> withoutContainerExtension(const std::string& path) {
  const std::string name = lastComponent(path);
  if (!isContainerExtension(extensionOf(name))) return std::nullopt;
  return path.substr(0, path.size() - std::strlen(kContainerExtension) - 1);
}

// lstat does not follow links, so a symlink counts as existing even when its target is missing.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // A symlink is never a regular file here, even when it points at one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Today's local date in year-month-day form; a fixed fallback is returned if the conversion or
// formatting fails.
std::string todayText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(Clock::now());
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "1970-01-01";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d", &local) == 0) return "1970-01-01";
  return text;
}

// Moves `from` onto `to` unless something exists there; 0 or the errno. Filesystems without
// RENAME_NOREPLACE (EINVAL) get link + unlink, which refuses an existing name just the same.
int moveNoReplace(const std::string& from, const std::string& to) {
  // The raw renameat2 syscall with RENAME_NOREPLACE fails with EEXIST instead of overwriting an
  // existing target.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  // Only EINVAL, the flag not being supported, leads to the fallback, and only for regular files
  // because the fallback uses a hard link.
  if (error != EINVAL || !isRegularFile(from)) return error;
  // link itself fails with EEXIST on an existing name. EPERM, from a file system that refuses hard
  // links, is reported as EINVAL.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EPERM ? EINVAL : errno;
  // If the source cannot be unlinked, the new link is removed again so the file is not left under
  // two names; the unlink error is returned.
  if (::unlink(from.c_str()) != 0) {
    const int unlinkError = errno;
    ::unlink(to.c_str());
    return unlinkError;
  }
  return 0;
}

// Loops over short writes and retries on EINTR. A write of zero bytes is reported as EIO, so the
// loop cannot spin forever.
bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// Unmasks a header's clear-file identifier with the hash of its own user; nullopt when absent.
std::optional<Bytes> unmaskedClearFileIdentifier(const nlohmann::json& meta) {
  const auto id = meta.find("clear_file_identifier");
  const auto user = meta.find("quelvix_user");
  if (id == meta.end() || !id->is_string()) return std::nullopt;
  const auto decoded = Base64::decodeUrl(id->get_ref<const std::string&>());
  if (!decoded || user == meta.end() || !user->is_string()) return Bytes{};
  const Bytes userHash = Digest::sha256(asBytes(user->get_ref<const std::string&>()));
  const auto mixed = Digest::xorBytes(*decoded, userHash);
  return mixed ? *mixed : Bytes{};
}

// Checks only that the key is present; its type is checked by unmaskedClearFileIdentifier.
bool hasClearFileIdentifier(const std::optional<nlohmann::json>& meta) {
  return meta && meta->is_object() && meta->contains("clear_file_identifier");
}

// Runs a callback when the scope ends, on every way out.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// Shared with the timers and tasks on the main loop, so that one still pending after the
// handler went away finds its state alive. The queues are declared last: they are destroyed
// first and wait for a running operation while the rest still exists.
struct FileConflictHandler::Core {
  // Guards storageRoot, securePath and collaborators; readers take a copy through config().
  mutable std::mutex configLock;
  std::string storageRoot;
  std::string securePath;
  Collaborators collaborators;
  RunLoop mainLoop;

  // A path stays in these sets from its report until its background run ends, so a second report
  // in that time is ignored.
  ThreadSafeMutableSet<std::string> conflictedCopiesInQueue;
  ThreadSafeMutableSet<std::string> waitingForEncryption;

  mutable std::mutex suspendLock;
  // Counts nested suspensions; the queue is suspended while the count is above zero.
  long conflictedCopyQueueSuspendCount = 0;

  std::mutex timersLock;
  // Handles of scheduled timers, kept so the destructor can invalidate the ones that have not
  // fired.
  std::vector<TimerHandle> timers;

  // Width 1: one operation at a time in each queue.
  OperationQueue conflictedCopyQueue{"ConflictedCopyQueue", 1};
  OperationQueue encryptionQueue{"EncryptionQueue", 1};

  // Invalidates every timer still pending, so none fires into a Core that is being destroyed.
  ~Core() {
    std::lock_guard<std::mutex> lock(timersLock);
    for (auto& timer : timers) timer.invalidate();
  }

  struct Config {
    std::string storageRoot;
    std::string securePath;
    Collaborators collaborators;
  };
  // A copy taken under the lock, so a background run uses one consistent set of settings even if
  // setRoots or setCollaborators runs meanwhile.
  Config config() const {
    std::lock_guard<std::mutex> lock(configLock);
    return {storageRoot, securePath, collaborators};
  }

  // Handles that are no longer valid are dropped on each call, so the vector holds only pending
  // timers. The delay is converted from double seconds to the clock's duration.
  void schedule(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(timersLock);
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [](const TimerHandle& t) { return !t.isValid(); }),
                 timers.end());
    timers.push_back(mainLoop.addTimer(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(kHandlingDelaySeconds)),
        false, std::move(task)));
  }

  void checkConflictedCopyInBackground(const std::string& path);
  void encryptFileInBackground(const std::string& path);
};

FileConflictHandler& FileConflictHandler::defaultManager() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static FileConflictHandler* handler = new FileConflictHandler();  // lives until the process ends
  return *handler;
}

FileConflictHandler::FileConflictHandler() : FileConflictHandler(Collaborators{}) {}

FileConflictHandler::FileConflictHandler(Collaborators collaborators) : core_(std::make_shared<Core>()) {
  // Uses the loop passed in when there is one, otherwise RunLoop::main().
  core_->mainLoop = collaborators.mainLoop ? *collaborators.mainLoop : RunLoop::main();
  core_->collaborators = std::move(collaborators);
}

FileConflictHandler::~FileConflictHandler() = default;

// Affects only background runs that read the configuration afterwards; a run already in progress
// keeps its copy.
void FileConflictHandler::setRoots(const std::string& storageRoot, const std::string& securePath) {
  std::lock_guard<std::mutex> lock(core_->configLock);
  core_->storageRoot = storageRoot;
  core_->securePath = securePath;
}

void FileConflictHandler::setCollaborators(Collaborators collaborators) {
  std::lock_guard<std::mutex> lock(core_->configLock);
  // The loop is fixed at construction: timers already scheduled live on it.
  collaborators.mainLoop = core_->mainLoop;
  core_->collaborators = std::move(collaborators);
}

// ---------------------------------------------------------------------------------------------
// Names

const std::vector<std::string>& FileConflictHandler::conflictPatterns() {
  // The texts in the same order as regexList.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& pattern : regexList()) out.push_back(pattern.text);
    return out;
  }();
  return texts;
}

// Tests only the last component and returns the text of the first pattern that matches, or nullopt
// when none does.
std::optional<std::string> FileConflictHandler::isConflictedCopy(const std::string& path) {
  const std::string name = lastComponent(path);
  for (const auto& pattern : regexList()) {
    if (std::regex_search(name, pattern.regex)) return pattern.text;
  }
  return std::nullopt;
}

// Removes what the pattern matched and puts back the real extension when the pattern swallowed it.
// With the second pattern, "d/notes (conflicted copy <date>).txt.quelvix" loses " (conflicted copy
// <date>).txt.quelvix", gets ".txt" back and gives "d/notes.txt", without the container extension.
std::string FileConflictHandler::getOriginalNameForConflict(const std::string& path,
                                                            const std::string& pattern) {
  // Only the last component: a dated marker in a folder name must stay.
  std::string dir, name;
  splitPath(path, &dir, &name);
  std::regex regex;
  bool takesRealExtension = false;
  bool known = false;
  for (const auto& entry : regexList()) {
    if (entry.text == pattern) {
      regex = entry.regex;
      takesRealExtension = entry.takesRealExtension;
      known = true;
      break;
    }
  }
  // A pattern outside the list is compiled here, and takesRealExtension is decided by the same
  // suffix test used for the list.
  if (!known) {
    regex = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
    const std::string tail = kRealExtension + kContainerAtEnd;
    takesRealExtension = pattern.size() >= tail.size() &&
                         pattern.compare(pattern.size() - tail.size(), std::string::npos, tail) == 0;
  }
  std::string base = std::regex_replace(name, regex, "");
  if (takesRealExtension) {
    const auto plainName = withoutContainerExtension(name);
    // Without a container extension, the real extension is taken from the name itself.
    const std::string realExtension = extensionOf(plainName ? *plainName : name);
    if (!realExtension.empty()) base += "." + realExtension;
  }
  return dir + base;
}

// Returns the path unchanged when nothing exists there. Otherwise it tries "stem (conflicted copy
// <date>)ext", then " 2)", " 3)" and so on. A container keeps both extensions: "a.txt.quelvix"
// gives stem "a" and ext ".txt.quelvix".
std::string FileConflictHandler::chooseNonConflictingDestination(const std::string& path) {
  if (!entryExists(path)) return path;
  std::string dir, name;
  splitPath(path, &dir, &name);
  std::string stem = withoutExtension(name);
  const std::string pathExtension = extensionOf(name);
  std::string ext = pathExtension.empty() ? std::string() : "." + pathExtension;
  if (isContainerExtension(pathExtension)) {
    const std::string inner = extensionOf(stem);
    if (!inner.empty()) {
      ext = "." + inner + ext;
      stem = withoutExtension(stem);
    }
  }
  const std::string date = todayText();
  for (unsigned counter = 1;; ++counter) {
    const std::string counterText = counter == 1 ? std::string() : " " + std::to_string(counter);
    const std::string candidate = dir + stem + " (conflicted copy " + date + counterText + ")" + ext;
    // Any other lstat failure (too long a name, no permission) is left to the caller's use of
    // the name, which then fails with the real error instead of looping here.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

// Picks a free name and moves without replacing, picking again whenever the name is taken in
// between. It returns the final path, or nullopt with errno set on any other error.
std::optional<std::string> FileConflictHandler::moveToNonConflictingDestination(const std::string& from,
                                                                               const std::string& desired) {
  for (;;) {
    const std::string candidate = chooseNonConflictingDestination(desired);
    const int error = moveNoReplace(from, candidate);
    if (error == 0) return candidate;
    // Someone took the name between the choice and the move: choose again.
    if (error == EEXIST || error == ENOTEMPTY) continue;
    errno = error;
    return std::nullopt;
  }
}

// A hidden sibling in the same folder named ".~N~" plus the name, with N random, so the later move
// stays within the folder. N stays 0 if too few random bytes come back.
std::string FileConflictHandler::temporarySiblingOf(const std::string& path) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  unsigned long number = 0;
  const Bytes random = Digest::randomBytes(sizeof number);
  if (random.size() == sizeof number) std::memcpy(&number, random.data(), sizeof number);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, ".~%lu~", number);
  return dir + prefix + name;
}

// Copies into a fresh temporary, trying up to nine names on EEXIST, then moves it to a free name,
// so the desired name never shows a half-written file.
std::optional<std::string> FileConflictHandler::copyToNonConflictingDestination(const std::string& from,
                                                                               const std::string& desired) {
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = temporarySiblingOf(desired);
    if (copyItemByHandle(from, temporary, /*mustBeNew=*/true)) break;
    if (errno != EEXIST || attempt >= 8) return std::nullopt;
  }
  auto destination = moveToNonConflictingDestination(temporary, desired);
  if (!destination) {
    // errno is saved across the cleanup unlink so the caller sees the move's error.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
  }
  return destination;
}

// ---------------------------------------------------------------------------------------------
// Copy

bool FileConflictHandler::copyItemByHandle(const std::string& source, const std::string& destination,
                                           bool mustBeNew) {
  // O_NOFOLLOW makes a symlinked source fail instead of copying its target.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    const int error = errno;
    Log::write("copyItemByHandle failed to copy sec:%s error:%s", source.c_str(), std::strerror(error));
    errno = error;
    return false;
  }
  struct stat st {};
  const bool statOk = ::fstat(in, &st) == 0;
  if (!statOk || !S_ISREG(st.st_mode)) {
    // A source that is not a regular file fails with EINVAL.
    const int error = statOk ? EINVAL : errno;
    ::close(in);
    Log::write("copyItemByHandle failed to copy sec:%s error:%s", source.c_str(), std::strerror(error));
    errno = error;
    return false;
  }
  // mustBeNew adds O_EXCL, which fails on an existing file; otherwise an existing destination is
  // truncated. The file is created with 0600 until fchmod.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mustBeNew ? O_EXCL : O_TRUNC);
  const int out = ::open(destination.c_str(), flags, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    Log::write("copyItemByHandle failed to open destination:%s error:%s", destination.c_str(),
               std::strerror(error));
    errno = error;
    return false;
  }

  bool ok = true;
  int error = 0;
  // Copies in chunks of kCopyBufferSize bytes.
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!writeAll(out, buffer.data(), static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  // The permission bits last: a read-only source must not stop the writing.
  if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = false;
  // Flushed to disk before success is reported.
  if (ok && ::fsync(out) != 0) ok = false;
  if (!ok) error = errno;
  // A close error is kept only when nothing failed before, so the first error is the one reported.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  ::close(in);
  if (!ok) {
    Log::write("copyItemByHandle failed to copy sec:%s error:%s", source.c_str(), std::strerror(error));
    // Removed only when mustBeNew, since then this call created the file.
    if (mustBeNew) ::unlink(destination.c_str());
    errno = error;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Fingerprints

bool FileConflictHandler::fileFingerPrintMatch(const std::string& containerA, const std::string& containerB) {
  // Both containers must parse, or the result is false. When both headers carry a clear-file
  // identifier, the unmasked identifiers are compared; otherwise the dna values are. An empty
  // value on either side never matches.
  QuelvixFileParser a;
  QuelvixFileParser b;
  if (!a.initFromQuelvixFile(containerA) || !b.initFromQuelvixFile(containerB)) return false;
  const auto metaA = a.getMetadataFields();
  const auto metaB = b.getMetadataFields();
  bool match = false;
  if (hasClearFileIdentifier(metaA) && hasClearFileIdentifier(metaB)) {
    const auto idA = unmaskedClearFileIdentifier(*metaA);
    const auto idB = unmaskedClearFileIdentifier(*metaB);
    match = idA && idB && !idA->empty() && !idB->empty() && *idA == *idB;
  } else {
    match = !a.dna().empty() && !b.dna().empty() && a.dna() == b.dna();
  }
  a.closeFile();
  b.closeFile();
  return match;
}

// ---------------------------------------------------------------------------------------------
// Conflicted copies

void FileConflictHandler::handleConflictedCopy(const std::string& path) {
  // Callable from any thread: the work moves to the main loop, where a path already pending is
  // dropped.
  auto core = core_;
  auto enqueue = [core, path] {
    if (!core->conflictedCopiesInQueue.addObject(path)) return;
    // Holds only a weak pointer, so a timer that fires after the handler is gone does nothing.
    core->schedule([weak = std::weak_ptr<Core>(core), path] {
      if (auto c = weak.lock()) {
        // A raw pointer is enough: the queue is a Core member, and per the Core comment it waits
        // for its running operation before the rest is destroyed.
        c->conflictedCopyQueue.addOperation([raw = c.get(), path] { raw->checkConflictedCopyInBackground(path); });
      }
    });
  };
  if (!core->mainLoop.isCurrent()) {
    core->mainLoop.post(enqueue);
    return;
  }
  enqueue();
}

// Runs on the conflicted-copy queue. It goes on only for a name carrying the "conflicted copy"
// marker whose original container exists, neither file being in use and both fingerprints
// matching.
void FileConflictHandler::Core::checkConflictedCopyInBackground(const std::string& path) {
  ScopeExit done([this, path] { conflictedCopiesInQueue.removeObject(path); });
  const auto pattern = FileConflictHandler::isConflictedCopy(path);
  if (!pattern) return;

  // Only Dropbox's own marker means "the same file twice"; a dated "backup" the user made
  // stays even with the same content.
  std::smatch marker;
  const std::string name = lastComponent(path);
  // The pattern is compiled again to get the matched marker text, which must contain "conflicted
  // copy".
  std::regex markerRegex(*pattern, std::regex::ECMAScript | std::regex::icase);
  if (!std::regex_search(name, marker, markerRegex)) return;
  if (toLowerAscii(marker.str()).find("conflicted copy") == std::string::npos) return;

  const Config cfg = config();
  // Nothing happens until setRoots has given both roots.
  if (cfg.storageRoot.empty() || cfg.securePath.empty()) return;
  const auto plainCopy = withoutContainerExtension(path);
  if (!plainCopy) return;
  // The copy's own spelling of the container extension, such as ".QUELVIX", is added to the
  // original name so both paths use the same spelling.
  const std::string containerSpelling = path.substr(plainCopy->size());
  const auto base = Paths::joinUnder(
      cfg.storageRoot, FileConflictHandler::getOriginalNameForConflict(path, *pattern) + containerSpelling);
  const auto copy = Paths::joinUnder(cfg.storageRoot, path);
  // The check stops if either path cannot be joined under the root, or if the original name is the
  // copy itself.
  if (!base || !copy || *base == *copy) return;
  if (!isRegularFile(*base) || !isRegularFile(*copy)) return;
  // isInUse is optional; without it no file counts as in use.
  if (cfg.collaborators.isInUse && (cfg.collaborators.isInUse(*copy) || cfg.collaborators.isInUse(*base))) {
    Log::write("Keeping conflicted copy in use:%s", path.c_str());
    return;
  }
  if (!FileConflictHandler::fileFingerPrintMatch(*copy, *base)) return;

  // Removal goes through the view under the plain name, not through storage directly.
  const auto viewPath = Paths::joinUnder(cfg.securePath, *plainCopy);
  if (!viewPath) return;
  Log::write("Removing conflicted conflictedCopy:%s", viewPath->c_str());
  if (::unlink(viewPath->c_str()) != 0) {
    Log::write("Could not remove conflicted copy:%s error:%s", viewPath->c_str(), std::strerror(errno));
  }
}

// Only the first of nested suspensions suspends the queue.
void FileConflictHandler::suspendConflictedCopyQueue() {
  std::lock_guard<std::mutex> lock(core_->suspendLock);
  if (++core_->conflictedCopyQueueSuspendCount == 1) core_->conflictedCopyQueue.setSuspended(true);
}

// A resume without a suspension is logged and ignored; the last matching resume lets the queue run
// again.
void FileConflictHandler::resumeConflictedCopyQueue() {
  std::lock_guard<std::mutex> lock(core_->suspendLock);
  if (core_->conflictedCopyQueueSuspendCount == 0) {
    Log::write("resumeConflictedCopyQueue without a suspension ignored");
    return;
  }
  if (--core_->conflictedCopyQueueSuspendCount == 0) core_->conflictedCopyQueue.setSuspended(false);
}

bool FileConflictHandler::isConflictedCopyQueueSuspended() const {
  return core_->conflictedCopyQueue.isSuspended();
}

// Waits for the conflicted-copy queue, then the encryption queue. Work still waiting on its timer
// is not yet in either queue, so it is not waited for.
void FileConflictHandler::waitUntilIdle() {
  core_->conflictedCopyQueue.waitUntilAllOperationsAreFinished();
  core_->encryptionQueue.waitUntilAllOperationsAreFinished();
}

bool FileConflictHandler::isConflictedCopyPending(const std::string& path) const {
  return core_->conflictedCopiesInQueue.containsObject(path);
}

bool FileConflictHandler::isWaitingForEncryption(const std::string& path) const {
  return core_->waitingForEncryption.containsObject(path);
}

// ---------------------------------------------------------------------------------------------
// Securing plain files

void FileConflictHandler::handleClearFileFromDropbox(const std::string& path) {
  // Same path as handleConflictedCopy, with waitingForEncryption as the set of pending paths and
  // the encryption queue.
  auto core = core_;
  auto enqueue = [core, path] {
    if (!core->waitingForEncryption.addObject(path)) return;
    core->schedule([weak = std::weak_ptr<Core>(core), path] {
      if (auto c = weak.lock()) {
        c->encryptionQueue.addOperation([raw = c.get(), path] { raw->encryptFileInBackground(path); });
      }
    });
  };
  if (!core->mainLoop.isCurrent()) {
    core->mainLoop.post(enqueue);
    return;
  }
  enqueue();
}

// Runs on the encryption queue. It copies the plain file into the view, places it under a free
// name, checks that the resulting container parses and only then removes the plain file; a copy
// that duplicates the existing container is removed again.
void FileConflictHandler::Core::encryptFileInBackground(const std::string& path) {
  ScopeExit done([this, path] { waitingForEncryption.removeObject(path); });
  const Config cfg = config();
  // Without an isMounted collaborator the view counts as not mounted.
  if (!cfg.collaborators.isMounted || !cfg.collaborators.isMounted()) {
    Log::write("Not securing %s: nothing is mounted", path.c_str());
    return;
  }
  if (cfg.storageRoot.empty() || cfg.securePath.empty()) return;
  const auto plainFile = Paths::joinUnder(cfg.storageRoot, path);
  const auto viewPath = Paths::joinUnder(cfg.securePath, path);
  if (!plainFile || !viewPath || !isRegularFile(*plainFile)) return;

  // Maps a view path to its storage container: through the collaborator when one is set, otherwise
  // the storage root, the path and ".quelvix".
  auto storageContainerOf = [&cfg](const std::string& view) -> std::optional<std::string> {
    if (cfg.collaborators.storageContainerForViewPath) return cfg.collaborators.storageContainerForViewPath(view);
    return Paths::joinUnder(cfg.storageRoot, view + "." + kContainerExtension);
  };

  // The view stores what is written into the temporary as a new container.
  const std::string temporary = FileConflictHandler::temporarySiblingOf(*viewPath);
  // On failure the temporary is removed and the plain file is left in place.
  if (!FileConflictHandler::copyItemByHandle(*plainFile, temporary, /*mustBeNew=*/true)) {
    ::unlink(temporary.c_str());
    Log::write("Securing %s failed; the plain file stays", path.c_str());
    return;
  }
  const auto destination = FileConflictHandler::moveToNonConflictingDestination(temporary, *viewPath);
  if (!destination) {
    Log::write("Securing %s failed to place the copy: %s", path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return;
  }
  // Strips securePath, with trailing slashes trimmed, to get the view-relative destination.
  // "/mnt/view/" and "/mnt/view/a (conflicted copy <date>).txt" give "/a (conflicted copy
  // <date>).txt". A destination outside the root keeps the original path.
  std::string destinationViewPath = path;
  std::string root = cfg.securePath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (destination->compare(0, root.size(), root) == 0) destinationViewPath = destination->substr(root.size());

  // Only a container that parses may replace the plain file.
  const auto destinationContainer = storageContainerOf(destinationViewPath);
  QuelvixFileParser parser;
  // A container that cannot be found or parsed is removed through the view, and the plain file
  // stays.
  if (!destinationContainer || !parser.initFromQuelvixFile(*destinationContainer)) {
    Log::write("Securing %s failed: the new container does not parse; the plain file stays", path.c_str());
    ::unlink(destination->c_str());
    return;
  }
  parser.closeFile();
  // Reached only after the new container parsed; a failed removal is just logged.
  if (::unlink(plainFile->c_str()) != 0) {
    Log::write("Could not remove secured plain file %s: %s", path.c_str(), std::strerror(errno));
  }

  // When the copy had to take a conflict name, it is compared with the container already stored
  // for the original path. Matching fingerprints make it a duplicate, so it is removed through the
  // view.
  if (*destination != *viewPath) {
    const auto original = storageContainerOf(path);
    if (original && FileConflictHandler::fileFingerPrintMatch(*original, *destinationContainer)) {
      Log::write("Removing conflicted copy:%s", destination->c_str());
      ::unlink(destination->c_str());
    }
  }
}

}  // namespace qx
