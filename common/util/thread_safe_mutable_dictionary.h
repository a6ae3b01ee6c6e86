/*
 * Wraps an ordered map so that several threads can share it. Every public member holds the one
 * recursive mutex for its whole body, so each call on its own is atomic. Readers get copies (one
 * value, a key or value vector, or the whole map), so nothing they return stays tied to the lock.
 * A check and a write made as two separate calls are not atomic together; such sequences go
 * through withLock, whose callback may call other members again because the mutex is recursive.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qx {

// A map shared between threads. Recursive so that a holder may call back in through `withLock`.
template <typename Key, typename Value>
class ThreadSafeMutableDictionary {
 public:
  void setObject(Value value, const Key& key) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // insert_or_assign replaces the value already stored under the key, where plain insert would
    // keep the old one.
    dictionary_.insert_or_assign(key, std::move(value));
  }

  std::optional<Value> objectForKey(const Key& key) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = dictionary_.find(key);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
  }

  bool removeObjectForKey(const Key& key) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return dictionary_.erase(key) > 0;
  }

  std::vector<Value> allValues() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<Value> out;
    out.reserve(dictionary_.size());
    for (const auto& [k, v] : dictionary_) out.push_back(v);
    return out;
  }

  std::vector<Key> allKeys() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<Key> out;
    out.reserve(dictionary_.size());
    for (const auto& [k, v] : dictionary_) out.push_back(k);
    return out;
  }

  std::map<Key, Value> copy() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return dictionary_;
  }

  std::size_t count() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return dictionary_.size();
  }

  void removeAllObjects() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    dictionary_.clear();
  }

  // Runs `fn` on the map with the lock held, for read-modify-write sequences.
  template <typename Fn>
  auto withLock(Fn&& fn) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return fn(dictionary_);
  }

 private:
  mutable std::recursive_mutex lock_;
  std::map<Key, Value> dictionary_;
};

}  // namespace qx
