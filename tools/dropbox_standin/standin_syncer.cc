/*
 * Keeps the folders of two or more machines in step through one inotify descriptor. setUp watches
 * every folder of every root and records the digest of each regular file in synced_ as already in
 * sync, without copying anything. run reads each burst of events into a batch, and handleBatch
 * pairs moves by cookie and calls the handler for each change, creation, delete or rename. synced_
 * holds, for each machine, the digest of every path as last written or seen there; a file that
 * still matches it counts as unchanged, which both makes the syncer ignore its own writes and
 * decides between overwriting and writing a conflicted copy, whose further spread waits in
 * pending_. watches_ maps each watch descriptor to its machine and relative folder.
 */
#include "tools/dropbox_standin/standin_syncer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/syncback/dropbox_ignored_names.h"
#include "common/util/digest.h"

namespace qx {

namespace {

// IN_ONLYDIR makes a watch fail on something that is no longer a folder, and IN_DONT_FOLLOW keeps
// a symlink from being watched as its target.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// Prefix of the temporaries that rename mode writes; isSkippedName drops events for these names,
// so the syncer's own temporaries are never synced.
constexpr const char* kOwnTempPrefix = ".dropbox-standin~";

std::string join(const std::string& dir, const std::string& name) {
  // An empty dir means the root, so relative paths never begin with a slash: join("", "a") is "a"
  // and join("a", "b") is "a/b".
  return dir.empty() ? name : dir + "/" + name;
}

std::string lastComponent(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// A name at the root has an empty parent, which full maps to the root itself.
std::string parentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The whole regular file, or nullopt (missing, a folder, unreadable).
std::optional<std::string> readRegular(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, so links are never read or synced.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string hashOf(const std::string& content) {
  Sha256Stream stream;
  stream.update(asBytes(content));
  // The digest is only ever compared as a string, to tell whether two contents are equal.
  return toString(stream.finish());
}

std::optional<std::string> hashAt(const std::string& path) {
  const auto content = readRegular(path);
  if (!content) return std::nullopt;
  return hashOf(*content);
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  // This uses lstat, so a link to a folder does not count as a folder here.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  // Local date only; it goes into the names of conflicted copies.
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

const char* eventWord(std::uint32_t mask) {
  // The bits are tested in this order, so a mask that has both a modify bit and IN_CREATE is
  // reported as "modify".
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return "modify";
  if (mask & IN_CREATE) return "create";
  if (mask & IN_DELETE) return "delete";
  if (mask & IN_MOVED_FROM) return "moved_from";
  if (mask & IN_MOVED_TO) return "moved_to";
  // Masks with none of these bits, IN_IGNORED among them, are not written to the events file.
  return nullptr;
}

}  // namespace

std::optional<StandinSyncer::Options> StandinSyncer::parse(const std::vector<std::string>& args,
                                                           std::string* error) {
  Options options;
  // Flags and values come in pairs; a flag in the last position has no value and is an error,
  // whatever the flag is.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      *error = flag + " needs a value";
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (flag == "--machine") {
      const auto equals = value.find('=');
      // The name and the folder must both be non-empty: "a=/x" passes, while "=/x" and "a=" fail.
      // The first '=' splits, so a folder path may itself contain '='.
      if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
        *error = "--machine takes NAME=FOLDER, not \"" + value + "\"";
        return std::nullopt;
      }
      Machine machine{value.substr(0, equals), value.substr(equals + 1)};
      std::error_code ec;
      // The root is made canonical, so the same folder given two ways yields the same root; a
      // missing folder fails here.
      const auto canonical = std::filesystem::canonical(machine.root, ec);
      if (ec || !isDirectory(canonical.string())) {
        *error = "not a folder: " + machine.root;
        return std::nullopt;
      }
      machine.root = canonical.string();
      // Only names must be unique; two machines may still name the same folder.
      for (const auto& other : options.machines) {
        if (other.name == machine.name) {
          *error = "machine named twice: " + machine.name;
          return std::nullopt;
        }
      }
      options.machines.push_back(std::move(machine));
    } else if (flag == "--mode") {
      // A repeated --mode overrides the earlier one; without it the mode keeps the default from
      // Options.
      if (value == "inplace") options.mode = Mode::InPlace;
      else if (value == "rename") options.mode = Mode::Rename;
      else {
        *error = "--mode is inplace or rename, not \"" + value + "\"";
        return std::nullopt;
      }
    } else if (flag == "--log" || flag == "--events") {
      // Absolute, so that a restart from another folder writes to the same file.
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(value, ec);
      // An empty value is rejected explicitly.
      if (ec || value.empty()) {
        *error = flag + ": bad path \"" + value + "\"";
        return std::nullopt;
      }
      (flag == "--log" ? options.logPath : options.eventsPath) = absolute.string();
    } else {
      *error = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (options.machines.size() < 2) {
    *error = "sync needs two or more --machine NAME=FOLDER";
    return std::nullopt;
  }
  return options;
}

std::string StandinSyncer::conflictedCopyName(const std::string& relativePath, const std::string& host,
                                              const std::string& date) {
  // Example: "docs/report.txt" from host "m1" on DATE gives "docs/report (m1's conflicted copy
  // DATE).txt"; only the last dot splits, so "a.tar.gz" keeps "a.tar" as its stem, and ".profile"
  // keeps its whole name as the stem.
  const std::string dir = parentOf(relativePath);
  const std::string name = lastComponent(relativePath);
  auto dot = name.rfind('.');
  // A leading dot begins a hidden name, not an extension.
  if (dot == 0) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return join(dir, stem + " (" + host + "'s conflicted copy " + date + ")" + ext);
}

bool StandinSyncer::isSkippedName(const std::string& name) {
  if (DropboxIgnoredNames::contains(name)) return true;
  if (name.rfind(kOwnTempPrefix, 0) == 0) return true;
  // A writer's temporary: ".~" digits "~" name.
  if (name.size() > 3 && name[0] == '.' && name[1] == '~') {
    std::size_t i = 2;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i > 2 && i < name.size() && name[i] == '~') return true;
  }
  return false;
}

StandinSyncer::StandinSyncer(Options options) : options_(std::move(options)) {
  // One map per machine, indexed in the order the --machine options were given.
  synced_.resize(options_.machines.size());
}

StandinSyncer::~StandinSyncer() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (log_ != nullptr) std::fclose(log_);
  if (events_ != nullptr) std::fclose(events_);
}

std::string StandinSyncer::full(std::size_t machine, const std::string& rel) const {
  // An empty relative path is the root itself, with no trailing slash.
  return rel.empty() ? options_.machines[machine].root : options_.machines[machine].root + "/" + rel;
}

// Example: machine "m1" and "a/b.txt" give "m1:/a/b.txt".
std::string StandinSyncer::label(std::size_t machine, const std::string& rel) const {
  return options_.machines[machine].name + ":/" + rel;
}

// Every action goes to stderr and, with --log, to the log file, which is flushed per line so it
// stays current while the daemon runs.
void StandinSyncer::action(const std::string& text) {
  std::fprintf(stderr, "dropbox-standin: %s\n", text.c_str());
  if (log_ != nullptr) {
    std::fprintf(log_, "%s\n", text.c_str());
    std::fflush(log_);
  }
}

void StandinSyncer::recordEvent(const RawEvent& event) {
  if (events_ == nullptr) return;
  const char* word = eventWord(event.mask);
  if (word == nullptr) return;
  // One line per event, as "MACHINE word path", flushed at once.
  std::fprintf(events_, "%s %s %s\n", options_.machines[event.machine].name.c_str(), word, event.path.c_str());
  std::fflush(events_);
}

bool StandinSyncer::setUp(std::string* error) {
  if (!options_.logPath.empty()) {
    // "a" appends, and "e" (a glibc extension) sets close-on-exec.
    log_ = std::fopen(options_.logPath.c_str(), "ae");
    if (log_ == nullptr) {
      *error = "cannot open " + options_.logPath + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!options_.eventsPath.empty()) {
    events_ = std::fopen(options_.eventsPath.c_str(), "ae");
    if (events_ == nullptr) {
      *error = "cannot open " + options_.eventsPath + ": " + std::strerror(errno);
      return false;
    }
  }
  // The descriptor is non-blocking, so run can drain the queue until read reports no more data.
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) {
    *error = std::string("inotify: ") + std::strerror(errno);
    return false;
  }
  for (std::size_t m = 0; m < options_.machines.size(); ++m) {
    // The first scan runs without announce, so existing files are only recorded as in sync, and
    // differences already present between machines remain until one side changes.
    if (!watchTree(m, "", false, error)) return false;
  }
  return true;
}

// Watches `dir` and every folder below it. With `announce`, entries found are new (created
// before the watch existed) and are synced; otherwise they are recorded as in sync.
bool StandinSyncer::watchTree(std::size_t machine, const std::string& dir, bool announce, std::string* error) {
  const std::string path = full(machine, dir);
  const int wd = ::inotify_add_watch(inotifyFd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    if (error != nullptr) *error = "cannot watch " + path + ": " + std::strerror(errno);
    // A folder that vanished or became a file before it could be watched is not an error: the
    // error text is set, but true is returned. Any other errno stops the scan.
    return errno == ENOENT || errno == ENOTDIR;  // gone again already: nothing to watch
  }
  // The kernel returns the same descriptor for a folder that is already watched, so a repeated
  // scan just overwrites its entry.
  watches_[wd] = Watch{machine, dir};
  DIR* d = ::opendir(path.c_str());
  // An unreadable folder stays watched but is not scanned.
  if (d == nullptr) return true;
  std::vector<std::string> names;
  // Names are collected and the folder closed before recursing, so only one folder handle is open
  // at a time however deep the tree is.
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (isSkippedName(name)) continue;
    const std::string rel = join(dir, name);
    if (isDirectory(full(machine, rel))) {
      // With announce, a new folder goes through handleNewDirectory, which creates it on the other
      // machines and then comes back here to scan it.
      if (announce) handleNewDirectory(machine, rel);
      else if (!watchTree(machine, rel, false, error)) return false;
    } else if (announce) {
      handleChange(machine, rel);
    } else if (const auto hash = hashAt(full(machine, rel))) {
      synced_[machine][rel] = *hash;
    }
  }
  return true;
}

int StandinSyncer::run(int stopFd) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Waits with no timeout for either a change or a stop signal.
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 1;
    // The stop descriptor wins: a pending signal ends the loop with status 0 even when changes are
    // waiting, and the signal itself is left unread.
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return 1;
    std::vector<RawEvent> events;
    for (;;) {
      // Reads until the non-blocking descriptor is empty, so one batch holds every event queued so
      // far; a read error other than EINTR also ends the draining.
      const ssize_t n = ::read(inotifyFd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer.data() + offset);
        // Each record is the fixed header followed by len bytes of padded name, so the next record
        // starts sizeof(inotify_event) + len bytes further on.
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        // An overflow is only logged and nothing is rescanned, so the lost changes stay unsynced
        // until those files change again.
        if (e->mask & IN_Q_OVERFLOW) {
          action("warning: event queue overflowed; changes may be missed");
          continue;
        }
        const auto watch = watches_.find(e->wd);
        // Events from a watch that has already been removed are dropped.
        if (watch == watches_.end()) continue;
        if (e->mask & IN_IGNORED) {
          // IN_IGNORED ends a watch, for example after its folder is deleted; the kernel may reuse
          // the descriptor, so its entry must go.
          watches_.erase(watch);
          continue;
        }
        if (e->len == 0) continue;  // events on the watched folder itself
        const std::string name(e->name);
        // Paths are built from the watch's current dir, which handleRename keeps up to date after
        // a folder moves.
        events.push_back(RawEvent{watch->second.machine, e->mask, e->cookie, join(watch->second.dir, name)});
      }
    }
    handleBatch(events);
  }
}

