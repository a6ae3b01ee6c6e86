// DesktopNotifications and FileManagerReveal against a private session bus: the test runs its own
// dbus-daemon (no service activation) and serves the desktop's objects itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform/command_runner.h"
#include "app/platform/desktop_notifications.h"
#include "app/platform/file_manager_reveal.h"
#include "common/format/format_test_support.h"
#include "common/runtime/test_signal.h"

namespace qx {
namespace {

using testing::TempDir;

// nullopt tells unset apart from set to empty, so restoreEnvironment can unset a variable rather
// than set it to "".
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A dbus-daemon of the test's own, listening in `dir`. It dies with the test process, and is
// killed and reaped when this object goes.
class BusDaemon {
 public:
  // Kills and reaps the daemon if the test has not already done so.
  ~BusDaemon() { stop(); }

  // The daemon's address once it listens; nullopt when it could not be started.
  std::optional<std::string> start(const std::string& dir) {
    // Found through PATH; without dbus-daemon start() returns nullopt, and SetUp's assertion
    // fails.
    const auto program = CommandRunner::findOnPath("dbus-daemon");
    if (!program) return std::nullopt;
    // No service folders: nothing on the test's bus is ever activated from the real system.
    const std::string config = dir + "/bus.conf";
    // A session bus on a socket in `dir` with EXTERNAL authentication, and a policy that lets
    // anyone send, eavesdrop and own any name, so FakeDesktop can claim the notification and file
    // manager names. No service folder is listed, so nothing is activated.
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path=" << dir << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int address[2];
    // Close-on-exec keeps both ends out of other children; the child clears the flag on the write
    // end only, so the daemon can print its address there.
    if (::pipe2(address, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> args = {*program, "--nofork", "--config-file=" + config,
                                     "--print-address=" + std::to_string(address[1])};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Between fork and execv the child only calls prctl, fcntl, execv and _exit; SIGKILL on parent
    // death stops the daemon from outliving a crashed test.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(address[1], F_SETFD, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(address[1]);
    // Reads until a newline arrives, the pipe reaches end of file, or TestSignal::kTimeout passes;
    // polling every 100 ms keeps the deadline checked. An address may come in pieces, such as
    // "unix:path=…" followed by "\n", so reads are appended.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + TestSignal::kTimeout;
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd fd = {address[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(address[0], buffer, sizeof buffer);
      // End of file before a newline means the daemon exited (for example _exit 127 after a failed
      // execv), which leaves no address.
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(address[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos) return std::nullopt;
    // Only the first line, without its newline, is the address.
    return line.substr(0, end);
  }

  // Retries waitpid on EINTR; resetting pid_ makes the second call (TearDown, then the destructor)
  // do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The desktop's side of the bus: a notification server and a file manager, served on a thread,
// recording what they are asked.
class FakeDesktop {
 public:
  // answerNotify false records Notify without replying; fileManager false leaves the file manager
  // name unowned; failShowItems answers ShowItems with an error.
  struct Options {
    bool notifications = true;
    bool answerNotify = true;
    bool fileManager = true;
    bool failShowItems = false;
  };
  struct NotifyCall {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    // Only the number of hint entries is kept; their contents are skipped.
    int hints = 0;
    std::int32_t timeout = 0;
  };
  struct ShowItemsCall {
    std::vector<std::string> uris;
    std::string startupId;
  };

  ~FakeDesktop() { stop(); }

  bool start(const Options& options) {
    options_ = options;
    stopping_ = false;
    // Connects to the session bus, which SetUp points at the test's daemon through
    // DBUS_SESSION_BUS_ADDRESS. On a failure below, bus_ stays open until stop() closes it.
    if (sd_bus_open_user(&bus_) < 0) return false;
    // The vtables are static and shared, and `this` is passed as userdata, so each handler finds
    // its FakeDesktop.
    static const sd_bus_vtable kNotifications[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ActionInvoked", "us", 0),
        SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kFileManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", onShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    if (options.notifications &&
        (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  kNotifications, this) < 0 ||
         sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)) {
      return false;
    }
    if (options.fileManager &&
        (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                  kFileManager, this) < 0 ||
         sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0)) {
      return false;
    }
    // serve() polls this eventfd next to the bus so that stop() can wake it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // Joins serve() before unreferencing bus_, since serve uses it. Clearing the records and
  // resetting nextId_ lets a test restart the desktop in a loop and see only its new calls, with
  // ids starting again at 41.
  void stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    std::lock_guard<std::mutex> lock(recordMutex_);
    notifies_.clear();
    showItems_.clear();
    nextId_ = 41;
  }

  bool emitActionInvoked(std::uint32_t id, const char* action) {
    // busMutex_ keeps this away from serve()'s processing of the same connection; the flush writes
    // the signal before returning, so a test can rely on it being sent.
    std::lock_guard<std::mutex> lock(busMutex_);
    return sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                              "ActionInvoked", "us", id, action) >= 0 &&
           sd_bus_flush(bus_) >= 0;
  }

  bool emitClosed(std::uint32_t id) {
    const std::uint32_t dismissed = 2;
    std::lock_guard<std::mutex> lock(busMutex_);
    return sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                              "NotificationClosed", "uu", id, dismissed) >= 0 &&
           sd_bus_flush(bus_) >= 0;
  }

  // Copies under the lock, since the handlers append from the serve thread.
  std::vector<NotifyCall> notifyCalls() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return notifies_;
  }
  std::vector<ShowItemsCall> showItemsCalls() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return showItems_;
  }

