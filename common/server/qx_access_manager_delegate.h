#pragma once

#include <optional>
#include <string>

namespace qx {

// What the access manager needs from the front end (the application object): a password
// prompt, an error notice and lock-state reports. The terminal front end reads the terminal;
// the Qt front end shows a dialog on the main thread.
//
// Calls arrive on whichever thread evaluates the lock (heartbeat, filesystem, key manager
// workers, main). updateStatus and notifyErrorWithText come while the access manager holds its
// lock: they must not wait for work that itself evaluates the lock. The password prompt comes
// without the lock held, one at a time.
class QXAccessManagerDelegate {
 public:
  virtual ~QXAccessManagerDelegate() = default;

  // Asks for the user's password with `text`; `timeoutSeconds` 0 waits without limit. nullopt
  // (or an empty text) when cancelled or timed out. The password is never logged.
  virtual std::optional<std::string> requestUserPasswordWithText(const std::string& text,
                                                                 int timeoutSeconds) = 0;
  virtual void notifyErrorWithText(const std::string& text, const std::string& title) = 0;
  // After every evaluation: the result, whether it differs from the previous one, and the mode
  // (1 asks the application to post a "locked" user notification when locked).
  virtual void updateStatus(bool locked, bool changed, int mode) = 0;
};

}  // namespace qx
