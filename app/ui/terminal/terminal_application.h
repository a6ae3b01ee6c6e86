#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qx {

// `quelvix --headless`: the application with a terminal front end. It mounts the secure folder
// and serves it until SIGTERM, SIGINT or SIGHUP, then leaves through the unmount sequence (every
// change written back, the storage moved back). Prompts go to the terminal, alerts and progress
// to the log. One per user: a second one says so and exits 0. `desktop` when the desktop started
// it (`quelvix FILE.quelvix`): notifications then reach the desktop too, and revealed files open in
// the file manager.
class TerminalApplication {
 public:
  static int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                 bool desktop = false);
};

}  // namespace qx
