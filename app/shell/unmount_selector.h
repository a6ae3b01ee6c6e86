#pragma once

#include <functional>
#include <memory>

namespace qx {

// Work to run once an unmount has finished: quitting, answering a quit request, finishing a
// sign-out, mounting again. The owner is held weakly, so a callback whose owner is gone is
// skipped instead of running on a freed object.
struct UnmountSelector {
  std::weak_ptr<void> owner;
  bool hasOwner = false;  // false: the method stands alone
  std::function<void()> method;

  // Runs the method unless its owner has gone; true when it ran.
  bool perform() const {
    if (!method) return false;
    if (hasOwner) {
      auto alive = owner.lock();
      if (!alive) return false;
      method();
      return true;
    }
    method();
    return true;
  }
};

}  // namespace qx
