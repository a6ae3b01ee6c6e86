#pragma once

#include <sys/types.h>

#include <string>

namespace qx {

// The process behind a view request: its thread group id and its lower-cased name ("" when it
// could not be read: a ghost). `own` marks this application's own threads. `tid` is the thread
// that made the request (0 when unknown); it tells the application's replay thread apart.
struct Accessor {
  pid_t pid = 0;
  std::string name;
  bool own = false;
  pid_t tid = 0;

  // Names beginning with "dropbox" see containers exactly as stored.
  bool isEncrypted() const { return name.rfind("dropbox", 0) == 0; }
  // File managers: never shown raw container names; asked about locks as kind 1.
  bool isFinder() const {
    return name == "nautilus" || name == "nemo" || name == "caja" || name == "thunar" || name == "dolphin" ||
           name == "pcmanfm";
  }
  bool isGhost() const { return name.empty() && !own; }
  bool isQuelvix() const { return own; }
};

}  // namespace qx