void StandinSyncer::handleBatch(std::vector<RawEvent>& events) {
  // All events of the batch are written to the events file first, in kernel order, before any of
  // them is acted on.
  for (const auto& event : events) recordEvent(event);
  std::vector<bool> done(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (done[i]) continue;
    const RawEvent& e = events[i];
    const bool isDir = (e.mask & IN_ISDIR) != 0;
    const bool skipped = isSkippedName(lastComponent(e.path));
    if (e.mask & IN_MOVED_FROM) {
      // Its partner carries the same cookie, normally right behind it.
      std::optional<std::size_t> partner;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        // The partner must have the same cookie and come from the same machine.
        if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == e.cookie && events[j].machine == e.machine) {
          partner = j;
          break;
        }
      }
      if (partner) {
        // The partner is marked done so its MOVED_TO is not handled a second time as an arrival.
        done[*partner] = true;
        const std::string& to = events[*partner].path;
        const bool toSkipped = isSkippedName(lastComponent(to));
        // Of the four combinations, a real name moved to a skipped one counts as a delete of the
        // real name, two real names make a rename, and two skipped names are ignored.
        if (skipped && !toSkipped) {
          // A temporary moved over its final name: a change of that name.
          if (isDir) handleNewDirectory(e.machine, to);
          else handleChange(e.machine, to);
        } else if (!skipped && toSkipped) {
          if (isDir) handleDirectoryDelete(e.machine, e.path);
          else handleDelete(e.machine, e.path);
        } else if (!skipped) {
          handleRename(e.machine, e.path, to, isDir);
        }
      } else if (!skipped) {
        // Moved out of the watched tree.
        if (isDir) handleDirectoryDelete(e.machine, e.path);
        else handleDelete(e.machine, e.path);
      }
    } else if (skipped) {
      continue;
    } else if (e.mask & IN_MOVED_TO) {
      // An unpaired arrival came from outside the watched tree, so it is handled as new content.
      if (isDir) handleNewDirectory(e.machine, e.path);
      else handleChange(e.machine, e.path);
    } else if (e.mask & IN_CREATE) {
      // A new file is not handled when it is created, and IN_MODIFY alone does nothing either; the
      // file is copied once IN_CLOSE_WRITE or IN_ATTRIB arrives.
      if (isDir) handleNewDirectory(e.machine, e.path);
    } else if (e.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
      if (!isDir) handleChange(e.machine, e.path);
    } else if (e.mask & IN_DELETE) {
      if (isDir) handleDirectoryDelete(e.machine, e.path);
      else handleDelete(e.machine, e.path);
    }
    // Conflicted copies queued by this event spread before the next event is handled.
    drainPending();
  }
  drainPending();
}

