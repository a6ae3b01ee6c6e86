/*
 * Turns the server's answer to one key lookup into exactly one event for the delegate, then runs
 * the completion and drops the request's references. A reply must be valid UTF-8 and then parse as
 * JSON. Its "key" may be cached, unless "cache_lifetime" reads as zero or the caller forbids
 * caching, and is turned into a decryption engine. A failure may first queue the lookup for a
 * later report and prepares an alert through the manager's services. Both paths stop at
 * `finished_`, so a second answer to the same request is ignored.
 */
#include "common/keys/qx_key_request.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/format/decryptor_factory.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_key_manager_delegate.h"
#include "common/runtime/clock.h"
#include "common/runtime/run_loop.h"
#include "common/util/utf8.h"
#include "common/server/quelvix_request.h"
#include "common/util/log.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

// The integer value of a number or of a numeric text's leading digits; 0 for anything else,
// including values that are not finite or do not fit (casting those would be undefined).
long long integerValue(const nlohmann::json& value) {
  // Worked cases: 3600 gives 3600; 2^64-1 is above LLONG_MAX and gives 0; 1.5 truncates to 1; 1e30
  // and -1e300 are out of range and give 0; the text "60" gives 60.
  if (value.is_number_unsigned()) {
    const auto number = value.get<unsigned long long>();
    return number > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) {
    const double number = value.get<double>();
    // 2^63 is exact as a double; every double below it in magnitude fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The lower bound allows exactly -2^63, which is LLONG_MIN; the upper bound excludes 2^63,
    // which would overflow the cast.
    if (!std::isfinite(number) || number >= kLimit || number < -kLimit) return 0;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    errno = 0;
    const long long parsed = std::strtoll(value.get_ref<const std::string&>().c_str(), nullptr, 10);
    // strtoll stops at the first non-digit, so "60s" gives 60 and "abc" gives 0. An out-of-range
    // text such as "99999999999999999999" sets ERANGE and is mapped to 0 rather than to the
    // clamped LLONG_MAX.
    return errno == ERANGE ? 0 : parsed;
  }
  // A boolean counts as 1 or 0, so "cache_lifetime": false forbids caching just as 0 does.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return 0;
}

}  // namespace

QXKeyRequest::FileInfo QXKeyRequest::FileInfo::fromParser(const QuelvixFileParser& parser) {
  return FileInfo{parser.dna(), parser.metaData(), parser.headerVersion(), parser.reportedFilePath()};
}

QXKeyRequest::QXKeyRequest(QXKeyManager& manager, FileInfo file, QXKeyManagerDelegate* delegate, bool keyWasCached)
    : manager_(manager), file_(std::move(file)), delegate_(delegate), keyWasCached_(keyWasCached) {}

QXKeyRequest::~QXKeyRequest() = default;

void QXKeyRequest::setObtainKeyRequest(std::unique_ptr<QuelvixObtainKey> request) {
  obtainKeyRequest_ = std::move(request);
}

void QXKeyRequest::runOnLoopDidFailWithError(const Error& error) {
  // shared_from_this keeps the request alive until the posted call runs. It needs the request to
  // be owned by a shared_ptr already; otherwise it throws.
  auto self = shared_from_this();
  RunLoop::current().post([self, error] { self->didFailWithError(error); });
}

void QXKeyRequest::runOnLoopDidFinishLoadingData(const Bytes& data, bool doCache) {
  auto self = shared_from_this();
  RunLoop::current().post([self, data, doCache] { self->didFinishLoadingData(data, doCache); });
}

void QXKeyRequest::quelvixRequestDidFailWithError(QuelvixRequest&, const Error& error) { didFailWithError(error); }

void QXKeyRequest::quelvixRequestDidFinishLoadingData(QuelvixRequest&, const Bytes& data, bool cacheResult) {
  didFinishLoadingData(data, cacheResult);
}

