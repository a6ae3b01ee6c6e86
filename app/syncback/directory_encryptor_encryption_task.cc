/*
 * Builds the task with its creation time taken from Clock::now() and hashes it from the same two
 * fields operator== compares, so equal tasks hash alike.
 */
#include "app/syncback/directory_encryptor_encryption_task.h"

#include <chrono>
#include <functional>
#include <utility>

namespace qx {

DirectoryEncryptorEncryptionTask::DirectoryEncryptorEncryptionTask(std::string filePath,
                                                                   Clock::WallTime fileModificationDate)
    : filePath_(std::move(filePath)), fileModificationDate_(fileModificationDate), taskCreationTime_(Clock::now()) {}

std::size_t DirectoryEncryptorEncryptionTask::hash() const {
  // For example, path "/a" dated 1.5 s after the epoch hashes the text "/a1500000000".
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fileModificationDate_.time_since_epoch()).count();
  return std::hash<std::string>{}(filePath_ + std::to_string(nanoseconds));
}

}  // namespace qx
