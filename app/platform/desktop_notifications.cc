/*
 * Posts desktop notifications over the session D-Bus and hands a notification's user info back
 * when the user activates it. start() opens the bus, subscribes to the server's ActionInvoked and
 * NotificationClosed signals and runs watch() on a thread, while notify() sends Notify calls on
 * the same bus. Every use of the bus holds mutex_, so the signal handler only moves matched
 * entries from remembered_ to activated_, and watch() calls the callback on them with the lock
 * released. An eventfd wakes the watcher out of poll() whenever notify() or stop() has touched the
 * bus.
 */
#include "app/platform/desktop_notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/util/log.h"
#include "common/util/utf8.h"

namespace qx {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// A notification daemon that hangs must not hold up whoever notifies.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

// D-Bus strings must be UTF-8 without NUL; names from disk need be neither.
std::string validUtf8(std::string_view text) {
  // Each byte that cannot start a complete sequence the checker accepts becomes one U+FFFD, and
  // scanning resumes at the next byte, so a lone 0xE2 at the end yields a single replacement; a
  // NUL lead byte is replaced too.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view sequence = text.substr(i, length);
    if (lead != 0 && sequence.size() == length && Utf8::isValid(sequence)) {
      out.append(sequence);
      i += length;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// Notification servers may read the body as markup; ours is plain text.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// poll()'s timeout for sd-bus's own deadline (absolute, CLOCK_MONOTONIC).
int pollTimeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  // UINT64_MAX means sd-bus has no pending deadline, so poll() may block until the socket or the
  // eventfd wakes it.
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUsec) return 0;
  // Rounds up so poll() does not return just before the deadline: 1500 us left gives (1500 + 999)
  // / 1000 = 2 ms; the 60 s cap keeps the value within int.
  return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, 60'000));
}

}  // namespace

struct DesktopNotifications::SignalHandler {
  static int run(sd_bus_message* message, void* userdata, sd_bus_error* error);
};

DesktopNotifications::~DesktopNotifications() { stop(); }

bool DesktopNotifications::start(Activated onActivated) {
  // start() and stop() both take lifecycleMutex_ before mutex_, so the two locks are always
  // acquired in one order.
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (bus_ != nullptr) return true;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    if (!reportedNoBus_) {
      Log::write(Log::Level::Info, "no session bus (%s): notifications stay in the log", std::strerror(-r));
    }
    reportedNoBus_ = true;
    return false;
  }
  // Floating matches: they go with the bus.
  r = sd_bus_match_signal(bus, nullptr, kService, kPath, kInterface, "ActionInvoked", SignalHandler::run, this);
  if (r >= 0) r = sd_bus_match_signal(bus, nullptr, kService, kPath, kInterface, "NotificationClosed", SignalHandler::run,
                                       this);
  // The eventfd is only made once both matches are in; the log then shows either the eventfd errno
  // or the sd-bus code of the failed match, and closing the bus also drops any match already
  // added.
  const int wakeFd = r >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wakeFd < 0) {
    if (!reportedNoBus_) {
      Log::write(Log::Level::Info, "cannot watch desktop notifications (%s): notifications stay in the log",
                 std::strerror(r < 0 ? -r : errno));
    }
    reportedNoBus_ = true;
    sd_bus_flush_close_unref(bus);
    return false;
  }
  bus_ = bus;
  wakeFd_ = wakeFd;
  onActivated_ = std::move(onActivated);
  stopping_ = false;
  // The watcher starts last, after bus_ and wakeFd_ are set, and can only take mutex_ once this
  // function releases it.
  watcher_ = std::thread([this] { watch(); });
  return true;
}

void DesktopNotifications::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  // The thread is moved out under the lock but joined without it, since watch() needs mutex_ to
  // see stopping_ and return.
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake();
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) watcher.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The bus is closed only after the join, so the watcher cannot be inside sd-bus at that point;
  // the cleared lists mean a later start() begins with nothing activatable.
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  remembered_.clear();
  activated_.clear();
  onActivated_ = nullptr;
}

bool DesktopNotifications::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bus_ != nullptr;
}

