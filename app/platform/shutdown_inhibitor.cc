/*
 * Takes a logind "delay" shutdown inhibitor over the system bus with sd-bus and keeps its file
 * descriptor open for as long as the delay is held. hold() calls Inhibit, keeps a duplicate of the
 * returned descriptor, subscribes to PrepareForShutdown, and starts a watcher thread that owns the
 * bus connection. The watcher processes bus messages until an eventfd write wakes it. release()
 * signals that eventfd, joins the thread, and then closes both descriptors, which ends the delay.
 * mutex_ serialises hold and release, and inhibitFd_ is atomic so holding() can read it without
 * the lock.
 */
#include "app/platform/shutdown_inhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/util/log.h"

namespace qx {
namespace {

int onPrepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int starting = 0;
  // Only a true argument runs the stored callback; false or an unreadable message does nothing.
  if (sd_bus_message_read(message, "b", &starting) >= 0 && starting) {
    auto* callback = static_cast<std::function<void()>*>(userdata);
    if (*callback) (*callback)();
  }
  return 0;
}

}  // namespace

ShutdownInhibitor::~ShutdownInhibitor() { release(); }

bool ShutdownInhibitor::hold(std::function<void()> onShutdown) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second hold while already holding succeeds without taking another inhibitor or replacing the
  // callback.
  if (inhibitFd_.load() >= 0) return true;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    Log::write(Log::Level::Info, "no system bus: a shutdown will not wait for Quelvix to close its folder");
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "shutdown",
                             "Quelvix", "Saving open files and closing the Quelvix folder", "delay");
  int fd = -1;
  // The descriptor read with "h" belongs to the reply, which is unreferenced on the next line, so
  // a close-on-exec copy numbered 3 or higher is kept instead.
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  if (fd < 0) {
    Log::write(Log::Level::Info, "logind gave no shutdown delay (%s): a shutdown will not wait for Quelvix",
               error.message != nullptr ? error.message : "no reply");
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
    return false;
  }
  sd_bus_error_free(&error);
  // Stored before the match is added, because its address is the userdata the signal handler
  // receives.
  onShutdown_ = std::move(onShutdown);
  if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForShutdown", onPrepareForShutdown,
                          &onShutdown_) < 0) {
    Log::write(Log::Level::Warning, "cannot watch for shutdowns; the delay is not held");
    ::close(fd);
    sd_bus_unref(bus);
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  inhibitFd_ = fd;
  // The bus moves to the watcher thread, which releases it with sd_bus_flush_close_unref when its
  // loop ends.
  watcher_ = std::thread([this, bus] { watch(bus); });
  return true;
}

void ShutdownInhibitor::watch(void* opaque) {
  auto* bus = static_cast<sd_bus*>(opaque);
  for (;;) {
    // Drains all pending work before blocking, so poll waits only for new bus activity or the wake
    // event.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                            {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Any event on the eventfd ends the loop.
    if (fds[1].revents != 0) break;
  }
  sd_bus_flush_close_unref(bus);
}

void ShutdownInhibitor::release() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wakeFd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    watcher = std::move(watcher_);
  }
  // The join happens after the lock is released; the descriptors are closed only once the watcher
  // has stopped using them.
  if (watcher.joinable()) watcher.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  // exchange makes exactly one caller see the open descriptor and close it.
  const int fd = inhibitFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace qx
