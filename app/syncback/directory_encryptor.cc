#include "app/syncback/directory_encryptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/syncback/directory_encryptor_encryption_task.h"
#include "app/syncback/file_conflict_handler.h"
#include "common/format/ascii_case.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/qx_file_key_database.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/timer_handle.h"
#include "common/server/credentials_manager.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/util/file_util.h"
#include "common/util/log.h"

namespace qx {

namespace {

using TaskPointer = std::shared_ptr<DirectoryEncryptorEncryptionTask>;

struct TaskHash {
  std::size_t operator()(const TaskPointer& task) const { return task->hash(); }
};
struct TaskEqual {
  bool operator()(const TaskPointer& a, const TaskPointer& b) const { return *a == *b; }
};

// A version 2 container's payload: 16 bytes of IV, ciphertext, 20 bytes of payload HMAC.
constexpr std::uint64_t kPayloadOverhead = 16 + 20;
constexpr std::uint64_t kCipherBlock = 16;

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string lastPathComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Clock::WallTime wallTimeOf(const struct timespec& ts) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string dateText(Clock::WallTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  char text[64] = "?";
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// What must not change between the start of an encryption and the removal of the plain file.
bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The header, metadata and length of a freshly written container agree with the plain file of
// `plainSize` bytes: a truncated or foreign file never replaces the plain one.
bool containerIsComplete(const std::string& containerPath, std::uint64_t plainSize) {
  QuelvixFileParser parser;
  std::uint32_t version = 0;
  if (!parser.initFromQuelvixFile(containerPath, &version)) return false;
  bool ok = version == QuelvixFileWriterV2::getHeaderVersion() && parser.initializedWithHeader();
  if (ok) {
    const auto metadata = parser.getMetadataFields();
    ok = metadata && metadata->is_object();
    if (ok) {
      const auto key = metadata->find("file_encryption_key");
      const auto size = metadata->find("file_size");
      ok = key != metadata->end() && key->is_string() && !key->get<std::string>().empty() &&
           size != metadata->end() && size->is_string() && size->get<std::string>() == std::to_string(plainSize);
    }
  }
  if (ok) {
    const std::uint64_t ciphertext = (plainSize / kCipherBlock + 1) * kCipherBlock;
    ok = parser.encryptedPayloadSize() == kPayloadOverhead + ciphertext &&
         parser.payloadOffset() <= parser.fullFileSize() &&
         parser.fullFileSize() - parser.payloadOffset() == parser.encryptedPayloadSize();
  }
  parser.closeFile();
  return ok;
}

// Times and permissions of the plain file onto the container. The owner follows only while it
// stays the same user: a root process securing another user's file never gives a container away
// (nor takes over set-id bits).
bool copyAttributes(const std::string& containerPath, int containerFd, const std::string& plainPath,
                    const struct stat& plain) {
  struct stat container {};
  if (::fstat(containerFd, &container) != 0) return false;
  if (plain.st_uid == container.st_uid) return QuelvixFileWriterV2::matchFileAttributesOf(containerPath, plainPath);
  if (::fchmod(containerFd, plain.st_mode & 0777) != 0) return false;
  const struct timespec times[2] = {plain.st_atim, plain.st_mtim};
  return ::futimens(containerFd, times) == 0;
}

// Fresh hidden name beside the container; hidden, so scans and the view never show it.
std::optional<std::string> freeTemporaryFor(const std::string& containerPath) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = FileConflictHandler::temporarySiblingOf(containerPath);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return std::nullopt;
}

}  // namespace

struct DirectoryEncryptor::Core : std::enable_shared_from_this<DirectoryEncryptor::Core> {
  explicit Core(Collaborators c) : collaborators(std::move(c)), random(std::random_device{}()) {
    progressLoop = collaborators.progressLoop ? *collaborators.progressLoop : RunLoop::main();
    if (!collaborators.isLoggedIn) collaborators.isLoggedIn = [] { return CredentialsManager::isLoggedIn(); };
    if (!collaborators.encrypt) collaborators.encrypt = DirectoryEncryptor::encryptForSignedInUser();
  }

  void scan(const std::string& path);
  void enumerate(const std::string& root, std::vector<TaskPointer>* tasks);
  void triggerEncryptionForTasks(const std::vector<TaskPointer>& tasks);
  void encryptionFinished(const TaskPointer& task);
  bool encryptFile(const std::string& path);
  void notifyFileEncrypted(const std::string& name);
  void closeProgressWindow();
  std::shared_ptr<EncryptionProgressUi> progressUi() const {
    std::lock_guard<std::mutex> lock(uiMutex);
    return collaborators.progressUi;
  }
  void postToProgressLoop(std::function<void(Core&)> work) {
    progressLoop.post([weak = weak_from_this(), work = std::move(work)] {
      if (auto core = weak.lock()) work(*core);
    });
  }