 private:
  // Reads the arguments in Notify's signature order; any error goes back to sd-bus as the method's
  // failure. The strings point into the message, so they are copied before it goes, and each strv
  // element is freed after copying.
  static int onNotify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeDesktop*>(userdata);
    NotifyCall call;
    const char* appName = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    char** actions = nullptr;
    int r = sd_bus_message_read(message, "susss", &appName, &call.replacesId, &icon, &summary, &body);
    if (r >= 0) r = sd_bus_message_read_strv(message, &actions);
    if (r >= 0) r = sd_bus_message_enter_container(message, 'a', "{sv}");
    // Skips each dict entry, counting it, until the array ends.
    while (r >= 0 && sd_bus_message_at_end(message, false) == 0) {
      r = sd_bus_message_skip(message, "{sv}");
      ++call.hints;
    }
    if (r >= 0) r = sd_bus_message_exit_container(message);
    if (r >= 0) r = sd_bus_message_read(message, "i", &call.timeout);
    if (r < 0) return r;
    call.appName = appName;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
      call.actions.emplace_back(*a);
      std::free(*a);
    }
    std::free(actions);
    std::uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(self->recordMutex_);
      self->notifies_.push_back(std::move(call));
      // The id is taken under the same lock as the record, so ids follow call order: 41, 42, and
      // so on.
      id = self->nextId_++;
    }
    // Not answering leaves the caller waiting for its own deadline.
    if (!self->options_.answerNotify) return 1;
    return sd_bus_reply_method_return(message, "u", id);
  }

  // The call is recorded even when it is answered with an error, so a test can see the failed
  // attempt.
  static int onShowItems(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeDesktop*>(userdata);
    ShowItemsCall call;
    char** uris = nullptr;
    const char* startupId = nullptr;
    int r = sd_bus_message_read_strv(message, &uris);
    if (r >= 0) r = sd_bus_message_read(message, "s", &startupId);
    if (r < 0) return r;
    for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
      call.uris.emplace_back(*u);
      std::free(*u);
    }
    std::free(uris);
    call.startupId = startupId;
    {
      std::lock_guard<std::mutex> lock(self->recordMutex_);
      self->showItems_.push_back(std::move(call));
    }
    if (self->options_.failShowItems) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "cannot show that");
    return sd_bus_reply_method_return(message, "");
  }

  // Drains sd_bus_process until it has no more work, then waits on the bus descriptor with the
  // events sd-bus asks for plus the eventfd. The lock covers only processing, so emitted signals
  // cannot interleave with it, and the poll has no timeout, so only bus traffic or stop() wakes
  // it. A bus error ends the thread.
  void serve() {
    while (!stopping_) {
      struct pollfd fds[2] = {{-1, 0, 0}, {wakeFd_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(busMutex_);
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) return;
        fds[0].fd = sd_bus_get_fd(bus_);
        fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  Options options_;
  // Guards bus_ between the serve thread and the emit methods.
  std::mutex busMutex_;
  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex recordMutex_;
  std::vector<NotifyCall> notifies_;
  std::vector<ShowItemsCall> showItems_;
  // The first id Notify answers with; tests expect 41 plus the number of earlier calls.
  std::uint32_t nextId_ = 41;
};

// What the notifications called back, and on which thread.
struct Activations {
  // Records under the lock, but signals after releasing it, so a woken waiter can read at once.
  void record(const nlohmann::json& userInfo) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      infos.push_back(userInfo);
      threads.push_back(std::this_thread::get_id());
    }
    signal.notify();
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> infos;
  std::vector<std::thread::id> threads;
  TestSignal signal;
};

class DesktopBusTest : public ::testing::Test {
 protected:
  // Puts a fake xdg-open first on PATH, then starts the daemon and points the session bus variable
  // at it; both variables are restored in TearDown.
  void SetUp() override {
    savedAddress_ = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    savedPath_ = environmentValue("PATH");
    // Ours, first on PATH: the real one would open a window on the developer's desktop.
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directory(bin);
    // The fake appends each of its arguments on a line to a log, so tests can see which folder was
    // opened.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << xdgOpenLog() << "'\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin + ":" + savedPath_.value_or("/usr/bin:/bin")).c_str(), 1);

    const auto address = daemon_.start(dir_.path());
    ASSERT_TRUE(address) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }

  void TearDown() override {
    // The desktop stops before the daemon, so its connection closes while the bus is still there.
    desktop_.stop();
    daemon_.stop();
    restoreEnvironment("DBUS_SESSION_BUS_ADDRESS", savedAddress_);
    restoreEnvironment("PATH", savedPath_);
  }

  // A socket path that was never created, so any attempt to connect fails.
  void useMissingBus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.file("no-bus-here")).c_str(), 1);
  }

  std::string xdgOpenLog() const { return dir_.file("xdg-open.log"); }

  TempDir dir_;
  BusDaemon daemon_;
  FakeDesktop desktop_;
  std::optional<std::string> savedAddress_;
  std::optional<std::string> savedPath_;
};

