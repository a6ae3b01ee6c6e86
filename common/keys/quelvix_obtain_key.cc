/*
 * Builds the signed POST that fetches one file's key, and turns a pending use into JSON text that
 * can be stored and sent later. executeWithFingerprint keeps the fingerprint and parameters it was
 * given, so serializeRequestForLaterWithTimestamp writes out whatever the last execution used.
 * executeSerializedRequest reads such text back through parseSerializedRequest and
 * parseSerializationDate, then executes it with a Unix-seconds "timestamp" parameter. The consumer
 * and token come from the constructor or setConsumerAndToken and are passed to the request when it
 * is built, so they must be set before executing. While a request exists further executions are
 * ignored; cancel clears it.
 */
#include "common/keys/quelvix_obtain_key.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/server/credentials_manager.h"
#include "common/server/server_settings.h"
#include "common/util/log.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

// Indexed by std::tm's tm_wday, 0 to 6 with Sunday first; parsing reads a weekday but never checks
// it.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, 0 to 11; parsing searches it for an exact, case-sensitive name.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Written after the AM/PM marker; parsing requires the rest of the text to equal it exactly.
constexpr const char* kUtcName = "Coordinated Universal Time";

}  // namespace

QuelvixObtainKey::QuelvixObtainKey(QuelvixConsumer consumer, std::optional<QuelvixToken> token)
    : consumer_(std::move(consumer)), token_(std::move(token)) {}

QuelvixObtainKey::~QuelvixObtainKey() = default;

bool QuelvixObtainKey::hasUsableToken() const {
  // A token whose token or secret text is empty counts as unusable, so setConsumerAndToken can
  // return false even though token_ is set.
  return token_ && !token_->token().empty() && !token_->secret().empty();
}

void QuelvixObtainKey::executeWithFingerprint(const std::string& fingerprint, Parameters parameters) {
  // A second call returns here without touching fingerprint_ or parameters_, so the serialised
  // form still describes the first execution.
  if (request_) return;
  fingerprint_ = fingerprint;
  parameters_ = std::move(parameters);
  request_ = std::make_unique<QuelvixRequest>();
  request_->setConsumer(consumer_);
  request_->setToken(token_);
  request_->setMethod("POST");
  // A base64url fingerprint has no character that needs escaping in a path segment.
  request_->setUrl(ServerSettings::defaultSettings().urlFor("v3/keys/file") + "/" + fingerprint_);
  request_->setParameters(parameters_);
  // The delegate pointer's current value is passed; a later setDelegate on this object does not
  // reach this request.
  request_->setDelegate(delegate_);
  request_->execute();
}

std::string QuelvixObtainKey::serializeRequestForLaterWithTimestamp(Clock::WallTime date) const {
  nlohmann::json object = {
      {"fingerprint", fingerprint_}, {"parameters", parameters_}, {"timestamp", formatSerializationDate(date)}};
  // Indent -1 gives compact one-line text; the replace handler substitutes invalid UTF-8 in the
  // fingerprint or parameters instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool QuelvixObtainKey::executeSerializedRequest(const std::string& text) {
  auto queued = parseSerializedRequest(text);
  if (!queued) {
    Log::write(Log::Level::Error, "QuelvixObtainKey: a queued key request could not be read");
    return false;
  }
  auto parameters = queued->parameters;
  // Whole Unix seconds, e.g. a time 90.7 s after the epoch becomes "90"; this overwrites any
  // "timestamp" already among the queued parameters.
  parameters["timestamp"] =
      std::to_string(std::chrono::floor<std::chrono::seconds>(queued->timestamp.time_since_epoch()).count());
  // If this object already has a request, nothing is sent here, yet true is still returned below.
  executeWithFingerprint(queued->fingerprint, std::move(parameters));
  return true;
}

bool QuelvixObtainKey::setConsumerAndToken() {
  // The consumer is always replaced; the token is rebuilt from stored credentials and cleared when
  // either text is missing, so no earlier token is kept.
  consumer_ = QuelvixConsumer::builtInConsumer();
  auto token = CredentialsManager::getToken();
  auto secret = CredentialsManager::getSecret();
  if (token && secret) {
    token_ = QuelvixToken(*token, *secret);
  } else {
    token_.reset();
  }
  return !consumer_.key().empty() && hasUsableToken();
}

