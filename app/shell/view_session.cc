/*
 * Builds the engine, the filesystem object and its libfuse loop from one Settings value, and tears
 * them down in finish(), which the destructor runs if nobody did.
 */
#include "app/shell/view_session.h"

#include <cstring>

#include "common/util/log.h"

namespace qx {

// Members initialize in declaration order, so the others read the moved-in settings_, and fs_ and
// fuse_ receive engine_ and fs_ already built.
ViewSession::ViewSession(Settings settings)
    : settings_(std::move(settings)),
      engine_(settings_.syncBackFolder, settings_.collaborators),
      fs_(settings_.rootPath, settings_.mountPath, engine_, settings_.ports, settings_.debugLevel),
      fuse_(fs_, settings_.fuseOptions) {}

ViewSession::~ViewSession() {
  if (!finished_) finish();
}

int ViewSession::mount() {
  if (!engine_.usable()) return EACCES;
  return fuse_.mount(settings_.mountPath);
}

void ViewSession::writeBackChanged() {
  // A failed entry is logged with its errno text and the loop goes on.
  for (const auto& pair : engine_.database().allEntries()) {
    if (const int error = engine_.syncBackTarget(pair); error != 0) {
      Log::write(Log::Level::Warning, "A changed copy could not be written back (%s)", std::strerror(error));
    }
  }
}

void ViewSession::finish() {
  if (finished_) return;
  // Set before any work, so a second finish() or the destructor does nothing.
  finished_ = true;
  // Polite first, then by force: returns once the loop has ended and every handle is released.
  const int rc = fuse_.unmount();
  if (rc != 0) Log::write(Log::Level::Warning, "The view had to be unmounted by force");
  engine_.cleanupSyncbackSources(true);
  engine_.stopHeartBeat();
}

}  // namespace qx