void QXKeyRequest::didFinishLoadingData(const Bytes& data, bool cacheResult) {
  // Only the first answer counts; a late reply after a failure, or the reverse, does nothing.
  if (finished_) return;
  // Every byte of an ASCII text is valid UTF-8, so one check covers both readings.
  if (!Utf8::isValid(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    // Codes -1 and -2 tell the two decoding failures apart for the completion and the delegate.
    didFailWithError(Error{"Response data could not be decoded into text.", -1, nlohmann::json::object()});
    return;
  }
  const nlohmann::json reply = JsonText::parseOrDiscarded(ByteView(data));
  if (reply.is_discarded()) {
    didFailWithError(Error{"Response text could not be decoded as JSON.", -2, nlohmann::json::object()});
    return;
  }
  nlohmann::json key;
  bool doCache = cacheResult;
  if (reply.is_object()) {
    if (auto it = reply.find("key"); it != reply.end()) key = *it;
    // Any lifetime whose integer value is 0 turns caching off, even when the caller allowed it:
    // "0", 1e30 and a non-numeric text all do this, while 1.5 and "60" keep caching on.
    if (auto it = reply.find("cache_lifetime"); it != reply.end() && integerValue(*it) == 0) doCache = false;
  }
  const bool haveKey = !key.is_null();
  // Caching needs a JSON object as the key and the file info, which is reset after finish. A
  // missing or non-object key is never cached.
  if (doCache && key.is_object() && file_) {
    if (auto cache = manager_.services().keyCache ? manager_.services().keyCache() : nullptr) {
      cache->addFileKey(key.dump(), QXKeyManager::fingerprintBase64FromData(file_->dna));
    }
  }
  if (delegate_) {
    QXKeyEvent event;
    event.name = QXKeyEvent::kDecryptFileEvent;
    event.object = this;
    event.userInfo = nlohmann::json::object();
    // Success is reported even without a key or with a key the factory cannot use; the delegate
    // then receives a null decryptor.
    if (haveKey) event.decryptor = DecryptorFactory::decryptorFromJson(key);
    delegate_->keyObtained(event);
  }
  finish(std::nullopt);
}

void QXKeyRequest::didFailWithError(const Error& error) {
  if (finished_) return;
  const auto& services = manager_.services();
  // The alert is prepared before the delegate is called, because its presence decides whether
  // userInfo is filled at all.
  std::optional<nlohmann::json> alert = services.alertForError ? services.alertForError(error) : std::nullopt;
  // The lookup is queued for later only when all of these hold: the error is an offline one, the
  // key was served from the cache, and a server call object still exists.
  if (QuelvixRequest::isOfflineError(error) && keyWasCached_ && obtainKeyRequest_ && services.logOfflineEvent) {
    services.logOfflineEvent(obtainKeyRequest_->serializeRequestForLaterWithTimestamp(Clock::now()));
  }
  // A blocking decision suppresses display: DisplayErrorToUser is the negation of what
  // blockIfNecessary returns.
  const bool blocked = services.blockIfNecessary ? services.blockIfNecessary(error) : false;
  requestError_ = error;
  if (delegate_) {
    QXKeyEvent event;
    event.name = QXKeyEvent::kErrorEvent;
    event.object = this;
    // Without an alert, userInfo stays JSON null, so the delegate must check for null before
    // reading fields.
    if (alert) {
      event.userInfo = {{"AlertView", *alert},
                        {"OriginalError", {{"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}}},
                        {"DisplayErrorToUser", !blocked}};
    }
    delegate_->errorInGettingKey(event);
  }
  finish(error);
}

void QXKeyRequest::finish(const std::optional<Error>& error) {
  // Set before the completion runs, so a re-entrant answer from inside the completion is ignored.
  finished_ = true;
  if (completion_) {
    // Moved out and cleared first, so the completion runs at most once and may safely replace or
    // reset the request's state.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(error);
  }
  resetAndRemoveFromKeyManager();
}

void QXKeyRequest::resetAndRemoveFromKeyManager() {
  // The request layer allows its delegate to destroy the request from inside a callback.
  obtainKeyRequest_.reset();
  delegate_ = nullptr;
  // After this reset, fileParser() is empty, so any later caching attempt skips the cache.
  file_.reset();
}

}  // namespace qx