void QuelvixObtainKey::cancel() {
  if (request_) request_->cancel();
  // Resetting after cancel lets a later executeWithFingerprint build a new request.
  request_.reset();
}

Bytes QuelvixObtainKey::createResponseFromKey(std::string_view keyText) {
  nlohmann::json key = JsonText::parseOrDiscarded(keyText);
  // Text that is not JSON gives empty bytes rather than a reply with a null key.
  if (key.is_discarded()) return {};
  const std::string text = nlohmann::json{{"key", key}, {"cache_lifetime", "1"}}.dump();
  return Bytes(text.begin(), text.end());
}

std::string QuelvixObtainKey::formatSerializationDate(Clock::WallTime date) {
  // Fractions of a second are dropped here, so a round trip through parseSerializationDate yields
  // whole seconds.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // 12-hour clock: tm_hour 0 becomes 12 AM, 12 stays 12 PM, 13 becomes 1 PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char text[160];
  std::snprintf(text, sizeof text, "%s, %s %d, %d at %d:%02d:%02d %s %s", kWeekdays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, hour12, tm.tm_min, tm.tm_sec,
                tm.tm_hour < 12 ? "AM" : "PM", kUtcName);
  return text;
}

// The wall clock counts nanoseconds in 64 bits: years after 2262 do not fit.
constexpr int kLatestYear = 2200;

std::optional<Clock::WallTime> QuelvixObtainKey::parseSerializationDate(const std::string& text) {
  char weekday[16] = {}, month[16] = {}, half[3] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // All eight fields must match; %n is not counted and records where the zone name starts, after
  // the trailing space skips whitespace. %2[AMP] takes any one or two of A, M, P, so the marker is
  // checked again below.
  if (std::sscanf(text.c_str(), "%15[A-Za-z], %15[A-Za-z] %d, %d at %d:%d:%d %2[AMP] %n", weekday, month, &day, &year,
                  &hour, &minute, &second, half, &consumed) != 8) {
    return std::nullopt;
  }
  // Nothing may follow the zone name: the text from `consumed` to the end must equal it.
  if (text.compare(static_cast<std::size_t>(consumed), std::string::npos, kUtcName) != 0) return std::nullopt;
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) monthIndex = i;
  }
  const bool pm = std::strcmp(half, "PM") == 0;
  // The hour is on the 12-hour clock, so 0 and 13 are rejected; the year is held to 1970 through
  // kLatestYear.
  if (monthIndex < 0 || (!pm && std::strcmp(half, "AM") != 0) || day < 1 || day > 31 || hour < 1 || hour > 12 ||
      minute > 59 || second > 59 || year < 1970 || year > kLatestYear) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = monthIndex;
  tm.tm_mday = day;
  // 12 AM gives 12 % 12 = 0, 12 PM gives 0 + 12 = 12, 3 PM gives 3 + 12 = 15.
  tm.tm_hour = hour % 12 + (pm ? 12 : 0);
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC and normalises it in place, which the day check below relies on.
  const std::time_t seconds = timegm(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  if (tm.tm_mday != day) return std::nullopt;  // a day past the month's end was normalised
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<QuelvixObtainKey::Serialized> QuelvixObtainKey::parseSerializedRequest(const std::string& text) {
  const nlohmann::json object = JsonText::parseOrDiscarded(text);
  // Text that does not parse, or JSON that is not an object, gives nullopt.
  if (!object.is_object()) return std::nullopt;
  auto fingerprint = object.find("fingerprint");
  auto parameters = object.find("parameters");
  auto timestamp = object.find("timestamp");
  if (fingerprint == object.end() || !fingerprint->is_string() || fingerprint->get_ref<const std::string&>().empty() ||
      parameters == object.end() || !parameters->is_object() || timestamp == object.end() ||
      !timestamp->is_string()) {
    return std::nullopt;
  }
  Serialized result;
  result.fingerprint = fingerprint->get<std::string>();
  // Only base64url characters pass, so the fingerprint can go straight into the URL path segment
  // built in executeWithFingerprint.
  for (char c : result.fingerprint) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  for (const auto& [name, value] : parameters->items()) {
    // One non-string value rejects the whole queued request rather than dropping that field.
    if (!value.is_string()) return std::nullopt;
    result.parameters[name] = value.get<std::string>();
  }
  auto time = parseSerializationDate(timestamp->get<std::string>());
  if (!time) return std::nullopt;
  result.timestamp = *time;
  return result;
}

}  // namespace qx
