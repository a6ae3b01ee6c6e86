/*
 * Keeps secrets as a JSON object mapping service to account to string, in one file inside a folder
 * that must be a directory owned by this user with no group or other permissions. Readers take a
 * shared flock on a separate lock file and writers an exclusive one, so find never sees a change
 * half done. change is the single write path: it prepares the folder, removes temporary files left
 * by a crashed write, loads the items (moving a damaged file aside), applies the edit and saves
 * atomically; store and remove only supply edits.
 */
#include "common/platform/file_secret_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

constexpr const char* kDomain = "QuelvixSecretStore";
constexpr const char* kFileName = "secrets.json";

Error storeError(long code, const std::string& what) {
  return Error::make(kDomain, code, what);
}

// Holds an flock on the folder's lock file for one operation.
class FolderLock {
 public:
  FolderLock(const std::string& folder, bool exclusive) {
    // O_NOFOLLOW makes the open fail on a symbolic link in place of the lock file; a separate lock
    // file is used because the secret file itself is replaced on each save.
    fd_ = ::open((folder + "/secrets.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // flock blocks until granted; an interrupted call is retried, and any other failure closes the
    // file and leaves held() false.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder must be ours and private; a folder someone else can reach is not used.
bool isPrivateFolder(const struct stat& st) {
  // 077 covers every group and other permission bit, so any such bit, another owner or a
  // non-directory makes the folder unusable.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Error notPrivate(const std::string& folder) {
  return storeError(2, "The private folder " + folder + " is not private to this user");
}

bool preparePrivateFolder(const std::string& folder, Error* error) {
  if (!Paths::ensurePrivateDirectory(folder)) {
    if (error) *error = storeError(1, "Cannot create the private folder " + folder);
    return false;
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link standing in for the folder fails the S_ISDIR check.
  if (::lstat(folder.c_str(), &st) != 0 || !isPrivateFolder(st)) {
    if (error) *error = notPrivate(folder);
    return false;
  }
  return true;
}

// Temporary siblings of the atomic writes of `fileName`: ".~N~<fileName>".
bool isTemporaryOf(std::string_view name, std::string_view fileName) {
  const std::string suffix = "~" + std::string(fileName);
  // For secrets.json, ".~12~secrets.json" matches; ".~~secrets.json" has no number and
  // ".~1~secrets.json.bak" the wrong suffix.
  if (name.size() <= 2 + suffix.size() || name.substr(0, 2) != ".~" ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view number = name.substr(2, name.size() - 2 - suffix.size());
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Called with the folder's lock held exclusively: every write in progress holds it, so what is
// found now was left by a write that crashed, and it holds secrets.
void removeLeftoversLocked(const std::string& folder, const std::string& fileName) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Removes by name relative to the open directory; an entry that cannot be removed is skipped
    // and not counted.
    if (isTemporaryOf(entry->d_name, fileName) && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0) Log::write(Log::Level::Info, "Removed %d temporary secret file(s) left by a crash", removed);
}

enum class LoadResult { Ok, Damaged, Failed };

LoadResult load(const std::string& file, nlohmann::json* items) {
  *items = nlohmann::json::object();
  struct stat st {};
  // A file that does not exist yet is Ok with no items; any other lstat failure is Failed and
  // leaves errno for the caller's message.
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? LoadResult::Ok : LoadResult::Failed;
  // A symbolic link or anything else but a regular file is Damaged, as is text of the wrong shape
  // below.
  if (!S_ISREG(st.st_mode)) return LoadResult::Damaged;
  auto bytes = FileUtil::readAll(file, 4u << 20);
  if (!bytes) return LoadResult::Failed;
  auto doc = JsonText::parseOrDiscarded(ByteView(*bytes));
  if (doc.is_discarded() || !doc.is_object()) return LoadResult::Damaged;
  auto it = doc.find("items");
  if (it == doc.end() || !it->is_object()) return LoadResult::Damaged;
  // Every service must map to an object and every secret be a string, so find's get<std::string>
  // can rely on it.
  for (const auto& [service, accounts] : it->items()) {
    if (!accounts.is_object()) return LoadResult::Damaged;
    for (const auto& [account, secret] : accounts.items()) {
      if (!secret.is_string()) return LoadResult::Damaged;
    }
  }
  *items = *it;
  return LoadResult::Ok;
}

bool save(const std::string& file, const nlohmann::json& items) {
  const nlohmann::json doc = {{"version", 1}, {"items", items}};
  const std::string text = doc.dump();
  // Saved with mode 0600 through an atomic write, whose temporary siblings are what
  // removeLeftoversLocked clears.
  return FileUtil::writeAtomically(file, asBytes(text), 0600);
}

// Loads for a change; a damaged file is kept aside so that the change can go ahead.
bool loadForChange(const std::string& file, nlohmann::json* items, Error* error) {
  switch (load(file, items)) {
    case LoadResult::Ok:
      return true;
    case LoadResult::Damaged:
      Log::write(Log::Level::Warning, "Secret file %s is damaged; keeping it aside", file.c_str());
      // Renamed rather than deleted, so the secrets in the damaged file are kept; rename replaces
      // any earlier .damaged file.
      if (::rename(file.c_str(), (file + ".damaged").c_str()) != 0) {
        if (error) *error = storeError(3, "Cannot move the damaged secret file aside");
        return false;
      }
      *items = nlohmann::json::object();
      return true;
    case LoadResult::Failed:
      break;
  }
  // Reached only for Failed, with the errno that load's failing call left.
  if (error) *error = storeError(4, std::string("Cannot read the secret file: ") + std::strerror(errno));
  return false;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string folder)
    : folder_(std::move(folder)), file_(folder_ + "/" + kFileName) {}

void FileSecretStore::removeLeftovers() {
  struct stat st {};
  // Nothing to clean when the folder was never created; other lstat failures go on to
  // preparePrivateFolder, which creates or rejects the folder.
  if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT) return;
  if (!preparePrivateFolder(folder_, nullptr)) return;
  // Exclusive, so no write can be in progress while its temporary files are removed.
  FolderLock lock(folder_, true);
  if (lock.held()) removeLeftoversLocked(folder_, kFileName);
}

std::string FileSecretStore::description() const { return "file store (" + file_ + ")"; }

SecretLookup FileSecretStore::find(const std::string& service, const std::string& account) {
  SecretLookup out;
  struct stat st {};
  // A lookup only checks the folder (one lstat, as it runs for every key written back); making
  // it is left to the writers.
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;  // never written
    out.status = SecretLookup::Status::Failed;
    out.error = storeError(4, std::string("Cannot read the secret file: ") + std::strerror(errno));
    return out;
  }
  if (!isPrivateFolder(st)) {
    out.status = SecretLookup::Status::Failed;
    out.error = notPrivate(folder_);
    return out;
  }
  // Shared: lookups run alongside each other but not during a change, which may replace the file
  // or move it aside.
  FolderLock lock(folder_, false);
  if (!lock.held()) {
    out.status = SecretLookup::Status::Failed;
    out.error = storeError(5, "Cannot lock the secret file");
    return out;
  }
  nlohmann::json items;
  switch (load(file_, &items)) {
    case LoadResult::Ok:
      break;
    case LoadResult::Damaged:
      out.status = SecretLookup::Status::Failed;
      out.error = storeError(6, "The secret file " + file_ + " is damaged");
      return out;
    case LoadResult::Failed:
      out.status = SecretLookup::Status::Failed;
      out.error = storeError(4, std::string("Cannot read the secret file: ") + std::strerror(errno));
      return out;
  }
  // A missing service or account is not an error: out is returned as constructed.
  auto s = items.find(service);
  if (s == items.end()) return out;
  auto a = s->find(account);
  if (a == s->end()) return out;
  out.status = SecretLookup::Status::Found;
  out.secret = a->get<std::string>();
  return out;
}

bool FileSecretStore::change(const std::function<bool(nlohmann::json&)>& edit, Error* error) {
  if (!preparePrivateFolder(folder_, error)) return false;
  FolderLock lock(folder_, true);
  if (!lock.held()) {
    if (error) *error = storeError(5, "Cannot lock the secret file");
    return false;
  }
  removeLeftoversLocked(folder_, kFileName);
  nlohmann::json items;
  if (!loadForChange(file_, &items, error)) return false;
  // An edit returns false to skip the save when it changed nothing, and the call still succeeds.
  if (!edit(items)) return true;
  if (!save(file_, items)) {
    if (error) *error = storeError(7, std::string("Cannot write the secret file: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool FileSecretStore::store(const std::string& service, const std::string& account,
                            const std::string& secret, Error* error) {
  return change(
      [&](nlohmann::json& items) {
        // operator[] creates the service object when missing and overwrites an existing secret.
        items[service][account] = secret;
        return true;
      },
      error);
}

bool FileSecretStore::remove(const std::string& service, const std::string& account, Error* error) {
  struct stat st {};
  // Removing from a store that was never written succeeds without creating the folder.
  if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT) return true;
  return change(
      [&](nlohmann::json& items) {
        auto s = items.find(service);
        // Nothing to remove: returning false leaves the file untouched, and change still reports
        // success.
        if (s == items.end() || !s->contains(account)) return false;
        s->erase(account);
        // A service left with no accounts is dropped, so empty objects do not pile up.
        if (s->empty()) items.erase(s);
        return true;
      },
      error);
}

}  // namespace qx
