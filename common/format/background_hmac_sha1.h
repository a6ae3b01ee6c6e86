#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/format/hmac_sha1_stream.h"
#include "common/util/bytes.h"

namespace qx {

// HMAC-SHA1 over a stream whose MAC runs on a helper thread once the stream outgrows one batch,
// so a reader's MAC runs beside its cipher on the second core. Short streams stay on the
// caller's thread (no thread is started for them). Bytes are copied: callers may reuse theirs.
// One caller thread at a time.
class BackgroundHmacSha1 {
 public:
  static constexpr std::size_t kBatch = 256 * 1024;
  // Batches waiting for the helper: enough that neither side waits out the other's wake-up.
  static constexpr std::size_t kDepth = 4;

  BackgroundHmacSha1() = default;
  ~BackgroundHmacSha1();
  BackgroundHmacSha1(const BackgroundHmacSha1&) = delete;
  BackgroundHmacSha1& operator=(const BackgroundHmacSha1&) = delete;

  // False when the key is empty or the library refuses.
  bool start(ByteView key);
  // False when not started or once the MAC has failed (possibly on an earlier batch).
  bool update(ByteView data);
  // The 20-byte tag once every byte given is in; nullopt when not started or the MAC failed.
  std::optional<Bytes> finish();
  // Drops the stream and stops the helper; the object can start again.
  void reset();
  bool started() const { return started_; }

 private:
  // Queues `filling_` for the helper, waiting while kDepth batches are already queued.
  bool handOff();
  // Waits until the helper has taken in every queued batch (or drops them), then ends it; the
  // stream is the caller's again.
  bool settle(bool dropQueued);
  void body();

  bool started_ = false;
  HmacSha1Stream stream_;  // the helper's while it runs, otherwise the caller's
  Bytes filling_;

  std::mutex mutex_;
  std::condition_variable workQueued_;
  std::condition_variable workDone_;
  std::deque<Bytes> queued_;
  std::vector<Bytes> spare_;  // emptied batches, reused
  bool busy_ = false;         // the helper is MAC-ing a batch it took off the queue
  bool stop_ = false;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace qx