void StandinSyncer::handleChange(std::size_t machine, const std::string& rel) {
  const auto content = readRegular(full(machine, rel));
  if (!content) return;
  std::string hash = hashOf(*content);
  // Only a changed digest spreads: writeFile's caller stores the digest it wrote, so the event
  // caused by that write finds the same digest here and stops.
  const auto last = synced_[machine].find(rel);
  if (last != synced_[machine].end() && last->second == hash) return;  // own write or no change
  propagate(Propagation{machine, rel, *content, std::move(hash)});
}

void StandinSyncer::propagate(Propagation p) {
  // The source's digest is stored first, so later events for this same content on the source do
  // nothing.
  synced_[p.machine][p.path] = p.hash;
  for (std::size_t j = 0; j < options_.machines.size(); ++j) {
    if (j == p.machine) continue;
    const std::string dest = full(j, p.path);
    const auto current = hashAt(dest);
    // The content is already equal there, so only the record is brought up to date.
    if (current && *current == p.hash) {
      synced_[j][p.path] = p.hash;
      continue;
    }
    const auto last = synced_[j].find(p.path);
    // The target may be overwritten only when it is missing or still holds what was last synced to
    // it. Example: last synced X and now X means overwrite; last synced X and now Y means a
    // conflict.
    const bool destUnchanged = !current || (last != synced_[j].end() && last->second == *current);
    if (destUnchanged && !(current && isDirectory(dest))) {
      if (writeFile(j, p.path, p.content)) {
        synced_[j][p.path] = p.hash;
        action("copy " + label(p.machine, p.path) + " -> " + options_.machines[j].name);
      }
      continue;
    }
    // Both sides changed since the last sync: the incoming version loses its name.
    std::string copy = conflictedCopyName(p.path, options_.machines[p.machine].name, today());
    // Example: "a.txt" from "m1" first tries "a (m1's conflicted copy DATE).txt", then the same
    // name with "DATE 2", "DATE 3" and so on, stopping at a free name or at one that already holds
    // this content.
    for (int n = 2; exists(full(j, copy)) && hashAt(full(j, copy)) != p.hash; ++n) {
      copy = conflictedCopyName(p.path, options_.machines[p.machine].name, today() + " " + std::to_string(n));
    }
    // An existing copy with this content is reused without writing, and a failed write skips this
    // machine.
    if (hashAt(full(j, copy)) != p.hash && !writeFile(j, copy, p.content)) continue;
    synced_[j][copy] = p.hash;
    action("conflict " + label(p.machine, p.path) + " -> " + label(j, copy));
    // The conflicted copy is a new file on j and reaches every other machine from there.
    pending_.push_back(Propagation{j, copy, p.content, p.hash});
  }
}

