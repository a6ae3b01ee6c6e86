#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/syncback/fuse_sync_back_database_entry.h"
#include "common/runtime/clock.h"

namespace qx {

// The register of working-copy pairs, in memory only. Keys are exact paths: the storage file
// system tells names apart by case. One mutex guards both maps and every entry's plain fields;
// it is never held across I/O.
class FuseSyncBackDatabase {
 public:
  using Entry = FuseSyncBackDatabaseEntry;
  using EntryPtr = std::shared_ptr<Entry>;

  // A snapshot of the entries taken when the walk began; later changes do not disturb it.
  struct Iterator {
    std::shared_ptr<const std::vector<EntryPtr>> array;
    std::size_t index = 0;
  };

  // Both maps, for compound steps that must see them unchanged (see withLock).
  struct Maps {
    std::map<std::string, EntryPtr> bySource;
    std::map<std::string, EntryPtr> byTarget;
    // Source paths of pairs that left the maps but whose copy is still on disk (detached pairs,
    // copies being deleted): a new pair must not take such a path.
    std::multiset<std::string> reservedSources;
  };

  // Empties both maps; `path` names no file.
  int loadDatabase(const std::string& path);

  // A new entry under both paths (replacing what was there); the entry.
  EntryPtr addEntryWithSource(const std::string& source, const std::string& target);

  std::optional<std::string> sourceForTarget(const std::string& target) const;
  std::optional<std::string> targetForSource(const std::string& source) const;
  EntryPtr entryForTarget(const std::string& target) const;
  EntryPtr entryForSource(const std::string& source) const;

  bool setNeedsSync(bool flag, const std::string& target);
  bool targetNeedsSync(const std::string& target) const;
  bool setDecrypted(bool flag, const std::string& target);
  bool isDecrypted(const std::string& target) const;
  bool setCorrupted(bool flag, const std::string& target);
  bool isCorrupted(const std::string& target) const;
  bool setLastAccessTo(Clock::WallTime date, const std::string& target);
  bool setLastAccessToNowforTarget(const std::string& target);
  std::int32_t incrementReferenceCountForTarget(const std::string& target);
  // Never below 0: a release without an open is a bug, asserted in debug builds.
  std::int32_t decrementReferenceCountForTarget(const std::string& target);
  bool setSource(const std::string& source, const std::string& target);
  bool setTarget(const std::string& target, const std::string& source);
  bool removeEntryForTarget(const std::string& target);

  std::optional<Iterator> entryIterator() const;
  static std::optional<Iterator> incrementIterator(const Iterator& iterator);
  static std::optional<std::string> sourceForEntry(const Iterator& iterator);
  static std::optional<std::string> targetForEntry(const Iterator& iterator);
  // Removes the snapshot entry when `predicate(referenceCount, lastAccess)` answers true, and
  // only while the maps still hold that very entry (a replacement pair is never removed).
  bool removeEntry(const Iterator& iterator,
                   const std::function<bool(std::int32_t, Clock::WallTime)>& predicate);

  std::vector<EntryPtr> allEntries() const;
  std::size_t count() const;

  // Runs `fn(maps)` with the mutex held. `fn` must not call back into the database and must
  // not do I/O.
  template <typename Fn>
  auto withLock(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(maps_);
  }

  // Removes the entry's keys that still point at it; true when any did.
  static bool detachLocked(Maps& maps, const EntryPtr& pair);
  // Whether a new pair may take `source`.
  static bool sourceFreeLocked(const Maps& maps, const std::string& source);

 private:
  template <typename Fn>
  bool updateByTarget(const std::string& target, Fn&& fn);

  mutable std::mutex mutex_;
  mutable Maps maps_;
};

}  // namespace qx
