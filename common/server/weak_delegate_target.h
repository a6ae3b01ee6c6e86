#pragma once

#include <memory>

namespace qx {

// Base of delegate interfaces. A holder keeps a WeakDelegate, which notices when the delegate
// has been destroyed, so a delegate need not outlive the objects that call it. Used on one
// thread: the delegate is destroyed on the thread that calls it.
class WeakDelegateTarget {
 public:
  WeakDelegateTarget() = default;
  // A copy is a different delegate with its own lifetime.
  WeakDelegateTarget(const WeakDelegateTarget&) : anchor_(std::make_shared<char>()) {}
  WeakDelegateTarget& operator=(const WeakDelegateTarget&) { return *this; }

  std::weak_ptr<const void> delegateAnchor() const { return anchor_; }

 protected:
  ~WeakDelegateTarget() = default;

 private:
  std::shared_ptr<const void> anchor_ = std::make_shared<char>();
};

}  // namespace qx