void StandinSyncer::drainPending() {
  while (!pending_.empty()) {
    // Each propagation may queue more, and the loop runs until the queue is empty.
    Propagation next = std::move(pending_.front());
    pending_.pop_front();
    propagate(std::move(next));
  }
}

void StandinSyncer::handleNewDirectory(std::size_t machine, const std::string& rel) {
  for (std::size_t j = 0; j < options_.machines.size(); ++j) {
    // Folders that already exist on a machine are left as they are.
    if (j == machine || exists(full(j, rel))) continue;
    std::error_code ec;
    // A failure leaves that machine without the folder and is not logged.
    std::filesystem::create_directories(full(j, rel), ec);
    if (!ec) action("mkdir " + label(machine, rel) + " -> " + options_.machines[j].name);
  }
  // Entries made before the watch existed are synced by the scan.
  watchTree(machine, rel, true, nullptr);
}

void StandinSyncer::handleDelete(std::size_t machine, const std::string& rel) {
  if (exists(full(machine, rel))) return;  // made again since
  const auto known = synced_[machine].find(rel);
  if (known == synced_[machine].end()) return;  // our own delete, or never synced
  // The record is dropped before the other machines are touched, so a repeated delete event for
  // this path does nothing.
  synced_[machine].erase(known);
  for (std::size_t j = 0; j < options_.machines.size(); ++j) {
    if (j == machine) continue;
    const auto current = hashAt(full(j, rel));
    const auto last = synced_[j].find(rel);
    if (!current) {
      // The file is already gone there, so only the record is cleared.
      if (last != synced_[j].end()) synced_[j].erase(last);
      continue;
    }
    // The file is deleted only while it still holds the content last synced to it.
    if (last != synced_[j].end() && last->second == *current) {
      if (::unlink(full(j, rel).c_str()) == 0) {
        synced_[j].erase(last);
        action("delete " + label(machine, rel) + " -> " + options_.machines[j].name);
      }
    } else {
      // Changed there since: the change wins over the delete.
      action("keep " + label(j, rel) + " (changed, deleted on " + options_.machines[machine].name + ")");
    }
  }
}

