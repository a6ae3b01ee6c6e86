/*
 * Reveals a path in the desktop's file manager by calling ShowItems on the FileManager1 service of
 * the user's session bus. When that call fails for any reason, it runs xdg-open on the folder that
 * holds the path instead. askFileManager opens and closes its own bus connection on each call.
 * containingFolder works on the path text alone and never touches the filesystem.
 */
#include "app/platform/file_manager_reveal.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

#include "app/platform/command_runner.h"
#include "app/platform/service_message_codec.h"
#include "common/util/log.h"

namespace qx {
namespace {

// A file manager that hangs must not hold up the caller for long.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

bool askFileManager(const std::string& path) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  // URIs are ASCII, so names that are not UTF-8 survive the bus.
  const std::string uri = ServiceMessageCodec::encodeFileUri(path);
  sd_bus_message* call = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems");
  // Signature "ass": an array holding the one URI, then the startup id string, passed empty.
  if (r >= 0) r = sd_bus_message_append(call, "ass", 1, uri.c_str(), "");
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, nullptr);
  // r carries the first failure of the three steps, so one check covers creating, filling and
  // sending the call.
  if (r < 0) {
    Log::write(Log::Level::Debug, "no file manager on the session bus (%s)",
               error.name != nullptr ? error.name : std::strerror(-r));
  }
  // Runs whether or not a step failed, releasing whatever was set up before the failure.
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// Trailing slashes go first. "/a/b/" gives "/a", "/a" gives "/", "/" stays "/", and a bare "name"
// gives ".".
std::string containingFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool FileManagerReveal::showItems(const std::string& path) {
  if (askFileManager(path)) return true;
  if (!CommandRunner::findOnPath("xdg-open")) return false;
  return CommandRunner::run({"xdg-open", containingFolder(path)}).ok();
}

}  // namespace qx
