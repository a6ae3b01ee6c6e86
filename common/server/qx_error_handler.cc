/*
 * Maps errors to user-facing titles and messages through a JSON list keyed by status, then by
 * server code. The built-in list is parsed once, and setErrorList can install an override under a
 * mutex; each lookup works on a copy of whichever list is current. getCodeFromErrorString pulls
 * the server code out of the JSON body embedded in an error's domain text. Lookups fall back from
 * the status/code entry to the list's defaults, then to fixed text, and every message ends with
 * "[status/code]".
 */
#include "common/server/qx_error_handler.h"

#include <cstdint>
#include <mutex>

#include "common/server/quelvix_request.h"
#include "common/util/log.h"
#include "common/util/json_text.h"

namespace qx {
namespace detail {
// The built-in error list as JSON text, parsed once by builtInList().
extern const char* const kErrorsPlistText;
}

namespace {

std::mutex& listMutex() {
  static std::mutex m;
  return m;
}

std::optional<nlohmann::json>& overrideList() {
  static std::optional<nlohmann::json> list;
  return list;
}

const nlohmann::json& builtInList() {
  static const nlohmann::json list = [] {
    // Parsing without exceptions: text that fails to parse, or is not an object, becomes an empty
    // object, so every lookup falls through to the fixed fallback texts.
    auto parsed = nlohmann::json::parse(detail::kErrorsPlistText, nullptr, false);
    if (!parsed.is_object()) {
      Log::write(Log::Level::Error, "The built-in error list does not parse");
      return nlohmann::json::object();
    }
    return parsed;
  }();
  return list;
}

nlohmann::json currentList() {
  std::lock_guard<std::mutex> lock(listMutex());
  // Returns a copy, so callers read it after the mutex is released while setErrorList may swap the
  // override.
  return overrideList() ? *overrideList() : builtInList();
}

std::optional<std::string> stringAt(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const nlohmann::json* objectAt(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

nlohmann::json QXErrorHandler::Alert::toJson() const {
  return {{"title", title}, {"message", message}, {"buttons", buttons}};
}

void QXErrorHandler::setErrorList(std::optional<nlohmann::json> list) {
  std::lock_guard<std::mutex> lock(listMutex());
  overrideList() = std::move(list);
}

// Example: 'x {"errors":[{"code":21,"m":"b"}]}' has no "}{", so the body runs from the first '{'
// to the last '}', its first key's value is an array whose first object has code 21, and 21 is
// returned. With two objects joined as "}{", only the first is taken.
int QXErrorHandler::getCodeFromErrorString(const std::string& text) {
  const auto start = text.find('{');
  auto end = text.find("}{");
  if (end == std::string::npos) end = text.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start) {
    // Text without a usable brace pair gives 8 if it contains "xAuth", else -1.
    return text.find("xAuth") != std::string::npos ? 8 : -1;
  }
  // Document order: "first key" means the first one written, not the first in sorted order.
  const std::string bodyText = text.substr(start, end - start + 1);
  // Text that JsonText::nestsWithin rejects at kMaxDepth is treated as unparsable without being
  // parsed.
  const auto body = JsonText::nestsWithin(bodyText, JsonText::kMaxDepth)
                        ? nlohmann::ordered_json::parse(bodyText, nullptr, false)
                        : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  if (body.is_discarded()) {
    Log::write("error is: %s", "the reply body is not valid JSON");
    return -1;
  }
  if (!body.is_object() || body.empty()) return -1;
  const auto& list = body.begin().value();
  if (!list.is_array() || list.empty() || !list.front().is_object()) return -1;
  auto code = list.front().find("code");
  if (code == list.front().end() || !code->is_number_integer()) return -1;
  const auto value = code->get<long long>();
  // Codes outside the int range give -1 rather than a truncated value.
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int>(value);
}

// Example: status 403 and code 21 look up list["403"]["21"]; both Title and Message must be
// strings in that entry, or both are replaced by DefaultTitle and DefaultMessage, and failing
// those by the fixed texts, giving for instance "An error occurred. [403/21]".
nlohmann::json QXErrorHandler::getTitleAndMessage(const Error& error) {
  long status;
  int code;
  if (QuelvixRequest::isOfflineError(error)) {
    status = kTransportStatus;
    code = kTransportCode;
  } else {
    status = error.code;
    code = getCodeFromErrorString(error.domain);
  }
  const nlohmann::json list = currentList();
  std::optional<std::string> title;
  std::optional<std::string> message;
  if (const auto* byStatus = objectAt(list, std::to_string(status))) {
    if (const auto* entry = objectAt(*byStatus, std::to_string(code))) {
      title = stringAt(*entry, "Title");
      message = stringAt(*entry, "Message");
    }
  }
  if (!title || !message) {
    title = stringAt(list, "DefaultTitle");
    message = stringAt(list, "DefaultMessage");
    Log::write("Error getting error message - using default");
  }
  if (!title || !message) {
    title = "Oops";
    message = "An error occurred.";
    Log::write("Error getting error message from dictionary - using hard-coded default");
  }
  *message += " [" + std::to_string(status) + "/" + std::to_string(code) + "]";
  return {{"title", *title}, {"message", *message}};
}

std::string QXErrorHandler::getErrorMessageFor(const Error& error) {
  // Offline errors keep their own description: no list lookup and no "[status/code]" suffix.
  if (QuelvixRequest::isOfflineError(error)) return error.description();
  return getTitleAndMessage(error)["message"].get<std::string>();
}

std::optional<QXErrorHandler::Alert> QXErrorHandler::getAlertForError(
    const std::optional<Error>& error) {
  // No error gives no alert; otherwise the alert has the looked-up texts and one "Dismiss" button.
  if (!error) return std::nullopt;
  auto texts = getTitleAndMessage(*error);
  return Alert{texts["title"].get<std::string>(), texts["message"].get<std::string>(), {"Dismiss"}};
}

}  // namespace qx
