#pragma once

#include <memory>

namespace qx {

namespace detail {
struct ObserverState;
}

// Registration of one observer with a NotificationCenter. Move-only; destroying or resetting it
// removes the observer.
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
  // thread (when removing from inside a delivery) finish normally. Two observers whose
  // callbacks, running at once on two threads, remove each other would wait for each other:
  // don't. Idempotent.
  void remove();
  bool isActive() const;

 private:
  friend class NotificationCenter;
  explicit ObserverToken(std::shared_ptr<detail::ObserverState> state);
  std::shared_ptr<detail::ObserverState> state_;
};

}  // namespace qx
