/*
 * Holds one optional cache key in memory and answers the delegate calls from it. setEncryptionKey
 * stores the key and records the username and a call count. Reading returns the key only while
 * reading is allowed, and writing returns it regardless. The test-side setters and getters take
 * the same mutex, so a test can change the policy or inspect the calls while other threads use the
 * delegate.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/keys/qx_file_key_database_delegate.h"

namespace qx {

// Test stand-in for the credential record and the offline policy: holds the cache key in memory.
class FakeKeyCacheDelegate : public QXFileKeyDatabaseDelegate {
 public:
  void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username, QXFileKeyDatabase&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = key;
    lastUsername_ = username;
    ++setCalls_;
  }
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // With reading disallowed, nullopt comes back even when a key is stored; the id argument is
    // ignored here and in the writing lookup.
    return readingAllowed_ ? key_ : std::nullopt;
  }
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  bool shouldCache() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return shouldCache_;
  }

  std::optional<Bytes> key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  void setKey(std::optional<Bytes> key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
  }
  void setReadingAllowed(bool allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    readingAllowed_ = allowed;
  }
  void setShouldCache(bool should) {
    std::lock_guard<std::mutex> lock(mutex_);
    shouldCache_ = should;
  }
  int setCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setCalls_;
  }
  std::string lastUsername() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUsername_;
  }

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::optional<Bytes> key_;
  bool readingAllowed_ = true;
  bool shouldCache_ = true;
  int setCalls_ = 0;
  std::string lastUsername_;
};

}  // namespace qx
