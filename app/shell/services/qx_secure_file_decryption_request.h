#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format/decryptor.h"
#include "common/format/quelvix_file_parser.h"
#include "common/keys/qx_key_manager_delegate.h"

namespace qx {

class QXSecuredFileHandler;

// One container on its way to a plain file. It is the key manager's delegate for its lookup:
// the engine it receives is kept for the handler, which decrypts on its own thread, so a key
// worker is never held for the length of a payload.
class QXSecureFileDecryptionRequest : public QXKeyManagerDelegate {
 public:
  QXSecureFileDecryptionRequest(std::string securedFileName, std::string clearFileName,
                                QXSecuredFileHandler* delegate, std::uint32_t requestType,
                                nlohmann::json attributes, bool showUiAlerts);

  const std::string& securedFileName() const { return securedFileName_; }
  const std::string& clearFileName() const { return clearFileName_; }
  std::uint32_t requestType() const { return requestType_; }
  const nlohmann::json& attributes() const { return attributes_; }
  bool showUiAlerts() const { return showUiAlerts_; }
  QuelvixFileParser& fileParser() { return *fileParser_; }
  // True when attributes["showProgress"] is the boolean true.
  bool showsProgress() const;

  // The engine the key manager handed over; null when none came.
  std::shared_ptr<Decryptor> decryptor() const { return decryptor_; }

  bool shouldShowUiAlerts() override { return showUiAlerts_; }
  void keyObtained(const QXKeyEvent& notification) override;
  void errorInGettingKey(const QXKeyEvent& notification) override;

  // The alert for a failed key lookup (the event's user info), extended with the container's
  // name and, by the server's error code, the offline hint or the container's owner. nullopt
  // when the event carries nothing to show. Never throws on a malformed error record.
  static std::optional<nlohmann::json> alertForKeyError(const nlohmann::json& userInfo,
                                                        const std::string& containerName,
                                                        const std::optional<nlohmann::json>& metadata);
  // "errors"[0]["code"] of a server reply text; nullopt when the text is not such a document.
  static std::optional<long> serverErrorCode(const std::string& domain);

 private:
  std::string securedFileName_;
  std::string clearFileName_;
  QXSecuredFileHandler* delegate_;
  std::uint32_t requestType_;
  nlohmann::json attributes_;
  bool showUiAlerts_;
  std::unique_ptr<QuelvixFileParser> fileParser_ = std::make_unique<QuelvixFileParser>();
  std::shared_ptr<Decryptor> decryptor_;
};

}  // namespace qx
