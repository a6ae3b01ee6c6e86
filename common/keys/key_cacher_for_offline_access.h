#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/format/quelvix_file_parser.h"
#include "common/runtime/operation_queue.h"
#include "common/util/error.h"

namespace qx {

// Receives the progress of a key-caching scan. setItemsAndUpdate arrives on fetch threads with
// {"encryptedFilesFound", "keysCached", "errors": [{"path", "error": {domain, code, userInfo}}]};
// the others on the scan thread or the caller of cancel()/close().
class KeyCacherForOfflineAccessDelegate {
 public:
  virtual ~KeyCacherForOfflineAccessDelegate() = default;
  virtual void setItemsAndUpdate(const nlohmann::json& items) = 0;
  virtual void scanComplete() = 0;
  virtual void fetchingKeysComplete() = 0;
  virtual void cancelComplete() = 0;
  virtual void closeComplete() = 0;
};

// Makes files usable offline: walks folders for containers (hidden files and folders skipped)
// and fetches, ten at a time, the key of every container whose key is not cached yet
// (operation "CACHE"). Counters and the error list are only touched under one lock.
class KeyCacherForOfflineAccess {
 public:
  static constexpr int kMaxConcurrentFetches = 10;

  struct Services {
    // The fingerprints already cached; read once per scan.
    std::function<std::set<std::string>()> cachedFingerprints;
    // Fetches and caches one key (QXKeyManager::cacheKeyForParserSynchrounous).
    std::function<std::optional<Error>(const QuelvixFileParser& parser)> cacheKey;
    // The path the server is told for a container found at `path`.
    std::function<std::string(const std::string& path)> reportedPath;
    static Services standard();
  };

  KeyCacherForOfflineAccess() : KeyCacherForOfflineAccess(Services::standard()) {}
  explicit KeyCacherForOfflineAccess(Services services);
  // Cancels a scan in progress and waits for it.
  ~KeyCacherForOfflineAccess();
  KeyCacherForOfflineAccess(const KeyCacherForOfflineAccess&) = delete;
  KeyCacherForOfflineAccess& operator=(const KeyCacherForOfflineAccess&) = delete;

  // Not owned; must outlive the scan or be dropped with close(). Once this returns, the previous
  // delegate is no longer called (calls in flight on other threads are waited for).
  void setCacherDelegate(KeyCacherForOfflineAccessDelegate* delegate);
  void scan(const std::string& path) { scanMultiplePaths({path}); }
  // Starts the scan on a background thread and returns at once (a previous scan is waited for).
  void scanMultiplePaths(const std::vector<std::string>& paths);
  // Stops scanning and fetching, waits for the fetches already running (waiting ones are dropped
  // and not counted), then cancelComplete.
  void cancel();
  // Drops the delegate, waits for its calls in flight on other threads, then calls its
  // closeComplete; after close() returns the delegate is never called again.
  void close();
  // Blocks until the scan thread ended (after fetchingKeysComplete).
  void waitUntilFinished();

  // {"encryptedFilesFound", "keysCached", "errors"} now.
  nlohmann::json snapshot() const;
  bool isCancelled() const { return cancelled_.load(); }

  // Whether `name` is a container's name (".quelvix", any letter case).
  static bool isContainerName(const std::string& name);

 private:
  void doScan(std::vector<std::string> paths);
  void fetch(const std::string& path, const std::set<std::string>& cached);
  nlohmann::json snapshotLocked() const;
  // Calls `call` with the delegate, if any; counted in flight until it returns.
  void withDelegate(const std::function<void(KeyCacherForOfflineAccessDelegate&)>& call);
  // Clears the delegate and waits until no other thread is inside a call to it.
  KeyCacherForOfflineAccessDelegate* dropDelegate();

  Services services_;
  std::atomic<bool> cancelled_{false};

  mutable std::mutex keyCacherLock_;
  std::uint32_t detections_ = 0;
  std::uint32_t keysCached_ = 0;
  nlohmann::json errors_ = nlohmann::json::array();
  std::shared_ptr<OperationQueue> keyRequestQueue_;  // guarded by keyCacherLock_

  std::mutex delegateMutex_;
  std::condition_variable delegateIdle_;
  KeyCacherForOfflineAccessDelegate* delegate_ = nullptr;        // guarded by delegateMutex_
  std::multiset<std::thread::id> delegateCallers_;               // guarded by delegateMutex_

  std::mutex threadMutex_;
  std::thread scanThread_;
};

}  // namespace qx
