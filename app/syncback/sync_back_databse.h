#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/runtime/clock.h"

namespace qx {

// The list of plain copies in the local file cache and the containers they are written back to,
// kept in a small SQLite file so that it survives restarts. Sources are paths relative to the
// monitored folder ("/home/u/Dropbox/Secure/a.docx"); targets are absolute container paths.
// Dates are stored as seconds since 1970 (they come back with about 15 significant digits).
//
// Every operation opens its own connection, runs one statement and closes it: the list is
// touched a few times per cached file and scan, from three threads, and SQLite's file locking
// (with the shared busy time-out) is all the coordination that needs. Safe from any thread.
class SyncBackDatabse {
 public:
  using Date = Clock::WallTime;

  // One row of the list.
  struct Entry {
    std::optional<std::string> target;
    std::optional<Date> timestamp;
    std::optional<Date> latestSyncModificationDate;
  };

  // <cache folder>/com.quelvix.Quelvix/sbdb.<identifier>.sqlite; the folder is created.
  static std::string dbLocationForIdentifier(const std::string& identifier);

  // Opens (creating with the schema when new) the list file for `identifier`.
  bool loadDatabseForIdentifier(const std::string& identifier);
  // The same for an explicit file.
  bool loadDatabaseAtPath(const std::string& path);
  // Forgets the file; later operations fail until a load. True.
  bool closeDatabase();

  // Inserts `rel` (replacing a row already there, with its target and last-sync time).
  bool addEntryForFile(const std::string& rel);
  bool addEntryForFile(const std::string& rel, Date timestamp);
  // Inserts `rel` dated now unless it is listed already: a file a scan meets for the first time
  // must not wipe a registration made meanwhile.
  bool addEntryForFileUnlessListed(const std::string& rel);
  std::optional<Date> timestampFor(const std::string& rel);

  // Updates the row's target; an update that matches no row succeeds and changes nothing.
  bool addSyncBackTarget(const std::string& target, const std::string& rel, bool allowInsert = true);
  std::optional<std::string> syncBackTargetForFile(const std::string& rel);

  bool setModificationDateOfLatestSync(Date date, const std::string& rel);
  std::optional<Date> modificationDateOfLatestSyncFor(const std::string& rel);

  // The whole row in one look-up into `entry` (nullopt when there is none). False on a
  // database error, so a caller never takes a failed look-up for a missing row.
  bool entryFor(const std::string& rel, std::optional<Entry>* entry);

  // Removes `rel` and every source inside it ("/a/b" takes "/a/b/x" but not "/a/bc"). Letters
  // are compared exactly and "%" or "_" are plain characters.
  bool removeEntryForFile(const std::string& rel);
  std::set<std::string> allFileNames();

 private:
  std::string path() const;

  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace qx