TEST_F(DesktopBusTest, NotificationsArriveAsPlainTextAndOfferAnActionOnlyWithUserInfo) {
  ASSERT_TRUE(desktop_.start({}));
  DesktopNotifications notifications;
  ASSERT_TRUE(notifications.start([](const nlohmann::json&) {}));
  const struct {
    std::string title;
    std::string text;
    nlohmann::json userInfo;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  } cases[] = {
      {"Shared", "a <b> & c", nlohmann::json{{"action", "x"}}, "Shared", "a &lt;b&gt; &amp; c", {"default", "Open"}},
      {"A & B", "plain", nlohmann::json::object(), "A & B", "plain", {}},
      {"Locked", "", nullptr, "Locked", "", {}},
      // Not UTF-8, which the bus would refuse.
      {"Name \xff", "in \xc3\xa9t\xe9", nlohmann::json{{"k", 1}}, "Name \xef\xbf\xbd", "in \xc3\xa9t\xef\xbf\xbd",
       {"default", "Open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto before = desktop_.notifyCalls().size();
    const auto id = notifications.notify(c.title, c.text, c.userInfo);
    ASSERT_TRUE(id);
    const auto calls = desktop_.notifyCalls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    // FakeDesktop numbers its replies from 41, so the n-th earlier call gives id 41 + n.
    EXPECT_EQ(*id, 41 + before);
    EXPECT_EQ(call.appName, "Quelvix");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.icon, "");
    EXPECT_EQ(call.summary, c.summary);
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.actions, c.actions);
    EXPECT_EQ(call.hints, 0);
    EXPECT_EQ(call.timeout, -1);
  }
}

