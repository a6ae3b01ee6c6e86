#pragma once

#include "common/server/sign_in_window_controller.h"

namespace qx {

// The sign-in flow's services made of the library's own server calls: the user-settings and
// password-rules requests, desktop sign-in and the browser. Hooks that belong to the
// application (key cache keeper, account set-up, sign-out, audit log) are left for the front
// end to fill in.
class SignInWindowControllerServices {
 public:
  static SignInWindowController::Services standard();
};

}  // namespace qx