  Collaborators collaborators;  // progressUi guarded by uiMutex, the rest fixed
  mutable std::mutex uiMutex;
  RunLoop progressLoop;

  mutable std::mutex stateMutex;
  std::int32_t totalItems = 0;
  std::int32_t securedItems = 0;
  std::string mostRecentItem;
  std::optional<Clock::WallTime> lastDirectoryScan;
  std::optional<Clock::MonotonicTime> lastScanEnded;

  // Also the lock of the triggering step.
  std::mutex triggeredMutex;
  std::unordered_set<TaskPointer, TaskHash, TaskEqual> triggeredEncryptions;

  // Progress loop only.
  TimerHandle closeWindowTimer;
  std::minstd_rand random;

  // Last, so they are destroyed first: running operations still find the fields above.
  OperationQueue scanOperations{"EncryptorScan", 1};
  OperationQueue encryptionOperations{"EncryptorWork", kMaxConcurrentEncryptions};
};

// ---------------------------------------------------------------------------------------------
// Scan

void DirectoryEncryptor::Core::scan(const std::string& path) {
  // A short pause lets a burst of changes settle; scans are at least 0.2 s apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::optional<Clock::MonotonicTime> previous;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    previous = lastScanEnded;
  }
  if (previous) {
    const auto minimumGap = std::chrono::milliseconds(200);
    const auto since = Clock::monotonicNow() - *previous;
    if (since >= Clock::Duration::zero() && since < minimumGap) std::this_thread::sleep_for(minimumGap - since);
  }
  // No wait for running encryptions: a file whose task is still queued or running is the same
  // task again (path and date) and is not queued twice, and one large file does not hold up
  // the scans behind it.

  if (!collaborators.isLoggedIn()) {
    Log::write("Not scanning %s for unencrypted files: nobody is signed in", path.c_str());
    return;
  }
  Log::write("Starting scan for unencrypted files in: %s", path.c_str());
  std::vector<TaskPointer> tasks;
  tasks.reserve(200);
  enumerate(path, &tasks);
  Log::write("Ended scan! Detected %d unencrypted files.", static_cast<int>(tasks.size()));
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastDirectoryScan = Clock::now();
    lastScanEnded = Clock::monotonicNow();
  }
  triggerEncryptionForTasks(tasks);
}

void DirectoryEncryptor::Core::enumerate(const std::string& root, std::vector<TaskPointer>* tasks) {
  // Depth-first with a stack of folders, so deep trees cost no recursion.
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      Log::write("Cannot scan %s: %s", folder.c_str(), std::strerror(errno));
      continue;
    }
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> subfolders;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Hidden names (and "." and "..") are never secured nor descended into.
      if (name.empty() || name[0] == '.') continue;
      const std::string full = prefix + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subfolders.push_back(full);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (DirectoryEncryptor::isContainerPath(name)) continue;
      if (collaborators.isIgnoredFile && collaborators.isIgnoredFile(full)) continue;
      const Clock::WallTime date = wallTimeOf(st.st_mtim);
      Log::write("Detection!! %s, %s", name.c_str(), dateText(date).c_str());
      tasks->push_back(std::make_shared<DirectoryEncryptorEncryptionTask>(full, date));
    }
    ::closedir(dir);
    // Reversed so folders are visited in the order they were listed.
    folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
  }
}

// ---------------------------------------------------------------------------------------------
// Triggering and completion

void DirectoryEncryptor::Core::triggerEncryptionForTasks(const std::vector<TaskPointer>& tasks) {
  std::lock_guard<std::mutex> lock(triggeredMutex);
  if (!collaborators.isLoggedIn()) return;
  const Clock::WallTime now = Clock::now();
  for (auto it = triggeredEncryptions.begin(); it != triggeredEncryptions.end();) {
    const auto done = (*it)->encryptionCompleteTime();
    it = done && *done <= now ? triggeredEncryptions.erase(it) : std::next(it);
  }
  bool queued = false;
  for (const auto& task : tasks) {
    if (!triggeredEncryptions.insert(task).second) continue;
    {
      std::lock_guard<std::mutex> state(stateMutex);
      ++totalItems;  // before the work exists, so secured never runs ahead of total
    }
    queued = true;
    encryptionOperations.addOperation([this, task] {
      encryptFile(task->filePath());
      encryptionFinished(task);
    });
  }
  if (queued) {
    postToProgressLoop([](Core& core) {
      if (auto ui = core.progressUi()) ui->show();
    });
  }
}

