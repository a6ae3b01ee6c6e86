// Many requests at once from several threads through the one transport thread: every request
// that is not cancelled reports exactly once, on the thread that executed it; cancelled or
// destroyed ones never report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/runtime/thread.h"
#include "common/server/quelvix_request.h"
#include "tests/server_request/test_server_process.h"

namespace qx::test {
namespace {

// Consumer key and secret written into the server's config and set on every request, so the server
// can check each signature against them.
const QuelvixConsumer kConsumer("concurrentConsumer", "concurrent secret");

// Delegate for one request: counts its reports, counts successes, and latches a flag if any report
// arrives on a thread other than the one that created it.
class Counter : public QuelvixRequestDelegate {
 public:
  explicit Counter(std::thread::id owner) : owner_(owner) {}
  void quelvixRequestDidFailWithError(QuelvixRequest&, const Error&) override { note(false); }
  void quelvixRequestDidFinishLoadingData(QuelvixRequest&, const Bytes&, bool) override {
    note(true);
  }
  // These fields are written without a lock on the worker thread, and the main thread reads them
  // only after joining that worker.
  int calls = 0;
  int successes = 0;
  bool wrongThread = false;

 private:
  void note(bool ok) {
    ++calls;
    successes += ok ? 1 : 0;
    // Once set, the flag stays true, so a single report on the wrong thread fails the check even
    // if later reports come on the owner thread.
    wrongThread = wrongThread || std::this_thread::get_id() != owner_;
  }
  std::thread::id owner_;
};

TEST(ConcurrentRequestsTest, EachReportsOnceOnItsOwnThread) {
  TempDir dir;
  const std::string config = dir.path() + "/config.json";
  std::ofstream(config) << nlohmann::json{
      {"consumer_key", kConsumer.key()},
      {"consumer_secret",
       kConsumer.secret()}}.dump();
  TestServerProcess server;
  ASSERT_TRUE(server.start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config})) << server.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/alerts";

  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  // One request and its own delegate, plus what the test does to the request right after
  // execute().
  struct Slot {
    std::unique_ptr<QuelvixRequest> request;
    std::unique_ptr<Counter> counter;
    enum { Run, Cancel, Destroy } fate = Run;
  };
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int threadsDone = 0;
  std::vector<std::unique_ptr<Thread>> workers;
  std::vector<std::vector<Slot>> slots(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::make_unique<Thread>("concurrent-" + std::to_string(t)));
  }
  for (int t = 0; t < kThreads; ++t) {
    // Each worker fills and reads only slots[t], so the slot vectors need no lock while workers
    // run. The captured locals stay alive because the main thread waits for every worker before
    // leaving the scope.
    workers[t]->loop().post([&, t] {
      const RunLoop loop = RunLoop::current();
      std::vector<Slot>& mine = slots[t];
      mine.resize(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        Slot& s = mine[i];
        // Fates repeat every four slots: i % 4 of 0 or 3 runs, 1 cancels, 2 destroys. With 12
        // slots that gives 6 Run, 3 Cancel and 3 Destroy per thread, and 24 Run requests in all.
        s.fate = i % 4 == 1 ? Slot::Cancel : i % 4 == 2 ? Slot::Destroy : Slot::Run;
        // The owner is the worker thread that executes this request, so a report only counts as
        // correct if it comes back on that same thread.
        s.counter = std::make_unique<Counter>(std::this_thread::get_id());
        s.request = std::make_unique<QuelvixRequest>();
        s.request->setUrl(url);
        s.request->setConsumer(kConsumer);
        s.request->setCaFile(std::nullopt);
        s.request->setDelegate(s.counter.get());
        s.request->execute();
        if (s.fate == Slot::Cancel) s.request->cancel();
        // Only the request is destroyed. The counter stays in the slot so the final checks can
        // confirm it was never called.
        if (s.fate == Slot::Destroy) s.request.reset();
      }
      // The wait only covers Run slots, because cancelled and destroyed requests are expected
      // never to report.
      const bool all = loop.runUntil(
          [&] {
            for (const Slot& s : mine) {
              if (s.fate == Slot::Run && s.counter->calls == 0) return false;
            }
            return true;
          },
          std::chrono::seconds(60));
      EXPECT_TRUE(all);
      // Any work already queued runs here, so a late report from a cancelled or destroyed request
      // would still reach its counter before the checks.
      loop.runPending();
      std::lock_guard<std::mutex> lock(doneMutex);
      threadsDone++;
      doneChanged.notify_all();
    });
  }
  {
    // This 90 second limit is longer than each worker's 60 second wait, so a worker that timed out
    // still reports done before the main thread gives up.
    std::unique_lock<std::mutex> lock(doneMutex);
    ASSERT_TRUE(doneChanged.wait_for(lock, std::chrono::seconds(90),
                                     [&] { return threadsDone == kThreads; }));
  }
  // Joining orders the workers' unlocked writes to the counters before the reads below.
  for (auto& w : workers) w->join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(i));
      const Slot& s = slots[t][i];
      EXPECT_FALSE(s.counter->wrongThread);
      if (s.fate == Slot::Run) {
        EXPECT_EQ(s.counter->calls, 1);
        EXPECT_EQ(s.counter->successes, 1);
      } else {
        EXPECT_EQ(s.counter->calls, 0);
      }
    }
  }
}

}  // namespace
}  // namespace qx::test
