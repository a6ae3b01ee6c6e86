#include "common/server/qx_offline_audit_trail_reporter_request.h"

#include <ctime>
#include <regex>

#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_consumer.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/server/server_settings.h"
#include "common/util/log.h"

namespace qx {

namespace {

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};

Error replayError(const std::string& description) {
  return Error::make(kQuelvixErrorDomain, -1, description);
}

bool isFingerprintText(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OperationQueue& QXOfflineAuditTrailReporterRequest::reportOperationQueue() {
  // Never destroyed: replays may still be finishing when static destruction begins.
  static OperationQueue* queue = new OperationQueue("qx-audit-replay", kMaxConcurrentReplays);
  return *queue;
}

std::string QXOfflineAuditTrailReporterRequest::formatTimestamp(Clock::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char text[160];
  std::snprintf(text, sizeof text, "%s, %s %d, %d at %d:%02d:%02d %s Coordinated Universal Time",
                kWeekdays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, hour12,
                tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return text;
}

std::optional<Clock::WallTime> QXOfflineAuditTrailReporterRequest::parseTimestamp(
    const std::string& text) {
  static const std::regex pattern(
      R"(^[A-Za-z]+, ([A-Za-z]+) (\d{1,2}), (\d{4}) at (\d{1,2}):(\d{2}):(\d{2}) (AM|PM) )"
      R"((Coordinated Universal Time|UTC|GMT|GMT([+-])(\d{1,2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (m[1] == kMonths[i]) month = i;
  }
  const int day = std::stoi(m[2]);
  const int hour = std::stoi(m[4]);
  const int minute = std::stoi(m[5]);
  const int second = std::stoi(m[6]);
  if (month < 0 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[3]) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour % 12 + (m[7] == "PM" ? 12 : 0);
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t seconds = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // timegm normalised a day past the month's end
  if (m[9].matched) {
    const long offset = std::stol(m[10]) * 3600 + std::stol(m[11]) * 60;
    seconds -= m[9] == "+" ? offset : -offset;
  }
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string QXOfflineAuditTrailReporterRequest::serializeKeyRequest(
    const std::string& fingerprint, const std::map<std::string, std::string>& parameters,
    Clock::WallTime timestamp) {
  nlohmann::json object = {{"fingerprint", fingerprint},
                           {"parameters", parameters},
                           {"timestamp", formatTimestamp(timestamp)}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<QXOfflineAuditTrailReporterRequest::SerializedKeyRequest>
QXOfflineAuditTrailReporterRequest::parseSerializedKeyRequest(const std::string& text) {
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto fingerprint = object.find("fingerprint");
  auto parameters = object.find("parameters");
  auto timestamp = object.find("timestamp");
  if (fingerprint == object.end() || !fingerprint->is_string() || parameters == object.end() ||
      !parameters->is_object() || timestamp == object.end() || !timestamp->is_string()) {
    return std::nullopt;
  }
  SerializedKeyRequest result;
  result.fingerprint = fingerprint->get<std::string>();
  for (const auto& [name, value] : parameters->items()) {
    if (!value.is_string()) return std::nullopt;
    result.parameters[name] = value.get<std::string>();
  }
  auto time = parseTimestamp(timestamp->get<std::string>());
  if (!time) return std::nullopt;
  result.timestamp = *time;
  return result;
}

QXOfflineAuditTrailReporterRequest::~QXOfflineAuditTrailReporterRequest() = default;

bool QXOfflineAuditTrailReporterRequest::executeWithEntry(nlohmann::json entry,
                                                          QXOfflineAuditTrailReporter* delegate) {
  const auto type = entry.find("type");
  const long typeValue = type != entry.end() && type->is_number_integer() ? type->get<long>() : -1;
  if (typeValue != QXOfflineAuditTrailReporter::kOfflineKeyUse) {
    const auto event = entry.find("serializedEvent");
    Log::write(Log::Level::Warning, "Not reporting event of unknown type = %ld, event = %s",
               typeValue,
               event != entry.end() && event->is_string() ? event->get<std::string>().c_str()
                                                          : "(none)");
    return false;
  }
  entry_ = std::move(entry);
  delegate_ = delegate;
  auto self = shared_from_this();
  reportOperationQueue().addOperation([self] { self->run(); });
  return true;
}

void QXOfflineAuditTrailReporterRequest::run() {
  const auto event = entry_.find("serializedEvent");
  std::optional<Error> failure =
      event != entry_.end() && event->is_string()
          ? executeSerializedRequest(event->get<std::string>())
          : replayError("The queued event has no serialized request.");
  if (failure) {
    finish(std::move(failure));
    return;
  }
  const bool answered = RunLoop::current().runUntil([this] { return finished_; });
  // The request belongs to this worker's loop: released here, whoever drops the replay last.
  obtainKeyRequest_.reset();
  // The worker is being stopped (process exit): the entry stays for the next report.
  if (!answered && !finished_) finish(replayError("The replay was interrupted."));
}

std::optional<Error> QXOfflineAuditTrailReporterRequest::executeSerializedRequest(
    const std::string& text) {
  auto queued = parseSerializedKeyRequest(text);
  if (!queued || !isFingerprintText(queued->fingerprint)) {
    return replayError("The queued key request is not readable.");
  }
  auto token = CredentialsManager::getToken();
  auto secret = CredentialsManager::getSecret();
  if (!token || !secret || token->empty() || secret->empty()) {
    return replayError("not signed in");
  }
  const std::string base = ServerSettings::defaultSettings().urlFor("v3/keys/file");
  if (base.empty()) return replayError("No key endpoint is configured.");

  auto parameters = queued->parameters;
  parameters["timestamp"] = std::to_string(
      std::chrono::floor<std::chrono::seconds>(queued->timestamp.time_since_epoch()).count());
  obtainKeyRequest_ = std::make_unique<QuelvixRequest>();
  obtainKeyRequest_->setConsumer(QuelvixConsumer::builtInConsumer());
  obtainKeyRequest_->setToken(QuelvixToken(*token, *secret));
  obtainKeyRequest_->setMethod("POST");
  obtainKeyRequest_->setUrl(base + "/" + queued->fingerprint);
  obtainKeyRequest_->setParameters(std::move(parameters));
  obtainKeyRequest_->setDelegate(this);
  obtainKeyRequest_->execute();
  return std::nullopt;
}

void QXOfflineAuditTrailReporterRequest::quelvixRequestDidFailWithError(QuelvixRequest&,
                                                                        const Error& error) {
  Log::write(Log::Level::Warning, "Audit trail key fetch request failed: %s (%ld)",
             error.domain.c_str(), error.code);
  finish(error);
}

void QXOfflineAuditTrailReporterRequest::quelvixRequestDidFinishLoadingData(
    QuelvixRequest& request, const Bytes&, bool) {
  if (request.statusCode() != 200) {
    finish(Error::make(kQuelvixErrorDomain, request.statusCode(), "Unexpected reply status."));
    return;
  }
  finish(std::nullopt);
}

void QXOfflineAuditTrailReporterRequest::finish(std::optional<Error> error) {
  if (finished_) return;
  requestError_ = std::move(error);
  auto self = shared_from_this();  // the reporter drops its reference inside
  if (delegate_) delegate_->requestComplete(*this, requestError_);
  finished_ = true;
  if (completion_) completion_();
}

}  // namespace qx
