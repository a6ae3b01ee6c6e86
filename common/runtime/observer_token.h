#pragma once

#include <memory>

namespace qx {

namespace detail {
struct ObserverState;
}

// Registration of one observer with a NotificationCenter. Move-only; destroying or resetting it
// removes the observer. An object whose callback uses its members should declare the token as
// its last member (destroyed first) or remove() it at the top of its destructor.
class ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken();
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  // Removes the observer. Once this returns the callback is not called again and no call of it
  // runs on another thread, so whatever it captured may be destroyed; calls on the calling
  // thread (when removing from inside a delivery) finish normally. Since it may wait for
  // another thread's call, don't remove while that call waits on the caller (postAndWait to
  // the caller's loop, a lock the caller holds, two callbacks removing each other). Idempotent.
  void remove();
  bool isActive() const;

 private:
  friend class NotificationCenter;
  explicit ObserverToken(std::shared_ptr<detail::ObserverState> state);
  std::shared_ptr<detail::ObserverState> state_;
};

}  // namespace qx
