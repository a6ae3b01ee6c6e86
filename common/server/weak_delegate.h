#pragma once

#include <memory>

namespace qx {

// A non-owning reference to a delegate deriving from WeakDelegateTarget; get() answers null
// once the delegate has been destroyed.
template <class T>
class WeakDelegate {
 public:
  WeakDelegate() = default;
  WeakDelegate(T* delegate)  // NOLINT(google-explicit-constructor): reads like a plain pointer
      : delegate_(delegate),
        anchor_(delegate ? delegate->delegateAnchor() : std::weak_ptr<const void>()) {}

  T* get() const { return anchor_.expired() ? nullptr : delegate_; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  T* delegate_ = nullptr;
  std::weak_ptr<const void> anchor_;
};

}  // namespace qx
