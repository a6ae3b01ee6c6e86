#include "app/shell/cache_copies_file_handler_ui.h"

#include "common/util/log.h"

namespace qx {

void CacheCopiesFileHandlerUi::setMonitor(std::shared_ptr<SyncBackDirectoryMonitor> monitor) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitor_ = std::move(monitor);
}

std::shared_ptr<SyncBackDirectoryMonitor> CacheCopiesFileHandlerUi::monitor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitor_;
}

bool CacheCopiesFileHandlerUi::registeredCopyHasChanges(const std::string& plainPath) {
  auto m = monitor();
  return m && m->registeredCopyHasChanges(plainPath);
}

bool CacheCopiesFileHandlerUi::writeBack(const std::string& plainPath, const std::string&) {
  // Through the monitor's own pass, which never writes over a container changed elsewhere.
  auto m = monitor();
  if (!m) return false;
  const auto slash = plainPath.find_last_of('/');
  m->scanInBackground(slash == std::string::npos ? m->path() : plainPath.substr(0, slash));
  m->waitUntilIdle();
  return !m->registeredCopyHasChanges(plainPath);
}

bool CacheCopiesFileHandlerUi::isOpen(const std::string& plainPath) {
  auto m = monitor();
  // Without a monitor nothing can tell: count it as open, so nothing replaces it.
  return !m || m->isCopyOpen(plainPath);
}

void CacheCopiesFileHandlerUi::registerSyncBack(const std::string& plainPath, const std::string& containerPath) {
  auto m = monitor();
  if (!m || !m->addSyncBackFrom(plainPath, containerPath, true)) {
    Log::write(Log::Level::Warning, "changes to %s will not be saved back: the local cache is not monitored",
               plainPath.c_str());
  }
}

}  // namespace qx
