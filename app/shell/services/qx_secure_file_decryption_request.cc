/*
 * Holds one container-to-plain-file request: the names, the handler pointer, the request type and
 * an attributes object that is always a JSON object. Acting as the key manager's delegate, it
 * stores the decryptor carried by a decrypt-file event. On a key error it builds an alert from the
 * event's user info, the container's file name and the parser's metadata fields, and posts it to
 * the handler. The two static helpers do the JSON parsing, so both can be called without a
 * request.
 */
#include "app/shell/services/qx_secure_file_decryption_request.h"

#include <filesystem>

#include "app/shell/services/qx_secured_file_handler.h"
#include "common/server/quelvix_request.h"
#include "common/util/json_text.h"
#include "common/util/log.h"

namespace qx {

// Replacing a non-object `attributes` with an empty object lets `showsProgress` and other readers
// call `find` without first checking the type.
QXSecureFileDecryptionRequest::QXSecureFileDecryptionRequest(std::string securedFileName, std::string clearFileName,
                                                             QXSecuredFileHandler* delegate,
                                                             std::uint32_t requestType, nlohmann::json attributes,
                                                             bool showUiAlerts)
    : securedFileName_(std::move(securedFileName)),
      clearFileName_(std::move(clearFileName)),
      delegate_(delegate),
      requestType_(requestType),
      attributes_(attributes.is_object() ? std::move(attributes) : nlohmann::json::object()),
      showUiAlerts_(showUiAlerts) {}

bool QXSecureFileDecryptionRequest::showsProgress() const {
  const auto it = attributes_.find("showProgress");
  // Only the JSON boolean true counts; a string "true" or the number 1 gives false.
  return it != attributes_.end() && it->is_boolean() && it->get<bool>();
}

void QXSecureFileDecryptionRequest::keyObtained(const QXKeyEvent& notification) {
  // Events with other names are ignored and leave any decryptor already stored in place.
  if (notification.name != QXKeyEvent::kDecryptFileEvent) return;
  decryptor_ = notification.decryptor;
}

std::optional<long> QXSecureFileDecryptionRequest::serverErrorCode(const std::string& domain) {
  // `domain` holds the server's reply text. It is parsed without throwing, and anything other than
  // an object with a non-empty "errors" array whose first entry is an object gives nullopt.
  const auto reply = JsonText::parseOrDiscarded(domain);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  const auto errors = reply.find("errors");
  if (errors == reply.end() || !errors->is_array() || errors->empty() || !(*errors)[0].is_object()) {
    return std::nullopt;
  }
  const auto code = (*errors)[0].find("code");
  if (code == (*errors)[0].end()) return std::nullopt;
  if (code->is_number_integer()) return code->get<long>();
  // A string code must be decimal all the way to its end: "15" gives 15, while "15a" and "" give
  // nullopt. Because strtol is used, a leading sign or whitespace is accepted.
  if (code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end != nullptr && *end == '\0') return value;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> QXSecureFileDecryptionRequest::alertForKeyError(
    const nlohmann::json& userInfo, const std::string& containerName, const std::optional<nlohmann::json>& metadata) {
  // An alert is built only when "DisplayErrorToUser" is the boolean true and "AlertView" is an
  // object; anything else means nothing to show.
  if (!userInfo.is_object()) return std::nullopt;
  const auto display = userInfo.find("DisplayErrorToUser");
  if (display == userInfo.end() || !display->is_boolean() || !display->get<bool>()) return std::nullopt;
  const auto alertView = userInfo.find("AlertView");
  if (alertView == userInfo.end() || !alertView->is_object()) return std::nullopt;

  nlohmann::json alert = *alertView;
  std::string message;
  if (auto m = alert.find("message"); m != alert.end() && m->is_string()) message = m->get<std::string>();
  // The name line is appended even when the alert has no string message, so the message is then
  // just "\n\nName:\t" plus the name.
  message += "\n\nName:\t" + containerName;

  Error original;
  bool haveOriginal = false;
  // The original error counts only when it has a string domain; its code and userInfo are copied
  // only when they have the right types.
  if (auto o = userInfo.find("OriginalError"); o != userInfo.end() && o->is_object()) {
    if (auto d = o->find("domain"); d != o->end() && d->is_string()) {
      original.domain = d->get<std::string>();
      haveOriginal = true;
    }
    if (auto c = o->find("code"); c != o->end() && c->is_number_integer()) original.code = c->get<long>();
    if (auto u = o->find("userInfo"); u != o->end() && u->is_object()) original.userInfo = *u;
  }
  // The offline check runs first, so an offline error gets the help image and hint but never the
  // owner line. The owner line needs server code 15 in the domain text and a string "quelvix_user"
  // in object metadata.
  if (haveOriginal && QuelvixRequest::isOfflineError(original)) {
    alert["image"] = "offline_access_help.png";
    message += "\n\n\n\nTo enable offline access in the future:";
  } else if (haveOriginal && serverErrorCode(original.domain) == 15 && metadata && metadata->is_object()) {
    if (auto owner = metadata->find("quelvix_user"); owner != metadata->end() && owner->is_string()) {
      message += "\nOwner:\t" + owner->get<std::string>();
    }
  }
  alert["message"] = message;
  return alert;
}

void QXSecureFileDecryptionRequest::errorInGettingKey(const QXKeyEvent& notification) {
  // Nothing is built when UI alerts are off or there is no handler to post to.
  if (!showUiAlerts_ || delegate_ == nullptr) return;
  const std::string name = std::filesystem::path(securedFileName_).filename().string();
  // The container's metadata comes from this request's own parser. The alert is posted only when
  // `alertForKeyError` returned one.
  auto alert = alertForKeyError(notification.userInfo, name, fileParser_->getMetadataFields());
  if (alert) delegate_->postAlert(std::move(*alert));
}

}  // namespace qx
