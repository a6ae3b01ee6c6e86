#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// AES-256-CBC under a fixed key and a zero IV. Both steps are deterministic on purpose: an entry
// is removed by matching its stored blob.
//
// Thread-safe: adds and removes are serialised on one connection and may come from any thread;
// a report reads through a connection of its own while adds go on.
class QXOfflineAuditTrailReporter {
 public:
  static constexpr long kOfflineKeyUse = 0;
  static constexpr std::chrono::seconds kReportingInterval{72000};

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

  const std::string logPath_;

  // The serial database queue: one connection, one user at a time.
  std::mutex dbMutex_;
  sqlite3* db_ = nullptr;

  mutable std::mutex stateMutex_;
  std::condition_variable idle_;
  std::map<QXOfflineAuditTrailReporterRequest*, std::shared_ptr<QXOfflineAuditTrailReporterRequest>>
      reportRequests_;
  // Stored blobs whose replay is running.
  std::multiset<std::string> inFlight_;
  int reportsReading_ = 0;

  mutable std::mutex timerMutex_;
  std::unique_ptr<Thread> reportingThread_;
  TimerHandle reportingTimer_;
};

}  // namespace qx
