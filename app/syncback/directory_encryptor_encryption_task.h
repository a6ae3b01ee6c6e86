#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/runtime/clock.h"

namespace qx {

// One plain file to secure. Its identity is the path with the modification date seen by the
// scan, so a file changed after it was queued makes a new, different task.
class DirectoryEncryptorEncryptionTask {
 public:
  DirectoryEncryptorEncryptionTask(std::string filePath, Clock::WallTime fileModificationDate);

  const std::string& filePath() const { return filePath_; }
  Clock::WallTime fileModificationDate() const { return fileModificationDate_; }
  Clock::WallTime taskCreationTime() const { return taskCreationTime_; }

  // Set once the task's operation finished (successfully or not). The encryptor guards both
  // calls with its lock of triggered tasks.
  std::optional<Clock::WallTime> encryptionCompleteTime() const { return encryptionCompleteTime_; }
  void setEncryptionCompleteTime(Clock::WallTime when) { encryptionCompleteTime_ = when; }

  // Hash of the path followed by the date's text (nanoseconds since 1970).
  std::size_t hash() const;

  friend bool operator==(const DirectoryEncryptorEncryptionTask& a, const DirectoryEncryptorEncryptionTask& b) {
    return a.filePath_ == b.filePath_ && a.fileModificationDate_ == b.fileModificationDate_;
  }

 private:
  std::string filePath_;
  Clock::WallTime fileModificationDate_;
  Clock::WallTime taskCreationTime_;
  std::optional<Clock::WallTime> encryptionCompleteTime_;
};

}  // namespace qx