void StandinSyncer::handleDirectoryDelete(std::size_t machine, const std::string& rel) {
  if (exists(full(machine, rel))) return;
  // An empty `to` makes moveHashes drop every record at or below the folder.
  moveHashes(synced_[machine], rel, std::string(), true);
  for (std::size_t j = 0; j < options_.machines.size(); ++j) {
    if (j == machine || !isDirectory(full(j, rel))) continue;
    // Files deleted inside came as their own events first; only an empty folder goes.
    if (::rmdir(full(j, rel).c_str()) == 0) {
      action("delete " + label(machine, rel) + "/ -> " + options_.machines[j].name);
    } else {
      // A folder that still holds files on that machine stays, and the reason, such as ENOTEMPTY,
      // is logged.
      action("keep " + label(j, rel) + "/ (" + std::strerror(errno) + ")");
    }
  }
}

void StandinSyncer::handleRename(std::size_t machine, const std::string& from, const std::string& to, bool isDir) {
  if (isDir) {
    // A moved folder keeps its watches and only their recorded paths change. Example: from "a" to
    // "x", a watch on "a/b" becomes "x/b", while "ab" is untouched because of the slash.
    for (auto& [wd, watch] : watches_) {
      if (watch.machine != machine) continue;
      if (watch.dir == from) watch.dir = to;
      else if (watch.dir.rfind(from + "/", 0) == 0) watch.dir = to + watch.dir.substr(from.size());
    }
  }
  moveHashes(synced_[machine], from, to, isDir);
  for (std::size_t j = 0; j < options_.machines.size(); ++j) {
    if (j == machine) continue;
    const std::string src = full(j, from);
    const std::string dst = full(j, to);
    // A machine where the old name is missing or the new name is taken is left as it is; the
    // follow-up calls below fill in what is missing.
    if (!exists(src) || exists(dst)) continue;
    if (!isDir) {
      // Only a file still as last synced moves; a changed one stays, the change wins.
      const auto current = hashAt(src);
      const auto last = synced_[j].find(from);
      if (!current || last == synced_[j].end() || last->second != *current) continue;
    }
    std::error_code ec;
    // The new parent folder may not exist on that machine yet.
    std::filesystem::create_directories(full(j, parentOf(to)), ec);
    if (::rename(src.c_str(), dst.c_str()) == 0) {
      // The records move with the rename, so that machine's own events for it find its digests
      // under the new name.
      moveHashes(synced_[j], from, to, isDir);
      action("rename " + label(machine, from) + " -> /" + to + " on " + options_.machines[j].name);
    }
  }
  if (isDir) {
    handleNewDirectory(machine, to);  // anything the renames above could not carry
  } else {
    // handleChange copies the file under its new name to the machines where the rename was not
    // done.
    handleChange(machine, to);
    // Where the old name was left behind unchanged, it goes as a delete.
    synced_[machine][from] = synced_[machine].count(to) ? synced_[machine][to] : std::string();
    handleDelete(machine, from);
  }
}

