// What the client reads from the server: the reply decoder, and each reply read from it
// (key request, user settings' alert poll interval, alerts, the sign-in token, error bodies).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format/decryptor_factory.h"
#include "common/server/quelvix_authenticator.h"
#include "common/server/quelvix_reply_decoder.h"
#include "common/server/qx_error_handler.h"
#include "common/server/qx_notification_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView body(data, size);
  qx::QuelvixAuthenticator::parseTokenReply(body);
  auto text = qx::QuelvixReplyDecoder::decodeText(body);
  if (text) qx::QXErrorHandler::getCodeFromErrorString(*text);
  qx::Error error;
  auto json = qx::QuelvixReplyDecoder::decodeJson(body, &error);
  if (!json) return 0;
  if (json->is_object()) {
    // A key request's reply: its descriptor builds an engine or nothing.
    if (auto key = json->find("key"); key != json->end()) {
      qx::DecryptorFactory::decryptorFromJson(*key);
    }
    // User settings: the alert poll interval is "hh:mm:ss" text.
    if (auto poll = json->find("alert_poll_frequency"); poll != json->end() && poll->is_string()) {
      qx::QXNotificationManager::timeIntervalFromString(poll->get_ref<const std::string&>());
    }
  }
  return 0;
}