std::optional<std::uint32_t> DesktopNotifications::notify(const std::string& title, const std::string& text,
                                                          const nlohmann::json& userInfo) {
  // Validation and escaping run before taking mutex_, so the lock covers only bus work.
  const bool activatable = userInfo.is_object() && !userInfo.empty();
  const std::string summary = validUtf8(title);
  const std::string body = escapeMarkup(validUtf8(text));
  const std::uint32_t replacesId = 0;
  const std::int32_t expireTimeout = -1;

  std::lock_guard<std::mutex> lock(mutex_);
  if (bus_ == nullptr) return std::nullopt;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &call, kService, kPath, kInterface, "Notify");
  if (r >= 0) {
    // Arguments follow the Notify signature: application name, replaced id 0 for a new
    // notification, no icon, summary, body, one action id/label pair or none, an empty hints
    // dictionary and timeout -1 for the server's default.
    r = activatable ? sd_bus_message_append(call, "susssasa{sv}i", "Quelvix", replacesId, "", summary.c_str(),
                                            body.c_str(), 2, kDefaultAction, "Open", 0, expireTimeout)
                    : sd_bus_message_append(call, "susssasa{sv}i", "Quelvix", replacesId, "", summary.c_str(),
                                            body.c_str(), 0, 0, expireTimeout);
  }
  if (r >= 0) r = sd_bus_call(bus_, call, kCallTimeoutUsec, &error, &reply);
  std::uint32_t id = 0;
  // Any failing step leaves r negative and skips the rest; the log prefers a D-Bus error name over
  // the errno text.
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  if (r < 0) {
    Log::write(Log::Level::Info, "the desktop notification was not shown (%s)",
               error.name != nullptr ? error.name : std::strerror(-r));
  } else if (activatable) {
    // Only a notification the server accepted and that carries user info is remembered, under the
    // id the server returned.
    remember(id, userInfo);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  // The call may have read signals off the socket: the watcher is to look at them now.
  wake();
  if (r < 0) return std::nullopt;
  return id;
}

int DesktopNotifications::SignalHandler::run(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // Runs inside sd_bus_process() or sd_bus_call(), so mutex_ is held.
  auto* self = static_cast<DesktopNotifications*>(userdata);
  std::uint32_t id = 0;
  // Both subscribed signals arrive here: ActionInvoked carries an id and an action key,
  // NotificationClosed is read for its id alone.
  const bool invoked = sd_bus_message_is_signal(message, kInterface, "ActionInvoked") > 0;
  const char* action = nullptr;
  if (invoked ? sd_bus_message_read(message, "us", &id, &action) < 0 : sd_bus_message_read(message, "u", &id) < 0) {
    return 0;
  }
  // Other actions are not ours; the notification stays activatable.
  if (invoked && std::string_view(action) != kDefaultAction) return 0;
  auto& remembered = self->remembered_;
  auto it = std::find_if(remembered.begin(), remembered.end(), [id](const auto& entry) { return entry.first == id; });
  if (it == remembered.end()) return 0;
  // An activation queues the user info for watch() to deliver; a close just forgets the entry, so
  // each notification is delivered at most once.
  if (invoked) self->activated_.push_back(std::move(it->second));
  remembered.erase(it);
  return 0;
}

void DesktopNotifications::watch() {
  for (;;) {
    std::vector<nlohmann::json> activated;
    struct pollfd fds[2] = {{-1, 0, 0}, {wakeFd_, POLLIN, 0}};
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      int r = 0;
      // Each sd_bus_process() call handles at most one message; looping until it returns 0 drains
      // the queue, running SignalHandler::run for each matched signal.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        Log::write(Log::Level::Info, "lost the session bus (%s): notifications can no longer be activated",
                   std::strerror(-r));
        // Returning ends the watcher while bus_ stays open, so notify() still works but
        // activations are no longer delivered.
        return;
      }
      activated.swap(activated_);
      // The fd, the events and the timeout are fetched afresh each turn because what sd-bus waits
      // for changes, for example POLLOUT while output is queued.
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      timeoutMs = pollTimeoutMs(bus_);
    }
    // Unlocked: the callback may notify again.
    for (const auto& userInfo : activated) {
      if (onActivated_) onActivated_(userInfo);
    }
    // EINTR just loops again; reading the eventfd resets its counter so the next poll() can block.
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
}

void DesktopNotifications::remember(std::uint32_t id, const nlohmann::json& userInfo) {
  // An id the server hands out again replaces the older entry; past kMaxRemembered the oldest go
  // first, so the 101st notification forgets the first.
  std::erase_if(remembered_, [id](const auto& entry) { return entry.first == id; });
  remembered_.emplace_back(id, userInfo);
  while (remembered_.size() > kMaxRemembered) remembered_.pop_front();
}

void DesktopNotifications::wake() {
  // wakeFd_ is -1 before start() and after stop(), when there is no watcher to wake; each write
  // adds to the counter and keeps it readable until the watcher reads it.
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace qx
