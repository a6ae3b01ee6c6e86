#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/runtime/thread.h"
#include "common/runtime/timer_handle.h"
#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

class QXOfflineAuditTrailReporterRequest;

// The queue of key uses served from the cache while offline ("<cache folder>/.alog"), and their
// replay to the server: every 20 hours while the account is set up, and at once when the client
// is back online.
//
// Each entry is the event map {"type", "serializedEvent"} as pretty JSON, encrypted with
// AES-256-CBC under a fixed key and a zero IV, so equal uses give equal rows: a replayed entry is
// deleted by its row id, never by its content. An entry the server rejects, or that cannot be
// read, is retried kMaxAttempts times, then moved to the table "audit_set_aside" and logged.
// The "attempts" column is added to older queues when they are opened; they stay readable.
//
// Thread-safe: adds and removes are serialised on one connection and may come from any thread;
// a report reads through a connection of its own while adds go on. Across processes, one report
// at a time: a report holds an flock on "<queue>.lock" until its replays ended; a report that
// finds it held sends nothing.
class QXOfflineAuditTrailReporter {
 public:
  static constexpr long kOfflineKeyUse = 0;
  static constexpr std::chrono::seconds kReportingInterval{72000};
  // Failed replays (rejected or unreadable) of one entry before it is set aside.
  static constexpr int kMaxAttempts = 5;

  // The process-wide reporter on getDefaultPath(), created on first use, never destroyed.
  static QXOfflineAuditTrailReporter* defaultReporter();
  // "<application cache folder>/.alog".
  static std::string getDefaultPath();

  // Opens (creating if needed) the queue at `logPath`; its folder is created if missing.
  explicit QXOfflineAuditTrailReporter(std::string logPath);
  // Stops periodic reporting and waits for the replays in flight.
  ~QXOfflineAuditTrailReporter();
  QXOfflineAuditTrailReporter(const QXOfflineAuditTrailReporter&) = delete;
  QXOfflineAuditTrailReporter& operator=(const QXOfflineAuditTrailReporter&) = delete;

  // Queues a use for later; `serializedEvent` is the key request's serialised form
  // (QXOfflineAuditTrailReporterRequest::serializeKeyRequest) and `type` kOfflineKeyUse. True
  // once the entry is stored; failures are logged and the event is lost.
  bool logOfflineEvent(const std::string& serializedEvent, long type);
  // Removes every stored entry equal to `event`.
  bool remove(const nlohmann::json& event);

  // Replays every queued entry (false, and nothing sent, when no one is signed in). Returns once
  // the replays are queued; entries whose replay is still running are not sent twice.
  bool reportNow();
  // A report every kReportingInterval (first one after the interval), on a thread of the
  // reporter's own.
  void startPeriodicReporting();
  void stopPeriodicReporting();
  bool isReportingPeriodically() const;

  // Closes the queue and deletes its file (another user signed in). The next logged event opens
  // a new, empty queue.
  void deleteLog();
  void closeLog();

  // Called by a replay on its worker: a successful one removes its entry.
  void requestComplete(QXOfflineAuditTrailReporterRequest& request,
                       const std::optional<Error>& error);

  // Waits until no report is being read and no replay is in flight, so a short-lived process may
  // exit without losing a use. False when `timeout` (real time) passed first.
  bool waitUntilIdle(std::chrono::steady_clock::duration timeout);
  // Replays in flight.
  std::size_t pendingReplayCount() const;
  // Rows in the queue; nullopt when it cannot be read.
  std::optional<std::size_t> entryCount();

  const std::string& logPath() const { return logPath_; }

  // The stored form of an event map, and back.
  static std::optional<Bytes> encryptEntry(const nlohmann::json& event);
  static std::optional<nlohmann::json> decryptEntry(ByteView blob);

 private:
  bool openLocked();
  // Opens (creating when new) the file as it is; openLocked() also checks it can be read.
  bool openFileLocked();
  void closeLocked();
  bool storeLocked(const Bytes& blob);
  // A failed replay of row `rowid` of queue `generation`: counted, and set aside at the limit.
  void recordFailure(long long rowid, std::uint64_t generation, const std::string& reason);
  void deleteRow(long long rowid, std::uint64_t generation);
  // With stateMutex_ held: lets another process report once nothing here reads or replays.
  void releaseReportLockIfIdleLocked();

  const std::string logPath_;

  // The serial database queue: one connection, one user at a time.
  std::mutex dbMutex_;
  sqlite3* db_ = nullptr;
  // Row ids restart in a new queue: a replay of a deleted queue must not touch the new one.
  std::uint64_t generation_ = 0;  // guarded by dbMutex_

  mutable std::mutex stateMutex_;
  std::condition_variable idle_;
  std::map<QXOfflineAuditTrailReporterRequest*, std::shared_ptr<QXOfflineAuditTrailReporterRequest>>
      reportRequests_;
  struct Replayed {
    long long rowid;
    std::uint64_t generation;
  };
  std::map<QXOfflineAuditTrailReporterRequest*, Replayed> replayedRows_;
  // Rows whose replay is running.
  std::set<long long> inFlight_;
  int reportsReading_ = 0;
  int reportLockFd_ = -1;

  mutable std::mutex timerMutex_;
  std::unique_ptr<Thread> reportingThread_;
  TimerHandle reportingTimer_;
};

}  // namespace qx
