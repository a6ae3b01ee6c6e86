#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format/decryptor.h"

namespace qx {

class QXKeyRequest;

// The answer of one key lookup: "DecryptFileEvent" with the ready engine, or "ErrorEvent" with
// userInfo {"AlertView", "OriginalError", "DisplayErrorToUser"} (null when no alert could be
// prepared). The engine cannot live in a JSON map, so it travels beside it.
struct QXKeyEvent {
  static constexpr const char* kDecryptFileEvent = "DecryptFileEvent";
  static constexpr const char* kErrorEvent = "ErrorEvent";

  std::string name;
  QXKeyRequest* object = nullptr;
  nlohmann::json userInfo;
  // "Decryptor": null when the descriptor could not make an engine.
  std::shared_ptr<Decryptor> decryptor;
};

// Implemented by whoever opens a file through the key manager. Calls arrive on the lookup's
// worker thread; work for the user interface must be passed to the main thread.
class QXKeyManagerDelegate {
 public:
  virtual ~QXKeyManagerDelegate() = default;
  // Whether this lookup may ask the user for the password when access is locked.
  virtual bool shouldShowUiAlerts() = 0;
  virtual void keyObtained(const QXKeyEvent& notification) = 0;
  virtual void errorInGettingKey(const QXKeyEvent& notification) = 0;
};

}  // namespace qx
