/*
 * Runs the user-settings call and applies its JSON reply. Each recognised field is stored through
 * CredentialsManager, and the policy values go to the process-wide PolicyReceivers. The key
 * material decides between the delegate's success and failure callbacks. The receivers live in
 * function-local statics behind one mutex, and each reply works on a copy. Every outcome,
 * including a non-object reply and a transport failure, ends with one UserCallEvent saying whether
 * the cloud account changed.
 */
#include "common/server/quelvix_user_data_request.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "common/runtime/notification_center.h"
#include "common/server/credentials_manager.h"
#include "common/server/http_url.h"
#include "common/server/quelvix_reply_decoder.h"
#include "common/server/server_settings.h"
#include "common/util/log.h"

namespace qx {
namespace {

std::mutex& receiversMutex() {
  static std::mutex m;
  return m;
}

QuelvixUserDataRequest::PolicyReceivers& receivers() {
  static QuelvixUserDataRequest::PolicyReceivers r;
  return r;
}

// Returns a copy so the callbacks run without the mutex held; a setPolicyReceivers call during a
// reply affects only later replies.
QuelvixUserDataRequest::PolicyReceivers currentReceivers() {
  std::lock_guard<std::mutex> lock(receiversMutex());
  return receivers();
}

// An integer from a number or a decimal text; the reply is untrusted, anything else is absent.
std::optional<long long> integerValue(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 9.2e18 stays below the long long maximum (about 9.22e18), so the cast is defined; fractions
    // truncate toward zero, e.g. 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on overflow, so "99999999999999999999"
    // gives ERANGE and is absent; "12x" leaves end on 'x' and is absent; "" is absent although
    // strtoll returns 0 for it.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || errno != 0 || *end != '\0') return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// A text field: strings as they are, numbers as decimal text.
std::optional<std::string> textValue(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  // Floats, booleans, objects and null are absent here, e.g. 1.5 gives nullopt, which the
  // key-material check treats as missing.
  return std::nullopt;
}

}  // namespace

void QuelvixUserDataRequest::setPolicyReceivers(PolicyReceivers r) {
  std::lock_guard<std::mutex> lock(receiversMutex());
  receivers() = std::move(r);
}

void QuelvixUserDataRequest::setupDefaultRequestWithDelegate(
    QuelvixUserDataRequestDelegate* delegate) {
  delegate_ = delegate;
  setupDefaults(true);
}

bool QuelvixUserDataRequest::executeDataRequestWithUser(const std::string& email) {
  // Returns false without starting anything when a call is in flight, the e-mail is empty or the
  // configured URL does not parse; otherwise it returns what startRequest returns.
  if (isBusy() || email.empty()) return false;
  auto base = HttpUrl::parse(ServerSettings::defaultSettings().urlFor("v3/user"));
  if (!base) return false;
  // The e-mail is one path segment: a "/" or "?" in it is escaped, never a new segment.
  return startRequest(base->appendingPathComponent(email).text(), "GET", {});
}

void QuelvixUserDataRequest::didReceiveJson(nlohmann::json reply) {
  // Everything below may run after the delegate destroyed this object: keep copies.
  const void* sender = this;
  NotificationCenter& center = NotificationCenter::defaultCenter();
  // A non-object reply stores nothing and reaches no receiver: the delegate gets a failure with
  // code -2 and the event still reports no cloud-account change.
  if (!reply.is_object()) {
    auto* delegate = delegate_.get();
    const Error error{QuelvixReplyDecoder::kNotJsonDomain, -2, nlohmann::json::object()};
    if (delegate) delegate->quelvixUserDataRequestDidFailWithError(*this, error);
    center.postNotification(kUserCallEvent, sender, {{"didCloudAccountChange", false}});
    return;
  }

  // 1. Password change.
  if (auto changed = integerValue(reply, "pwd_changed_time")) {
    // With nothing stored this is the first report, stored without a notification; with 100
    // stored, 150 notifies, while 100 or 90 only overwrite.
    const auto previous = CredentialsManager::getNumberForKey("pwd_changed_time");
    CredentialsManager::setNumberValue(*changed, "pwd_changed_time");
    if (previous && *changed > *previous) center.postNotification(kPwdChangeEvent, sender);
  }
  // 2. Team.
  if (auto it = reply.find("team"); it != reply.end() && !it->is_null()) {
    // Stored as dumped JSON, so a string team keeps its quotes; an absent or null team leaves the
    // stored value untouched.
    CredentialsManager::setStringValue(it->dump(), "team_id");
  }
  // 3. Access policy.
  const long long offline = integerValue(reply, "cache_lifetime").value_or(kDefaultCacheLifetime);
  const long long autoLogoff = integerValue(reply, "auto_logoff_timeout").value_or(0);
  const PolicyReceivers policy = currentReceivers();
  if (policy.setupAccess) policy.setupAccess(offline, autoLogoff);
  if (policy.evaluateLock) policy.evaluateLock();
  // 4. Cloud account.
  bool cloudAccountChanged = false;
  if (auto it = reply.find("cloud_accounts"); it != reply.end() && it->is_array()) {
    // Only the first account is compared, as dumped JSON; an empty array compares as "" and is
    // stored as nullopt, so an empty array with nothing stored changes nothing.
    const std::string now = it->empty() ? std::string() : (*it)[0].dump();
    const std::string before = CredentialsManager::getStringForKey("cloud_account").value_or("");
    if (now != before) {
      CredentialsManager::setStringValue(it->empty() ? std::nullopt : std::optional(now),
                                         "cloud_account");
      center.postNotification(kCloudAccountChangeEvent, sender);
      cloudAccountChanged = true;
    }
    if (it->size() >= 2) {
      Log::write("Unexpected number of cloud account in USER call (%ld instead of 1).",
                 static_cast<long>(it->size()));
    }
  }
  // 5. Secure folder names.
  if (auto it = reply.find("secure_folder_name"); it != reply.end()) {
    // Any value is dumped, null included, so unlike "team" a null here overwrites the stored
    // names.
    CredentialsManager::setStringValue(it->dump(), "secure_folder_names");
  }
  // 6. Update feed: removed unless a non-empty "mac" text is given.
  std::optional<std::string> feed;
  if (auto it = reply.find("auto_update_appcast"); it != reply.end() && it->is_object()) {
    if (auto mac = it->find("mac");
        mac != it->end() && mac->is_string() && !mac->get_ref<const std::string&>().empty()) {
      feed = mac->get<std::string>();
    }
  }
  CredentialsManager::setStringValue(feed, "mac_appcast");
  // 7. Alert polling.
  if (auto it = reply.find("alert_poll_frequency"); it != reply.end() && policy.setPollFrequency) {
    policy.setPollFrequency(*it);
  }
  // 8. Key material. The delegate is looked up only now: observers above may have released it.
  auto* delegate = delegate_.get();
  const auto salt = textValue(reply, "user_salt");
  const auto publicKey = textValue(reply, "public_key");
  const auto publicKeyId = textValue(reply, "public_key_id");
  // All three must be text or integers; the failure carries the whole reply, and the settings
  // stored above stay stored.
  if (!salt || !publicKey || !publicKeyId) {
    const Error error{kMissingKeyMaterialDomain, -1, reply};
    if (delegate) delegate->quelvixUserDataRequestDidFailWithError(*this, error);
  } else if (!CredentialsManager::setUserDataWithSalt(*salt, *publicKey, *publicKeyId)) {
    // Without a stored salt the key cache cannot work: not a success.
    const Error error = Error::make(kKeyMaterialNotStoredDomain, -1,
                                    "The user's key material could not be stored.");
    if (delegate) delegate->quelvixUserDataRequestDidFailWithError(*this, error);
  } else if (delegate) {
    // Success is reported only once the key material is stored; with no delegate nothing is
    // called, but the event below still goes out.
    delegate->quelvixUserDataRequestDidSucceedWithData(*this, reply);
  }
  // 9.
  center.postNotification(kUserCallEvent, sender, {{"didCloudAccountChange", cloudAccountChanged}});
}

void QuelvixUserDataRequest::didFail(const Error& error) {
  const void* sender = this;
  // Same ending as for a reply: delegate failure first, then one UserCallEvent with no
  // cloud-account change.
  if (auto* delegate = delegate_.get()) {
    delegate->quelvixUserDataRequestDidFailWithError(*this, error);
  }
  NotificationCenter::defaultCenter().postNotification(kUserCallEvent, sender,
                                                       {{"didCloudAccountChange", false}});
}

}  // namespace qx
