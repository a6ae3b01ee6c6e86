/*
 * Walks each root on a background thread, skipping hidden entries, and queues one fetch for each
 * container file that parses, on a per-scan queue created with kMaxConcurrentFetches. A fetch
 * counts a key that was already cached when the scan began; otherwise it calls cacheKey. It
 * records the result under keyCacherLock_ and passes a snapshot to the delegate. Every delegate
 * call goes through withDelegate, which records the calling thread so that dropDelegate can wait
 * out calls still in flight.
 */
#include "common/keys/key_cacher_for_offline_access.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/util/log.h"

namespace qx {
namespace fs = std::filesystem;

namespace {

// Same shape as the error entries the delegate receives: the Error's domain, code and userInfo.
nlohmann::json errorJson(const Error& error) {
  return {{"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}};
}

}  // namespace

KeyCacherForOfflineAccess::Services KeyCacherForOfflineAccess::Services::standard() {
  Services s;
  s.cachedFingerprints = [] {
    auto cache = QXFileKeyDatabase::defaultCache();
    return cache ? cache->getAllCachedFingerprints() : std::set<std::string>{};
  };
  s.cacheKey = [](const QuelvixFileParser& parser) {
    return QXKeyManager::keyManager().cacheKeyForParserSynchrounous(parser);
  };
  s.reportedPath = [](const std::string& path) { return path; };
  return s;
}

KeyCacherForOfflineAccess::KeyCacherForOfflineAccess(Services services) : services_(std::move(services)) {}

// Dropping the delegate first keeps callbacks away while the scan is torn down; setting the flag
// and cancelling the queue let the join below return soon.
KeyCacherForOfflineAccess::~KeyCacherForOfflineAccess() {
  dropDelegate();
  cancelled_ = true;
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    queue = keyRequestQueue_;
  }
  if (queue) queue->cancelAllOperations();
  waitUntilFinished();
}

void KeyCacherForOfflineAccess::setCacherDelegate(KeyCacherForOfflineAccessDelegate* delegate) {
  dropDelegate();
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = delegate;
}

KeyCacherForOfflineAccessDelegate* KeyCacherForOfflineAccess::dropDelegate() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(delegateMutex_);
  KeyCacherForOfflineAccessDelegate* previous = delegate_;
  delegate_ = nullptr;
  // A call on this thread is the caller itself (a delegate closing from its own callback).
  delegateIdle_.wait(lock, [&] {
    // Waits until every caller still inside is this thread. Callers {other, self} give size 2 and
    // count 1, so it waits; {self} gives 1 == 1, so it returns.
    return delegateCallers_.size() == delegateCallers_.count(self);
  });
  return previous;
}

void KeyCacherForOfflineAccess::withDelegate(
    const std::function<void(KeyCacherForOfflineAccessDelegate&)>& call) {
  KeyCacherForOfflineAccessDelegate* d;
  // Keeps an iterator, not the thread id, so the erase removes only this call's entry when the
  // same thread is inside twice.
  std::multiset<std::thread::id>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    d = delegate_;
    if (!d) return;
    entry = delegateCallers_.insert(std::this_thread::get_id());
  }
  // Runs without delegateMutex_ held, so the delegate may call setCacherDelegate or close from
  // inside its callback.
  call(*d);
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegateCallers_.erase(entry);
  delegateIdle_.notify_all();
}

