/*
 * Formats printf-style messages and sends each line to syslog, optionally mirrored to stderr, or
 * to a replacement sink when one is set. All settings live in one heap object that is never
 * destroyed and are guarded by its mutex; formatting happens outside the lock, and only the output
 * runs under it.
 */
#include "common/util/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qx {
namespace {

struct LogState {
  std::mutex mutex;
  std::string ident = "quelvix";
  bool opened = false;
  // Read once, when the state is first used; setMirrorToStderr can override it later.
  bool mirror = [] {
    const char* v = std::getenv("QX_LOG_STDERR");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  Log::Sink sink;
};

LogState& state() {
  static LogState* s = new LogState;  // outlives static destructors of other objects that log
  return *s;
}

int priorityOf(Log::Level level) {
  switch (level) {
    case Log::Level::Error: return LOG_ERR;
    case Log::Level::Warning: return LOG_WARNING;
    case Log::Level::Info: return LOG_INFO;
    case Log::Level::Debug: return LOG_DEBUG;
  }
  return LOG_INFO;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The sizing call consumes its va_list, so it works on a copy and the original stays usable for
  // the real formatting.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte for the terminating NUL that vsnprintf writes, cut off again below.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void Log::write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  line(Level::Info, text);
}

void Log::write(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  line(level, text);
}

void Log::line(Level level, std::string_view text) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink) {
    s.sink(level, text);
    return;
  }
  if (!s.opened) {
    openlog(s.ident.c_str(), LOG_PID, LOG_USER);
    s.opened = true;
  }
  // "%.*s" bounds the output to the view's length, which need not be NUL-terminated, and keeps any
  // % in the text from being read as a format.
  syslog(priorityOf(level), "%.*s", static_cast<int>(text.size()), text.data());
  if (s.mirror) std::fprintf(stderr, "%s: %.*s\n", s.ident.c_str(), static_cast<int>(text.size()), text.data());
}

void Log::setIdentity(const std::string& ident) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ident = ident;
  if (s.opened) {
    closelog();
    s.opened = false;
  }
}

void Log::setMirrorToStderr(bool mirror) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.mirror = mirror;
}

void Log::setSink(Sink sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace qx
