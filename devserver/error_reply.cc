/*
 * Builds JSON error replies. body serialises one code and message, make adds the status and JSON
 * content type, and forStatus picks a fixed code and text for common HTTP statuses.
 */
#include "devserver/error_reply.h"

#include <nlohmann/json.hpp>

namespace qx::devserver {

std::string ErrorReply::body(ErrorCode code, std::string_view message) {
  nlohmann::json entry = {{"code", static_cast<int>(code)}, {"message", std::string(message)}};
  nlohmann::json out = {{"errors", nlohmann::json::array({entry})}};
  // The replace handler substitutes invalid UTF-8 in the message, so dump does not throw on it.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply ErrorReply::make(int status, ErrorCode code, std::string_view message) {
  return Reply{status, body(code, message), "application/json"};
}

Reply ErrorReply::forStatus(int status) {
  switch (status) {
    case 400: return make(400, ErrorCode::MalformedRequest, "Malformed request.");
    case 401: return make(401, ErrorCode::InvalidSignature, "Not authorised.");
    case 403: return make(403, ErrorCode::NotAllowed, "Not allowed.");
    case 404: return make(404, ErrorCode::NotFound, "Not found.");
    // 405 and 415 have no code of their own and reuse MalformedRequest; 414 shares PayloadTooLarge
    // with 413.
    case 405: return make(405, ErrorCode::MalformedRequest, "Method not allowed.");
    case 413: return make(413, ErrorCode::PayloadTooLarge, "Request body too large.");
    case 414: return make(414, ErrorCode::PayloadTooLarge, "Request target too long.");
    case 415: return make(415, ErrorCode::MalformedRequest, "Unsupported content type.");
    default: break;
  }
  // Unlisted statuses fall back by class: 502 gives Internal, while 409 gives MalformedRequest
  // with a generic message.
  if (status >= 500) return make(status, ErrorCode::Internal, "Internal server error.");
  return make(status, ErrorCode::MalformedRequest, "Request failed.");
}

}  // namespace qx::devserver