bool KeyCacherForOfflineAccess::isContainerName(const std::string& name) {
  static const std::string kExtension = ".quelvix";
  if (name.size() <= kExtension.size()) return false;
  for (std::size_t i = 0; i < kExtension.size(); ++i) {
    char c = name[name.size() - kExtension.size() + i];
    // Only ASCII capitals are folded, so "A.QuElViX" matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

void KeyCacherForOfflineAccess::scanMultiplePaths(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // Joining under threadMutex_ keeps at most one scan thread; this call blocks while a previous
  // scan still runs.
  if (scanThread_.joinable()) scanThread_.join();
  {
    // Reset before the thread exists, so a snapshot or cancel right after this call sees the new scan.
    std::lock_guard<std::mutex> counters(keyCacherLock_);
    cancelled_ = false;
    detections_ = 0;
    keysCached_ = 0;
    errors_ = nlohmann::json::array();
    keyRequestQueue_ = std::make_shared<OperationQueue>("qx-offline-keys", kMaxConcurrentFetches);
  }
  scanThread_ = std::thread([this, paths] { doScan(paths); });
}

void KeyCacherForOfflineAccess::waitUntilFinished() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (scanThread_.joinable()) scanThread_.join();
}

void KeyCacherForOfflineAccess::doScan(std::vector<std::string> paths) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    queue = keyRequestQueue_;
  }
  // Read once and shared by every queued fetch through the pointer, which keeps the set alive
  // until the last fetch ends.
  auto cached = std::make_shared<const std::set<std::string>>(
      services_.cachedFingerprints ? services_.cachedFingerprints() : std::set<std::string>{});

  for (const auto& root : paths) {
    if (cancelled_) break;
    Log::write("Starting caching scan for encrypted files in: %s", root.c_str());
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (cancelled_) break;
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      std::error_code typeError;
      if (!name.empty() && name[0] == '.') {
        // A hidden directory is not descended into; if its type cannot be read, only the entry
        // itself is skipped.
        if (entry.is_directory(typeError)) it.disable_recursion_pending();
        continue;
      }
      if (!entry.is_regular_file(typeError) || !isContainerName(name)) continue;
      const std::string path = entry.path().string();
      {
        QuelvixFileParser parser;
        // The parse only confirms that the file is a container; the parser is freed here, and
        // fetch parses the file again.
        if (!parser.initFromQuelvixFile(path)) continue;
      }
      std::lock_guard<std::mutex> lock(keyCacherLock_);
      // Checked under the lock that cancel() also takes after setting the flag, so nothing is
      // queued once cancel has taken the queue.
      if (cancelled_ || !queue) break;
      detections_ += 1;
      queue->addOperation([this, path, cached] { fetch(path, *cached); });
    }
  }
  if (cancelled_) Log::write("Caching scan cancelled");
  withDelegate([](auto& d) { d.scanComplete(); });

  if (queue) queue->waitUntilAllOperationsAreFinished();
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    // Cleared only if it is still this scan's queue; cancel() may already have moved it out.
    if (keyRequestQueue_ == queue) keyRequestQueue_.reset();
  }
  queue.reset();
  std::uint32_t detections;
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    detections = detections_;
  }
  withDelegate([](auto& d) { d.fetchingKeysComplete(); });
  Log::write("Ended scan! Detected %u encrypted files.", detections);
  Log::write("scanTime: %f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void KeyCacherForOfflineAccess::fetch(const std::string& path, const std::set<std::string>& cached) {
  // A fetch that starts after cancel returns without touching the counters, so it counts neither
  // as cached nor as an error.
  if (cancelled_) return;
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(path)) return;
  parser.setReportedFilePath(services_.reportedPath ? services_.reportedPath(path) : path);
  std::optional<Error> error;
  // A key that was already cached counts in keysCached_ without calling cacheKey.
  const bool alreadyCached = cached.count(QXKeyManager::fingerprintBase64FromData(parser.dna())) != 0;
  if (!alreadyCached) {
    // Without a cacheKey service, each uncached container is reported as an error with code -1.
    error = services_.cacheKey ? services_.cacheKey(parser) : Error::make(kQuelvixErrorDomain, -1, "no key fetcher");
  }
  nlohmann::json items;
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    if (error) {
      errors_.push_back({{"path", parser.reportedFilePath()}, {"error", errorJson(*error)}});
    } else {
      keysCached_ += 1;
    }
    // Taken under the same lock as the update, so the counts and errors agree; the delegate is
    // called only after the lock is released.
    items = snapshotLocked();
  }
  withDelegate([&](auto& d) { d.setItemsAndUpdate(items); });
}

nlohmann::json KeyCacherForOfflineAccess::snapshotLocked() const {
  return {{"encryptedFilesFound", detections_}, {"keysCached", keysCached_}, {"errors", errors_}};
}

nlohmann::json KeyCacherForOfflineAccess::snapshot() const {
  std::lock_guard<std::mutex> lock(keyCacherLock_);
  return snapshotLocked();
}

void KeyCacherForOfflineAccess::cancel() {
  cancelled_ = true;
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(keyCacherLock_);
    queue = std::move(keyRequestQueue_);
  }
  if (queue) {
    queue->cancelAllOperations();
    queue->waitUntilAllOperationsAreFinished();
  }
  withDelegate([](auto& d) { d.cancelComplete(); });
}

void KeyCacherForOfflineAccess::close() {
  // closeComplete is called only when a delegate was set, and only after dropDelegate has waited
  // for its other calls.
  if (KeyCacherForOfflineAccessDelegate* d = dropDelegate()) d->closeComplete();
}

}  // namespace qx
