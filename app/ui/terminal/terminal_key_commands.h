#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

// The one-shot commands that use file keys and the access policy: decrypt, lock, unlock,
// prepare-offline. Exit status 0 on success, 1 on failure, 2 on misuse, 4 when access is locked.
// Each waits for the key manager's background reports and the queued audit writes and replays
// before it returns, so no key use goes unreported because the process ended.
class TerminalKeyCommands {
 public:
  static int decrypt(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
  static int lock(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static int unlock(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
  static int prepareOffline(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // prepare-offline inside the running application, which already holds the key cache and the
  // access policy; may run on any thread but the main one.
  static int prepareOfflineInInstance(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  static int prepareOffline(const std::vector<std::string>& args, bool ownSession, std::ostream& out,
                            std::ostream& err);
};

}  // namespace qx
