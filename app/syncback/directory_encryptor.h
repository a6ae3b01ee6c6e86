#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/syncback/encryption_progress_ui.h"
#include "common/format/file_key_store.h"
#include "common/format/user_key_material.h"
#include "common/runtime/clock.h"
#include "common/runtime/run_loop.h"

namespace qx {

// Secures the storage root before the view is mounted: every plain regular file found there is
// turned into a container beside it, and the plain file is deleted once the container is safely
// on disk. Scans run one at a time on a queue of their own; at most five files are secured at
// once. Hidden names (at any depth) and files the Dropbox rules ignore are left alone, and so is
// anything that is not a regular file (symlinks, FIFOs, sockets, devices).
class DirectoryEncryptor {
 public:
  // Writes the complete container for the plain file at the container path (created or
  // replaced) and caches its key. True only when the container is complete.
  using EncryptFunction = std::function<bool(const std::string& plainPath, const std::string& containerPath)>;

  struct Collaborators {
    // Whether a user is signed in; default CredentialsManager::isLoggedIn.
    std::function<bool()> isLoggedIn;
    // Files the Dropbox client ignores (full path); absent = none.
    std::function<bool(const std::string& path)> isIgnoredFile;
    // Default: encryptForSignedInUser().
    EncryptFunction encrypt;
    // Progress; absent = not shown.
    std::shared_ptr<EncryptionProgressUi> progressUi;
    // Loop of the progress calls and the close timer; default RunLoop::main().
    std::optional<RunLoop> progressLoop;
  };

  static constexpr const char* kContainerExtension = ".quelvix";
  static constexpr int kMaxConcurrentEncryptions = 5;
  // The progress closes this long after the last file finished.
  static constexpr Clock::Duration kCloseWindowDelay = std::chrono::seconds(3);
  // How long a file dated in the future is given to reach its own date before it is secured.
  static constexpr Clock::Duration kMaxFutureModificationWait = std::chrono::seconds(2);

  DirectoryEncryptor();
  explicit DirectoryEncryptor(Collaborators collaborators);
  // Drops waiting work (those files stay plain until the next scan) and waits for running work.
  ~DirectoryEncryptor();
  DirectoryEncryptor(const DirectoryEncryptor&) = delete;
  DirectoryEncryptor& operator=(const DirectoryEncryptor&) = delete;

  // Scans `path` and queues its plain files. With `synchronous`, returns once the scan and every
  // queued encryption finished. Must not be called from the encryptor's own operations.
  void scanAndEncryptDirectory(const std::string& path, bool synchronous);
  void scanAndEncryptDirectory(const std::string& path);

  void setProgressUi(std::shared_ptr<EncryptionProgressUi> progressUi);
  std::shared_ptr<EncryptionProgressUi> progressWindow() const;

  // Counters of the current batch (back to 0 when its progress closes).
  std::int32_t totalItems() const;
  std::int32_t securedItems() const;
  // File name of the last finished file.
  std::string mostRecentItem() const;
  // When the last scan ended.
  std::optional<Clock::WallTime> lastDirectoryScan() const;

  // Secures one plain file on the calling thread. True when its container replaced it; false
  // leaves the plain file where it was and no container or temporary file behind.
  bool encryptFile(const std::string& path);

  // Blocks until no scan and no encryption waits or runs.
  void waitUntilIdle();

  // Whether a name carries the container extension (without regard to case).
  static bool isContainerPath(const std::string& path);

  // A writer per call with the given key material; the key of each container goes to
  // `keyStore`. Both must outlive every use of the function.
  static EncryptFunction encryptWithWriter(const UserKeyMaterial& material, FileKeyStore* keyStore);
  // The signed-in user's key material and the default key cache, looked up at each call.
  static EncryptFunction encryptForSignedInUser();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qx
