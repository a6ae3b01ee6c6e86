#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/services/decrypt_service.h"
#include "app/shell/services/move_to_quelvix_service.h"
#include "app/shell/services/share_with_quelvix_service.h"

namespace qx {

class QXSecuredFileHandler;
class SecuredFileHandlerUi;

// What the plug-ins reach through the cross-process object: one instance of each file service,
// owned by the application, with the commands forwarded to them.
class ServiceManager {
 public:
  ServiceManager(QXSecuredFileHandler& handler, SecuredFileHandlerUi& ui, MoveToQuelvixService::Ports movePorts,
                 ShareWithQuelvixService::Ports sharePorts);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  void shareQuelvixLinkServiceForPath(const std::string& path);
  void showSuccessfulLinkShareAlertWithData(const nlohmann::json& data);
  void moveToQuelvixServiceForPaths(const std::vector<std::string>& paths);
  // DecryptInPlace.
  bool decryptServiceForPaths(const std::vector<std::string>& paths);
  bool decryptServiceForPaths(const std::vector<std::string>& paths, std::uint32_t type);
  void cancelAllDecryptOperationsService();

  // Tests and shutdown; not from a service's own thread.
  void waitUntilIdle();

 private:
  DecryptService decryptService_;
  MoveToQuelvixService moveService_;
  ShareWithQuelvixService shareService_;
};

}  // namespace qx