void DirectoryEncryptor::Core::encryptionFinished(const TaskPointer& task) {
  const std::string name = lastPathComponent(task->filePath());
  {
    std::lock_guard<std::mutex> lock(triggeredMutex);
    task->setEncryptionCompleteTime(Clock::now());
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    mostRecentItem = name;
    ++securedItems;  // finished work, successful or not
  }
  postToProgressLoop([name](Core& core) { core.notifyFileEncrypted(name); });
}

// ---------------------------------------------------------------------------------------------
// Securing one file

bool DirectoryEncryptor::Core::encryptFile(const std::string& path) {
  const std::string wantedContainer = path + kContainerExtension;
  auto fail = [&path](const char* why) {
    Log::write("Securing %s stopped: %s", lastPathComponent(path).c_str(), why);
    Log::write("Failed to encrypt: %s", path.c_str());
    return false;
  };

  // O_NONBLOCK: a FIFO put in the file's place must not hang the worker.
  FileHandle plain(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (plain.get() < 0) {
    // Gone already (secured by an earlier task, or removed): nothing to do.
    if (errno == ENOENT) return false;
    return fail(std::strerror(errno));
  }
  struct stat before {};
  if (::fstat(plain.get(), &before) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(before.st_mode)) return false;  // replaced by something that is not a file

  // A file dated ahead of the clock is given a short time to reach its date; beyond that it is
  // secured anyway (a file dated years ahead must not hold up the mount).
  Clock::Duration waited = Clock::Duration::zero();
  for (;;) {
    const Clock::Duration ahead = wallTimeOf(before.st_mtim) - Clock::now();
    if (ahead <= Clock::Duration::zero()) break;
    if (waited >= kMaxFutureModificationWait) {
      Log::write("%s is dated %s, in the future; securing it now", path.c_str(),
                 dateText(wallTimeOf(before.st_mtim)).c_str());
      break;
    }
    const Clock::Duration step =
        std::min<Clock::Duration>(ahead + std::chrono::milliseconds(10), kMaxFutureModificationWait - waited);
    std::this_thread::sleep_for(step);
    waited += step;
    if (::fstat(plain.get(), &before) != 0) return fail(std::strerror(errno));
  }

  const auto temporary = freeTemporaryFor(wantedContainer);
  if (!temporary) return fail("no temporary name");
  auto removeTemporary = [&temporary] { ::unlink(temporary->c_str()); };

  if (!collaborators.encrypt(path, *temporary)) {
    removeTemporary();
    return fail("the container could not be written");
  }
  FileHandle written(::open(temporary->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat writtenStat {};
  if (written.get() < 0 || ::fstat(written.get(), &writtenStat) != 0 || !S_ISREG(writtenStat.st_mode)) {
    removeTemporary();
    return fail("the container is missing");
  }
  if (!containerIsComplete(*temporary, static_cast<std::uint64_t>(before.st_size))) {
    removeTemporary();
    return fail("the container does not parse");
  }
  if (!copyAttributes(*temporary, written.get(), path, before)) {
    removeTemporary();
    return fail("the attributes could not be copied");
  }
  if (::fsync(written.get()) != 0) {
    removeTemporary();
    return fail(std::strerror(errno));
  }

  // The plain file must still be what was encrypted; a change made meanwhile is secured by the
  // next scan, never lost.
  struct stat now {};
  if (::fstat(plain.get(), &now) != 0 || !sameContent(before, now)) {
    removeTemporary();
    return fail("the file changed while it was secured");
  }

  // Never over an existing entry: a name taken meanwhile makes it choose again.
  const auto container = FileConflictHandler::moveToNonConflictingDestination(*temporary, wantedContainer);
  if (!container) {
    const int error = errno;
    removeTemporary();
    return fail(std::strerror(error));
  }
  if (!FileUtil::fsyncDirectoryOf(*container)) {
    ::unlink(container->c_str());
    return fail("the container's folder could not be synced");
  }

  struct stat current {};
  if (::lstat(path.c_str(), &current) != 0 || !sameContent(before, current)) {
    ::unlink(container->c_str());
    FileUtil::fsyncDirectoryOf(*container);
    return fail("the file changed while it was secured");
  }
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    ::unlink(container->c_str());
    FileUtil::fsyncDirectoryOf(*container);
    return fail(std::strerror(error));
  }
  // The removal is not synced on its own: should a crash undo it, the next scan secures the
  // file again under a free name, and nothing is lost.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Progress (progress loop)

void DirectoryEncryptor::Core::notifyFileEncrypted(const std::string& name) {
  std::int32_t total = 0;
  std::int32_t secured = 0;
  {
    // Read now, not when the file finished: updates posted by several workers may arrive out of
    // order, and the last one must show the final count.
    std::lock_guard<std::mutex> lock(stateMutex);
    total = totalItems;
    secured = securedItems;
  }
  // Refreshes are thinned by a random divisor, but the one that completes the batch is always
  // shown.
  const int divisor = 2 + static_cast<int>(random() % 3);
  if (auto ui = progressUi(); ui && (secured % divisor == 0 || secured >= total)) {
    ui->setItemsAndUpdate({{"totalItems", total}, {"securedItems", secured}, {"currentItem", name}});
  }
  closeWindowTimer.invalidate();
  closeWindowTimer = progressLoop.addTimer(kCloseWindowDelay, false, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->closeProgressWindow();
  });
}

void DirectoryEncryptor::Core::closeProgressWindow() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A batch that grew meanwhile keeps its counters; its next completion closes it.
    if (securedItems < totalItems) return;
    totalItems = 0;
    securedItems = 0;
  }
  if (auto ui = progressUi()) ui->close();
}

