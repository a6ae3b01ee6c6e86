/*
 * Keeps the view's open handles in a locked dictionary keyed by handle id. Add and remove refuse
 * duplicate and unknown ids with a log line, and listing fills in each record's application name
 * once.
 */
#include "app/fs/file_descriptor_manager.h"

#include "app/fs/file_provider.h"
#include "common/util/log.h"

namespace qx {

nlohmann::json FileDescriptorRecord::toJson() const {
  nlohmann::json out = {{"path", path}, {"pid", pid}};
  if (app) out["app"] = *app;
  return out;
}

bool FileDescriptorManager::addFileDescriptor(HandleId fd, const std::string& path, pid_t pid) {
  // Inside the lambda, __func__ would name the lambda's call operator, so the caller's name is
  // captured here for the log line.
  const char* operation = __func__;
  return fileDescriptors_.withLock([&](auto& map) {
    if (map.count(fd) != 0) {
      Log::write(Log::Level::Error, "%s: File Descriptor already exists fd:%llu path:%s", operation,
                 static_cast<unsigned long long>(fd), path.c_str());
      return false;
    }
    map.emplace(fd, FileDescriptorRecord{path, pid, std::nullopt});
    return true;
  });
}

bool FileDescriptorManager::removeFileDescriptor(HandleId fd) {
  const char* operation = __func__;
  return fileDescriptors_.withLock([&](auto& map) {
    if (map.erase(fd) == 0) {
      Log::write(Log::Level::Error, "%s: File Descriptor not found fd:%llu", operation,
                 static_cast<unsigned long long>(fd));
      return false;
    }
    return true;
  });
}

// The name is written into the stored record, not into the copy, so the name found first survives
// the process exiting. Returning map by value copies it.
FileDescriptorManager::Records FileDescriptorManager::getOpenFileDescriptors() {
  // Reading /proc never touches the view, so holding the lock meanwhile cannot deadlock.
  return fileDescriptors_.withLock([](auto& map) {
    for (auto& [fd, record] : map) {
      if (!record.app)
        record.app = FileProvider::processName(record.pid).value_or("System Application");
    }
    return map;
  });
}

std::size_t FileDescriptorManager::count() const {
  return fileDescriptors_.count();
}

}  // namespace qx