// Example: from "a" to "b" with isDir, "a" becomes "b" and "a/x" becomes "b/x", while "ab" is
// kept. Moved entries are gathered apart and inserted after the scan, so a new key is never
// visited as an old one, and it replaces any record already stored under it.
void StandinSyncer::moveHashes(Hashes& hashes, const std::string& from, const std::string& to, bool isDir) {
  Hashes moved;
  for (auto it = hashes.begin(); it != hashes.end();) {
    const bool match = it->first == from || (isDir && it->first.rfind(from + "/", 0) == 0);
    if (!match) {
      ++it;
      continue;
    }
    // An empty `to` drops the matching records instead of moving them.
    if (!to.empty()) moved[to + it->first.substr(from.size())] = it->second;
    it = hashes.erase(it);
  }
  for (auto& [path, hash] : moved) hashes[path] = std::move(hash);
}

bool StandinSyncer::writeFile(std::size_t machine, const std::string& rel, const std::string& content) {
  const std::string path = full(machine, rel);
  const std::string dir = full(machine, parentOf(rel));
  std::error_code ec;
  // Parent folders are created as needed; a failure shows up at the open below.
  std::filesystem::create_directories(dir, ec);
  if (options_.mode == Mode::InPlace) {
    // Open the existing file (or create it), write over it, cut it to the new length.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      action("error: " + label(machine, rel) + ": " + std::strerror(errno));
      return false;
    }
    bool ok = writeAll(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    const int saved = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok) action("error: " + label(machine, rel) + ": " + std::strerror(saved));
    return ok;
  }
  // The temporary sits in the same folder, so the rename stays on one file system; example:
  // ".dropbox-standin~PID-3~a.txt". The pid and counter keep names unique, the prefix makes its
  // events skipped, and its rename over the final name arrives as a change that handleChange finds
  // already recorded.
  const std::string temp = dir + "/" + kOwnTempPrefix + std::to_string(::getpid()) + "-" +
                           std::to_string(++tempCounter_) + "~" + lastComponent(rel);
  // O_EXCL never reuses a leftover file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    action("error: " + label(machine, rel) + ": " + std::strerror(errno));
    return false;
  }
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    action("error: " + label(machine, rel) + ": " + std::strerror(ok ? errno : saved));
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace qx
