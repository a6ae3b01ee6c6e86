#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/util/error.h"

namespace qx {

// Turns a request error into what the user is shown. The texts come from the "ErrorsPlist"
// list (resources/ErrorsPlist.json, built into the library): keyed by HTTP status, then by the
// server's error code, each entry with "Title" and "Message", plus "DefaultTitle" and
// "DefaultMessage". Transport errors count as status 666, code 69.
class QXErrorHandler {
 public:
  static constexpr long kTransportStatus = 666;
  static constexpr int kTransportCode = 69;

  struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    // {"title", "message", "buttons"}: the "AlertView" of an error event's user info.
    nlohmann::json toJson() const;
  };

  // nullopt for no error; otherwise the title, the message and the one button "Dismiss".
  static std::optional<Alert> getAlertForError(const std::optional<Error>& error);
  // A transport error's own description; otherwise the message of getTitleAndMessage().
  static std::string getErrorMessageFor(const Error& error);
  // {"title", "message"}; the message ends in " [status/code]". Never empty.
  static nlohmann::json getTitleAndMessage(const Error& error);
  // The server's error number from a reply body ({"errors":[{"code":N,...}]}); 8 for a bare
  // xAuth failure text; -1 when there is none.
  static int getCodeFromErrorString(const std::string& text);

  // Replaces the list (tests); nullopt restores the built-in one.
  static void setErrorList(std::optional<nlohmann::json> list);
};

}  // namespace qx
