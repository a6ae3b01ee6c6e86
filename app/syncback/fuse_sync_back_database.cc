/*
 * Keeps an in-memory two-way index of working-copy pairs: each shared Entry is reachable by its
 * source path and its target path. Every read and write takes the one mutex, and flag setters go
 * through updateByTarget. Removal goes through detachLocked, which erases only the keys that still
 * point at the given entry, so a pair that has replaced it under the same path survives. Walks use
 * a vector snapshot held by the Iterator, so removals during a walk leave it intact and the walked
 * entries alive.
 */
#include "app/syncback/fuse_sync_back_database.h"

#include <cassert>
#include <filesystem>

#include "common/util/log.h"

namespace qx {
namespace {

// Used only to shorten paths in the failure log lines.
std::string lastComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Resetting to a default Maps also clears reservedSources.
int FuseSyncBackDatabase::loadDatabase(const std::string& /*path*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  maps_ = Maps{};
  return 0;
}

FuseSyncBackDatabase::EntryPtr FuseSyncBackDatabase::addEntryWithSource(const std::string& source,
                                                                       const std::string& target) {
  // Built before taking the mutex, so the allocation is not done under the lock.
  auto entry = std::make_shared<Entry>(source, target);
  std::lock_guard<std::mutex> lock(mutex_);
  // Both old holders are detached from both maps. For example, with A = (s, t1) present, adding
  // (s, t2) removes bySource[s] and also byTarget[t1], so t1 no longer resolves to A.
  if (auto it = maps_.bySource.find(source); it != maps_.bySource.end()) detachLocked(maps_, it->second);
  if (auto it = maps_.byTarget.find(target); it != maps_.byTarget.end()) detachLocked(maps_, it->second);
  maps_.bySource[source] = entry;
  maps_.byTarget[target] = entry;
  return entry;
}

std::optional<std::string> FuseSyncBackDatabase::sourceForTarget(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(target);
  if (it == maps_.byTarget.end()) return std::nullopt;
  return it->second->sourcePath;
}

std::optional<std::string> FuseSyncBackDatabase::targetForSource(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.bySource.find(source);
  if (it == maps_.bySource.end()) return std::nullopt;
  return it->second->targetPath;
}

FuseSyncBackDatabase::EntryPtr FuseSyncBackDatabase::entryForTarget(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(target);
  return it == maps_.byTarget.end() ? nullptr : it->second;
}

FuseSyncBackDatabase::EntryPtr FuseSyncBackDatabase::entryForSource(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.bySource.find(source);
  return it == maps_.bySource.end() ? nullptr : it->second;
}

// Runs `fn` on the entry with the mutex held; when the target is absent it returns false and never
// calls `fn`.
template <typename Fn>
bool FuseSyncBackDatabase::updateByTarget(const std::string& target, Fn&& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(target);
  if (it == maps_.byTarget.end()) return false;
  fn(*it->second);
  return true;
}

bool FuseSyncBackDatabase::setNeedsSync(bool flag, const std::string& target) {
  if (updateByTarget(target, [&](Entry& e) { e.needsSync = flag; })) return true;
  Log::write("FAILED to set needsSync to %d (%s) -- no entry!!", flag ? 1 : 0, lastComponent(target).c_str());
  return false;
}

bool FuseSyncBackDatabase::targetNeedsSync(const std::string& target) const {
  auto entry = entryForTarget(target);
  // The entry is found under one lock and its flag is read under a second one. The shared_ptr
  // keeps the entry alive even if it is removed between the two.
  return entry && withLock([&](Maps&) { return entry->needsSync; });
}

bool FuseSyncBackDatabase::setDecrypted(bool flag, const std::string& target) {
  if (updateByTarget(target, [&](Entry& e) { e.decrypted = flag; })) return true;
  Log::write("FAILED to set setDecrypted to %d (%s) -- no entry!!", flag ? 1 : 0, lastComponent(target).c_str());
  return false;
}

bool FuseSyncBackDatabase::isDecrypted(const std::string& target) const {
  auto entry = entryForTarget(target);
  return entry && withLock([&](Maps&) { return entry->decrypted; });
}

bool FuseSyncBackDatabase::setCorrupted(bool flag, const std::string& target) {
  if (updateByTarget(target, [&](Entry& e) { e.corrupted = flag; })) return true;
  Log::write("FAILED to set setCorrupted to %d (%s) -- no entry!!", flag ? 1 : 0, lastComponent(target).c_str());
  return false;
}

bool FuseSyncBackDatabase::isCorrupted(const std::string& target) const {
  auto entry = entryForTarget(target);
  return entry && withLock([&](Maps&) { return entry->corrupted; });
}

bool FuseSyncBackDatabase::setLastAccessTo(Clock::WallTime date, const std::string& target) {
  // Unlike the flag setters, a missing entry is not logged here.
  return updateByTarget(target, [&](Entry& e) { e.lastAccess = date; });
}

bool FuseSyncBackDatabase::setLastAccessToNowforTarget(const std::string& target) {
  return setLastAccessTo(Clock::now(), target);
}

std::int32_t FuseSyncBackDatabase::incrementReferenceCountForTarget(const std::string& target) {
  // Returns 0 both for an unknown target and for a count that is really 0.
  std::int32_t count = 0;
  updateByTarget(target, [&](Entry& e) { count = ++e.referenceCount; });
  return count;
}

std::int32_t FuseSyncBackDatabase::decrementReferenceCountForTarget(const std::string& target) {
  std::int32_t count = 0;
  updateByTarget(target, [&](Entry& e) {
    assert(e.referenceCount > 0 && "release without an open");
    // In builds without assertions the count stays at 0 rather than going negative.
    if (e.referenceCount > 0) --e.referenceCount;
    count = e.referenceCount;
  });
  return count;
}

bool FuseSyncBackDatabase::setSource(const std::string& source, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(target);
  if (it == maps_.byTarget.end()) return false;
  EntryPtr entry = it->second;
  // The old source key is erased only while it still maps to this entry, so another pair that took
  // that path keeps it.
  if (auto old = maps_.bySource.find(entry->sourcePath); old != maps_.bySource.end() && old->second == entry) {
    maps_.bySource.erase(old);
  }
  entry->sourcePath = source;
  maps_.bySource[source] = entry;
  return true;
}

// Mirrors setSource: it finds the entry by source and re-keys its target.
bool FuseSyncBackDatabase::setTarget(const std::string& target, const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.bySource.find(source);
  if (it == maps_.bySource.end()) return false;
  EntryPtr entry = it->second;
  if (auto old = maps_.byTarget.find(entry->targetPath); old != maps_.byTarget.end() && old->second == entry) {
    maps_.byTarget.erase(old);
  }
  entry->targetPath = target;
  maps_.byTarget[target] = entry;
  return true;
}

bool FuseSyncBackDatabase::removeEntryForTarget(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(target);
  if (it == maps_.byTarget.end()) return false;
  EntryPtr entry = it->second;
  return detachLocked(maps_, entry);
}

std::optional<FuseSyncBackDatabase::Iterator> FuseSyncBackDatabase::entryIterator() const {
  auto all = std::make_shared<std::vector<EntryPtr>>(allEntries());
  if (all->empty()) return std::nullopt;
  return Iterator{std::move(all), 0};
}

std::optional<FuseSyncBackDatabase::Iterator> FuseSyncBackDatabase::incrementIterator(const Iterator& iterator) {
  // Ends at the last element. For example, with size 3 and index 2, 2 + 1 >= 3 gives nullopt.
  if (!iterator.array || iterator.index + 1 >= iterator.array->size()) return std::nullopt;
  return Iterator{iterator.array, iterator.index + 1};
}

std::optional<std::string> FuseSyncBackDatabase::sourceForEntry(const Iterator& iterator) {
  if (!iterator.array || iterator.index >= iterator.array->size()) return std::nullopt;
  return (*iterator.array)[iterator.index]->sourcePath;
}

std::optional<std::string> FuseSyncBackDatabase::targetForEntry(const Iterator& iterator) {
  if (!iterator.array || iterator.index >= iterator.array->size()) return std::nullopt;
  return (*iterator.array)[iterator.index]->targetPath;
}

bool FuseSyncBackDatabase::removeEntry(const Iterator& iterator,
                                       const std::function<bool(std::int32_t, Clock::WallTime)>& predicate) {
  if (!iterator.array || iterator.index >= iterator.array->size()) return false;
  // The snapshot's shared_ptr keeps the entry alive, but its fields are read only after the lock
  // is taken.
  const EntryPtr& entry = (*iterator.array)[iterator.index];
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.byTarget.find(entry->targetPath);
  // Identity check: a pair re-added under the same target after the snapshot is a different
  // pointer, so nothing is removed.
  if (it == maps_.byTarget.end() || it->second != entry) return false;
  // The predicate runs with the mutex held, so it must not call back into the database.
  if (!predicate(entry->referenceCount, entry->lastAccess)) return false;
  return detachLocked(maps_, entry);
}

std::vector<FuseSyncBackDatabase::EntryPtr> FuseSyncBackDatabase::allEntries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EntryPtr> out;
  out.reserve(maps_.bySource.size());
  // Entries come from bySource, so the snapshot is ordered by source path.
  for (const auto& [source, entry] : maps_.bySource) out.push_back(entry);
  return out;
}

std::size_t FuseSyncBackDatabase::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maps_.bySource.size();
}

bool FuseSyncBackDatabase::detachLocked(Maps& maps, const EntryPtr& pair) {
  // For example, if an entry's source key was since taken by another pair, only its target key is
  // erased, and the result is still true.
  const EntryPtr entry = pair;  // `pair` may live in a map node erased below
  bool removed = false;
  if (auto it = maps.bySource.find(entry->sourcePath); it != maps.bySource.end() && it->second == entry) {
    maps.bySource.erase(it);
    removed = true;
  }
  if (auto it = maps.byTarget.find(entry->targetPath); it != maps.byTarget.end() && it->second == entry) {
    maps.byTarget.erase(it);
    removed = true;
  }
  return removed;
}

bool FuseSyncBackDatabase::sourceFreeLocked(const Maps& maps, const std::string& source) {
  // Both a live pair and any reservation, which may be held more than once in the multiset, keep a
  // source path taken.
  return maps.bySource.count(source) == 0 && maps.reservedSources.count(source) == 0;
}

}  // namespace qx
