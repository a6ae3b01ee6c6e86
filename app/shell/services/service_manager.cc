/*
 * Owns one decrypt, one move and one share service and forwards each command to the matching one,
 * adding nothing besides the default decrypt type. The decrypt service is built from the handler
 * and UI; the other two take their ports by move.
 */
#include "app/shell/services/service_manager.h"

#include <utility>

#include "app/syncback/secured_file_decrypting.h"

namespace qx {

ServiceManager::ServiceManager(QXSecuredFileHandler& handler, SecuredFileHandlerUi& ui,
                               MoveToQuelvixService::Ports movePorts, ShareWithQuelvixService::Ports sharePorts)
    : decryptService_(handler, ui), moveService_(std::move(movePorts)), shareService_(std::move(sharePorts)) {}

void ServiceManager::shareQuelvixLinkServiceForPath(const std::string& path) {
  shareService_.shareWithQuelvixForPath(path);
}

void ServiceManager::showSuccessfulLinkShareAlertWithData(const nlohmann::json& data) {
  shareService_.showSuccessfulLinkShareAlertWithData(data);
}

void ServiceManager::moveToQuelvixServiceForPaths(const std::vector<std::string>& paths) {
  moveService_.moveToQuelvixServiceForPaths(paths);
}

bool ServiceManager::decryptServiceForPaths(const std::vector<std::string>& paths) {
  // Without a type the batch decrypts in place.
  return decryptService_.decryptServiceForPaths(paths, SecuredFileDecrypting::DecryptInPlace);
}

bool ServiceManager::decryptServiceForPaths(const std::vector<std::string>& paths, std::uint32_t type) {
  return decryptService_.decryptServiceForPaths(paths, type);
}

void ServiceManager::cancelAllDecryptOperationsService() { decryptService_.cancelAllDecryptOperationsService(); }

// Waits for each service in turn; a job handed to an earlier service after its wait returned is
// not waited for again.
void ServiceManager::waitUntilIdle() {
  decryptService_.waitUntilIdle();
  moveService_.waitUntilIdle();
  shareService_.waitUntilIdle();
}

}  // namespace qx
