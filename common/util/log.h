#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qx {

// Plain lines to the system log, mirrored to stderr in the foreground and under tests
// (QX_LOG_STDERR=1). Never pass secrets: lines leave the process.
class Log {
 public:
  enum class Level { Error, Warning, Info, Debug };

  static void write(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void write(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void line(Level level, std::string_view text);

  static void setIdentity(const std::string& ident);
  static void setMirrorToStderr(bool mirror);
  // Tests capture lines here; an empty function restores normal output.
  using Sink = std::function<void(Level, std::string_view)>;
  static void setSink(Sink sink);
};

}  // namespace qx