// Signals from one sender arrive in order, so each check ends with an activation that must
// call back: everything sent before it has been handled by then.
TEST_F(DesktopBusTest, ActivationCallsBackOnceAndOnlyForNotificationsStillShown) {
  ASSERT_TRUE(desktop_.start({}));
  Activations activations;
  DesktopNotifications notifications;
  ASSERT_TRUE(notifications.start([&activations](const nlohmann::json& info) { activations.record(info); }));
  const auto first = notifications.notify("t", "one", {{"n", 1}});
  const auto closed = notifications.notify("t", "two", {{"n", 2}});
  const auto last = notifications.notify("t", "three", {{"n", 3}});
  const auto plain = notifications.notify("t", "four", nlohmann::json::object());
  ASSERT_TRUE(first && closed && last && plain);

  ASSERT_TRUE(desktop_.emitActionInvoked(*first, "default"));
  ASSERT_TRUE(activations.signal.waitFor(1));

  // Each of these must be ignored: a repeat activation, an unknown id, a notification offering no
  // action, one already closed, and an action other than "default". Only the last "default" calls
  // back, so seen() ends with n 1, 3, 5.
  ASSERT_TRUE(desktop_.emitActionInvoked(*first, "default"));  // already activated
  ASSERT_TRUE(desktop_.emitActionInvoked(999, "default"));     // never ours
  ASSERT_TRUE(desktop_.emitActionInvoked(*plain, "default"));  // offered no action
  ASSERT_TRUE(desktop_.emitClosed(*closed));
  ASSERT_TRUE(desktop_.emitActionInvoked(*closed, "default"));
  ASSERT_TRUE(desktop_.emitActionInvoked(*last, "other"));     // not the activation
  ASSERT_TRUE(desktop_.emitActionInvoked(*last, "default"));
  ASSERT_TRUE(activations.signal.waitFor(2));

  ASSERT_TRUE(desktop_.emitActionInvoked(*last, "default"));
  ASSERT_TRUE(desktop_.emitActionInvoked(*first, "default"));
  // A new notification whose activation must call back acts as a fence: once it is seen, the two
  // ignored signals before it have been handled.
  const auto fence = notifications.notify("t", "five", {{"n", 5}});
  ASSERT_TRUE(fence);
  ASSERT_TRUE(desktop_.emitActionInvoked(*fence, "default"));
  ASSERT_TRUE(activations.signal.waitFor(3));

  EXPECT_EQ(activations.seen(),
            (std::vector<nlohmann::json>{nlohmann::json{{"n", 1}}, nlohmann::json{{"n", 3}}, nlohmann::json{{"n", 5}}}));
  std::lock_guard<std::mutex> lock(activations.mutex);
  // Callbacks must run on a thread other than the test's own.
  for (const auto& thread : activations.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DesktopBusTest, OnlyTheNewestNotificationsStayActivatable) {
  ASSERT_TRUE(desktop_.start({}));
  Activations activations;
  DesktopNotifications notifications;
  ASSERT_TRUE(notifications.start([&activations](const nlohmann::json& info) { activations.record(info); }));
  std::vector<std::uint32_t> ids;
  // kMaxRemembered + 1 notifications push the oldest out. ids[0] is sent first, so if it still
  // called back it would be recorded first; only n 1 may appear.
  for (std::size_t i = 0; i <= DesktopNotifications::kMaxRemembered; ++i) {
    const auto id = notifications.notify("t", "x", {{"n", i}});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(desktop_.emitActionInvoked(ids[0], "default"));
  ASSERT_TRUE(desktop_.emitActionInvoked(ids[1], "default"));
  ASSERT_TRUE(activations.signal.waitFor(1));
  EXPECT_EQ(activations.seen(), (std::vector<nlohmann::json>{nlohmann::json{{"n", 1}}}));
}

TEST_F(DesktopBusTest, ANotificationServerThatNeverAnswersDoesNotHoldUpTheCaller) {
  FakeDesktop::Options options;
  options.answerNotify = false;
  ASSERT_TRUE(desktop_.start(options));
  DesktopNotifications notifications;
  ASSERT_TRUE(notifications.start([](const nlohmann::json&) {}));
  // The call still reaches the desktop, but without a reply notify gives nullopt after its own
  // deadline instead of blocking.
  EXPECT_EQ(notifications.notify("t", "x", {{"n", 1}}), std::nullopt);
  EXPECT_EQ(desktop_.notifyCalls().size(), 1u);
}

TEST_F(DesktopBusTest, WithoutASessionBusNotificationsAreNotSent) {
  useMissingBus();
  DesktopNotifications notifications;
  EXPECT_FALSE(notifications.start([](const nlohmann::json&) {}));
  EXPECT_FALSE(notifications.running());
  EXPECT_EQ(notifications.notify("t", "x", {{"n", 1}}), std::nullopt);
  // stop() must also be harmless after a failed start.
  notifications.stop();
}

TEST_F(DesktopBusTest, TheFileManagerIsAskedForThePercentEncodedFile) {
  ASSERT_TRUE(desktop_.start({}));
  EXPECT_TRUE(FileManagerReveal::showItems("/home/ann/Quelvix/a b%\xff.txt"));
  const auto calls = desktop_.showItemsCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The space, the percent sign and the 0xff byte become %20, %25 and %FF, while the slashes stay;
  // a successful ShowItems means no xdg-open fallback, so no log is written.
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file:///home/ann/Quelvix/a%20b%25%FF.txt"});
  EXPECT_EQ(calls[0].startupId, "");
  EXPECT_FALSE(std::filesystem::exists(xdgOpenLog()));
}

TEST_F(DesktopBusTest, WithoutAFileManagerTheFolderGoesToXdgOpen) {
  enum class Desktop { NoBus, NoFileManager, FailingFileManager };
  // No bus last: it takes the test's bus away.
  for (const auto kind : {Desktop::NoFileManager, Desktop::FailingFileManager, Desktop::NoBus}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::filesystem::remove(xdgOpenLog());
    if (kind == Desktop::NoBus) {
      useMissingBus();
    } else {
      FakeDesktop::Options options;
      // Without a file manager its name stays unowned and no ShowItems call arrives; failShowItems
      // matters only when the file manager is served. In each case xdg-open must receive the
      // file's folder.
      options.fileManager = kind == Desktop::FailingFileManager;
      options.failShowItems = true;
      ASSERT_TRUE(desktop_.start(options));
    }
    EXPECT_TRUE(FileManagerReveal::showItems(dir_.file("docs/a b.txt")));
    EXPECT_EQ(readText(xdgOpenLog()), dir_.file("docs") + "\n");
    EXPECT_EQ(desktop_.showItemsCalls().size(), kind == Desktop::FailingFileManager ? 1u : 0u);
    // Clears the records and the connection before the next kind; stopping a desktop that never
    // started does nothing.
    desktop_.stop();
  }
}

}  // namespace
}  // namespace qx
