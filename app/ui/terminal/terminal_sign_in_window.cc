/*
 * Stands in for the sign-in window on a terminal. Errors are written, escaped, to the error
 * stream, and the finish view to the output stream. The finish and fail callbacks set done and
 * succeeded for the code driving the controller to read. describeError tries three sources in
 * turn: an offline error, then a server message inside a JSON body held in the error's domain,
 * then the raw domain text, trimmed.
 */
#include "app/ui/terminal/terminal_sign_in_window.h"

#include "app/ui/terminal/terminal_text.h"
#include <nlohmann/json.hpp>

#include "common/server/quelvix_request.h"
#include "common/server/qx_error_handler.h"
#include "common/util/json_text.h"

namespace qx {

std::string TerminalSignInWindow::describeError(const Error& error) {
  if (QuelvixRequest::isOfflineError(error)) return "Cannot reach the Quelvix server: " + error.description();
  const auto body = JsonText::parseOrDiscarded(error.domain);
  // A body is used only if it has exactly one key whose value is a non-empty array, and that
  // array's first object has a non-empty string "message". For example, {"errors":[{"message":"Bad
  // password"}]} gives "Bad password".
  if (!body.is_discarded() && body.is_object() && body.size() == 1) {
    const auto& list = body.begin().value();
    if (list.is_array() && !list.empty() && list[0].is_object()) {
      auto message = list[0].find("message");
      if (message != list[0].end() && message->is_string() && !message->get<std::string>().empty()) {
        return message->get<std::string>();
      }
    }
  }
  // When the domain is not such a body, its raw text is shown, cut to 300 characters plus "...",
  // with the status added at 400 or above. For example, code 503 with "busy" gives "busy (status
  // 503)".
  std::string text = error.domain;
  if (text.empty()) return "The server answered with status " + std::to_string(error.code) + ".";
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  if (error.code >= 400) text += " (status " + std::to_string(error.code) + ")";
  return text;
}

void TerminalSignInWindow::signInWindowShowError(const Error& error, std::function<void()> dismissed) {
  // The alert the window would show, then the server's own words when they add something.
  const std::string own = describeError(error);
  if (auto alert = QXErrorHandler::getAlertForError(error)) {
    err_ << "quelvix: " << TerminalText::escape(alert->title) << ": " << TerminalText::escape(alert->message) << "\n";
    // The server's own words are printed too only when neither the alert's title nor its message
    // already contains them, so they are not printed twice.
    if (alert->message.find(own) == std::string::npos && alert->title.find(own) == std::string::npos) {
      err_ << "quelvix: " << TerminalText::escape(own) << "\n";
    }
  } else {
    err_ << "quelvix: " << TerminalText::escape(own) << "\n";
  }
  // Nobody dismisses a terminal alert, so the callback runs at once.
  dismissed();
}

void TerminalSignInWindow::signInWindowDidFinish(const std::string& title, const std::string& text) {
  out_ << TerminalText::escape(title) << "\n" << TerminalText::escape(text) << "\n";
  done_ = true;
  succeeded_ = true;
}

void TerminalSignInWindow::signInWindowDidFail(const std::optional<Error>& error) {
  // A failure without an error has nothing else to describe it, so a fixed line is printed. With
  // an error, this callback prints nothing.
  if (!error) err_ << "quelvix: the server's reply did not hold a usable token.\n";
  done_ = true;
  succeeded_ = false;
}

}  // namespace qx
