/*
 * Runs every HTTP exchange of the process on one libcurl multi handle owned by a detached thread.
 * start and cancel only touch a mutex-guarded queue and cancel list, then wake the thread. The
 * thread's loop drains those commands, configures and adds easy handles, performs them and hands
 * finished ones to finish. finish turns the result into a Response and calls the completion on
 * that thread. Live transfers are owned by a map that only the transport thread touches.
 */
#include "common/server/http_transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/server/http_url.h"
#include "common/util/log.h"

namespace qx {
namespace {

// Where Debian keeps the hashed system certificates; used beside an extra CA file, because
// naming a CA file replaces curl's default bundle.
constexpr const char* kSystemCertificateFolder = "/etc/ssl/certs";
// Even a trickling reply may not hold a transfer for ever.
constexpr long kMaxTransferSeconds = 300;

// Owns its easy handle and header list and frees them when destroyed; POSTFIELDS and the error
// buffer point into this object, so it must outlive the handle's transfer.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpTransport::Request request;
  HttpTransport::Completion completion;
  Bytes body;
  bool overflow = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Caps the body at kMaxReplyBytes (64 MiB). Returning fewer bytes than offered makes curl abort
// with a write error, and the overflow flag lets finish replace that message.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > HttpTransport::kMaxReplyBytes) {
    t->overflow = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

}  // namespace

struct HttpTransport::Core {
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> added;  // guarded by mutex
  std::vector<std::uint64_t> cancelled;         // guarded by mutex
  std::uint64_t nextId = 1;                     // guarded by mutex
  CURLM* multi = nullptr;
  // Transport thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;

  void run();
  void drainCommands();
  bool configure(Transfer& t);
  void finish(CURL* easy, CURLcode result);
};

// Allocated once and never freed, matching the deleted destructor; the detached thread keeps a raw
// pointer to Core.
HttpTransport& HttpTransport::shared() {
  static HttpTransport* transport = new HttpTransport();
  return *transport;
}

HttpTransport::HttpTransport() : core_(std::make_unique<Core>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  core_->multi = curl_multi_init();
  std::thread([core = core_.get()] {
    pthread_setname_np(pthread_self(), "qx-transport");
    core->run();
  }).detach();
}

// Ids come from a counter read under the lock, so they are unique and start at 1. The wakeup
// interrupts curl_multi_poll so the new exchange starts without waiting out the 1-second poll.
std::uint64_t HttpTransport::start(Request request, Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->completion = std::move(completion);
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    id = core_->nextId++;
    t->id = id;
    core_->added.push_back(std::move(t));
  }
  curl_multi_wakeup(core_->multi);
  return id;
}

// A transfer still queued is dropped here and its completion never runs. Otherwise the id is
// passed to the transport thread, which ignores ids it no longer holds, such as exchanges that
// already finished.
void HttpTransport::cancel(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    auto it = std::find_if(core_->added.begin(), core_->added.end(),
                           [id](const auto& t) { return t->id == id; });
    if (it != core_->added.end()) {
      core_->added.erase(it);
      return;
    }
    core_->cancelled.push_back(id);
  }
  curl_multi_wakeup(core_->multi);
}

void HttpTransport::Core::run() {
  for (;;) {
    drainCommands();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

// Swaps the queues out under the lock and works outside it, so start and cancel never wait on
// curl. Each cancelled handle is removed from the multi handle before the erase destroys its easy
// handle.
void HttpTransport::Core::drainCommands() {
  std::deque<std::unique_ptr<Transfer>> toAdd;
  std::vector<std::uint64_t> toCancel;
  {
    std::lock_guard<std::mutex> lock(mutex);
    toAdd.swap(added);
    toCancel.swap(cancelled);
  }
  for (std::uint64_t id : toCancel) {
    auto it = transfers.find(id);
    if (it == transfers.end()) continue;
    curl_multi_remove_handle(multi, it->second->easy);
    transfers.erase(it);
  }
  for (auto& t : toAdd) {
    if (!configure(*t)) {
      Response r;
      r.transportCode = CURLE_FAILED_INIT;
      r.transportMessage = "The transfer could not be set up.";
      t->completion(std::move(r));
      continue;
    }
    curl_multi_add_handle(multi, t->easy);
    transfers.emplace(t->id, std::move(t));
  }
}

// CURLOPT_PRIVATE lets finish find the Transfer; NOSIGNAL avoids signal-based time-outs in a
// threaded process. Only http and https are allowed and redirects are not followed. ok stays false
// once any option fails.
bool HttpTransport::Core::configure(Transfer& t) {
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  const Request& r = t.request;
  bool ok = true;
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  // Certificate and host name checks stay on (libcurl's defaults); never switched off here.
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Naming a CA file replaces curl's default bundle, so the system certificate folder is named
  // too, keeping both trusted.
  if (r.caFile) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, r.caFile->c_str()));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, kSystemCertificateFolder));
  }
  // Converts the timeout, with at least 1 ms. The stall time is rounded up to whole seconds: 8000
  // ms gives 8 s, 1500 ms gives 2 s and 0 ms gives 1 s.
  const long timeoutMs = std::max<long>(1, static_cast<long>(r.timeout.count()));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeoutMs + 999) / 1000)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT, kMaxTransferSeconds));
  if (auto url = HttpUrl::parse(r.url); url && url->isLoopback()) {
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));  // a proxy must not see loopback traffic
  }
  // Any method other than GET or POST becomes CUSTOMREQUEST. A body turns on POST so it is still
  // sent: PUT with a body goes out as PUT with that body, DELETE with an empty body sends none.
  if (r.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    if (r.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    if (r.method == "POST" || !r.body.empty()) {
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()));
    }
  }
  for (const std::string& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  t.headers = curl_slist_append(t.headers, "Expect:");
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers));
  // Also fails when the header list is null, which would mean the "Expect:" append did not happen.
  return ok && t.headers != nullptr;
}

// Removes the handle from the multi handle first. It then moves the transfer out of the map, so
// the completion runs with the map already updated, and the easy handle is cleaned up when t goes
// out of scope after the completion. An HTTP error such as 404 still counts as CURLE_OK, with
// transportCode 0 and the status set.
void HttpTransport::Core::finish(CURL* easy, CURLcode result) {
  Transfer* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
  curl_multi_remove_handle(multi, easy);
  if (!raw) return;
  auto it = transfers.find(raw->id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers.erase(it);

  Response r;
  if (result == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t->body);
  } else {
    r.transportCode = result;
    r.transportMessage = curl_easy_strerror(result);
    // Curl's generic text is joined with its detailed error buffer, unless the body cap caused the
    // failure.
    if (t->overflow) {
      r.transportMessage = "The reply is larger than the client accepts.";
    } else if (t->errorBuffer[0]) {
      r.transportMessage += ": ";
      r.transportMessage += t->errorBuffer;
    }
  }
  t->completion(std::move(r));
}

}  // namespace qx