// ---------------------------------------------------------------------------------------------
// DirectoryEncryptor

DirectoryEncryptor::DirectoryEncryptor() : DirectoryEncryptor(Collaborators{}) {}

DirectoryEncryptor::DirectoryEncryptor(Collaborators collaborators)
    : core_(std::make_shared<Core>(std::move(collaborators))) {}

DirectoryEncryptor::~DirectoryEncryptor() {
  core_->scanOperations.cancelAllOperations();
  core_->scanOperations.waitUntilAllOperationsAreFinished();
  core_->encryptionOperations.cancelAllOperations();
  core_->encryptionOperations.waitUntilAllOperationsAreFinished();
}

void DirectoryEncryptor::scanAndEncryptDirectory(const std::string& path, bool synchronous) {
  Core* core = core_.get();
  const OperationHandle scan = core->scanOperations.addOperation([core, path] { core->scan(path); });
  if (!synchronous) return;
  scan.waitUntilFinished();
  core->encryptionOperations.waitUntilAllOperationsAreFinished();
}

void DirectoryEncryptor::scanAndEncryptDirectory(const std::string& path) { scanAndEncryptDirectory(path, false); }

void DirectoryEncryptor::setProgressUi(std::shared_ptr<EncryptionProgressUi> progressUi) {
  std::lock_guard<std::mutex> lock(core_->uiMutex);
  core_->collaborators.progressUi = std::move(progressUi);
}

std::shared_ptr<EncryptionProgressUi> DirectoryEncryptor::progressWindow() const { return core_->progressUi(); }

std::int32_t DirectoryEncryptor::totalItems() const {
  std::lock_guard<std::mutex> lock(core_->stateMutex);
  return core_->totalItems;
}

std::int32_t DirectoryEncryptor::securedItems() const {
  std::lock_guard<std::mutex> lock(core_->stateMutex);
  return core_->securedItems;
}

std::string DirectoryEncryptor::mostRecentItem() const {
  std::lock_guard<std::mutex> lock(core_->stateMutex);
  return core_->mostRecentItem;
}

std::optional<Clock::WallTime> DirectoryEncryptor::lastDirectoryScan() const {
  std::lock_guard<std::mutex> lock(core_->stateMutex);
  return core_->lastDirectoryScan;
}

bool DirectoryEncryptor::encryptFile(const std::string& path) { return core_->encryptFile(path); }

void DirectoryEncryptor::waitUntilIdle() {
  core_->scanOperations.waitUntilAllOperationsAreFinished();
  core_->encryptionOperations.waitUntilAllOperationsAreFinished();
}

bool DirectoryEncryptor::isContainerPath(const std::string& path) {
  const std::string_view extension(kContainerExtension);
  const std::string name = lastPathComponent(path);
  return name.size() > extension.size() &&
         equalsIgnoringAsciiCase(std::string_view(name).substr(name.size() - extension.size()), extension);
}

DirectoryEncryptor::EncryptFunction DirectoryEncryptor::encryptWithWriter(const UserKeyMaterial& material,
                                                                          FileKeyStore* keyStore) {
  return [&material, keyStore](const std::string& plainPath, const std::string& containerPath) {
    QuelvixFileWriterV2 writer(material, keyStore);
    return writer.encrypt(plainPath, containerPath, true);
  };
}

DirectoryEncryptor::EncryptFunction DirectoryEncryptor::encryptForSignedInUser() {
  return [](const std::string& plainPath, const std::string& containerPath) {
    const std::shared_ptr<QXFileKeyDatabase> cache = QXFileKeyDatabase::defaultCache();
    if (!cache) return false;  // every new key must reach the cache, or the file could not be read offline
    const CredentialsManagerKeyMaterial material;
    QuelvixFileWriterV2 writer(material, cache.get());
    return writer.encrypt(plainPath, containerPath, true);
  };
}

}  // namespace qx
