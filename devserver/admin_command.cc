/*
 * Carries out the operator's command line against the store. run dispatches on the first argument
 * and checks the argument count, printing the usage text and returning 2 on a mismatch. It then
 * looks up the named account and calls the store. Errors go to the error stream through fail,
 * which returns 1. Results go to the output stream as one-line JSON or a bare id. Passwords come
 * from the input stream rather than the argument list. Policy values and alert bodies are checked
 * here before they are stored.
 */
#include "devserver/admin_command.h"

#include <charconv>
#include <ctime>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/util/base64.h"
#include "common/util/json_text.h"
#include "devserver/account_service.h"
#include "devserver/form_codec.h"
#include "devserver/password_hasher.h"

namespace qx::devserver {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
  // Produces compact JSON. Invalid UTF-8 in strings is replaced rather than thrown on, so printing
  // a record cannot raise.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<std::int64_t> parseInt(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters, a '+' sign and values past int64. For example, "12x"
  // and "+5" both give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isInterval(const std::string& text) {
  // The pattern takes exactly two digits of hours, then minutes and seconds from 00 to 59.
  // "00:05:00" passes; "0:05:00" and "00:60:00" do not.
  static const std::regex kPattern(R"([0-9]{2}:[0-5][0-9]:[0-5][0-9])");
  return std::regex_match(text, kPattern);
}

// An alert as the client reads it: title and description texts, an optional "hh:mm:ss"
// reminder interval and optional actions of type "browser" or "request" with a "uri".
std::optional<std::string> checkAlert(const json& alert) {
  // Returns on the first problem found, so the operator sees one message at a time.
  if (!alert.is_object()) return "the alert must be a JSON object";
  for (const char* key : {"title", "description"}) {
    auto it = alert.find(key);
    if (it == alert.end() || !it->is_string() || it->get<std::string>().empty()) {
      return std::string("\"") + key + "\" must be a non-empty text";
    }
  }
  if (auto it = alert.find("nag_interval");
      it != alert.end() && (!it->is_string() || !isInterval(it->get<std::string>()))) {
    return "\"nag_interval\" must be a text \"hh:mm:ss\"";
  }
  if (auto it = alert.find("actions"); it != alert.end()) {
    if (!it->is_array()) return "\"actions\" must be a list";
    for (const auto& action : *it) {
      // find is called only on objects. For anything else both iterators are end(), so the check
      // below rejects the action.
      auto type = action.is_object() ? action.find("type") : action.end();
      auto uri = action.is_object() ? action.find("uri") : action.end();
      if (!action.is_object() || type == action.end() || uri == action.end() ||
          !type->is_string() || !uri->is_string() ||
          (*type != "browser" && *type != "request")) {
        return "each action needs \"type\" (browser or request) and \"uri\"";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AdminCommand::normalisePolicy(const std::string& key,
                                                         const std::string& value) {
  // Numeric policies are stored in canonical form: "007" is stored as "7", while "-1" and "7s" are
  // refused.
  if (key == "cache_lifetime" || key == "auto_logoff_timeout" || key == "key_cache_lifetime") {
    auto number = parseInt(value);
    if (!number || *number < 0) return std::nullopt;
    return std::to_string(*number);
  }
  if (key == "alert_poll_frequency") {
    return isInterval(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  if (key == "secure_folder_name") {
    // The client joins this name under the Dropbox folder: one plain path component only.
    if (value.empty() || value.size() > 255 || value == "." || value == ".." ||
        value.find('/') != std::string::npos || !FormCodec::isValidUtf8(value)) {
      return std::nullopt;
    }
    for (unsigned char c : value) {
      // Control characters, including tab and DEL, are refused even though they are valid UTF-8.
      if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    return value;
  }
  // Unknown keys are refused. The "team" key never reaches this function, because run handles it
  // first.
  return std::nullopt;
}

int AdminCommand::fail(const std::string& message) {
  // Always returns 1, so callers can write `return fail(...)`.
  err_ << "quelvix-server admin: " << message << "\n";
  return 1;
}

std::optional<UserRecord> AdminCommand::user(const std::string& email) {
  auto found = store_.userByEmail(email);
  // The message is printed here, so callers only return 1 when the result is empty.
  if (!found) fail("no account for " + email);
  return found;
}

std::optional<std::string> AdminCommand::readPassword() {
  // Reads the input stream to its end, so the password must be the only thing sent.
  std::string text((std::istreambuf_iterator<char>(in_)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // One trailing "\n" and then one "\r" are removed. After that, empty text or any remaining
  // newline means the input was not exactly one line. For example, "pw\r\n" gives "pw", while
  // "pw\n\n" is refused.
  if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
  return text;
}

int AdminCommand::run(const std::vector<std::string>& args) {
  if (args.empty()) {
    err_ << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  auto usage = [this] {
    err_ << kUsage;
    return 2;
  };
  // One timestamp serves the whole command, so every record it writes carries the same time.
  const std::int64_t now = nowSeconds();

  if (command == "user-add") {
    std::optional<std::string> team;
    // Accepts either `user-add EMAIL` or `user-add EMAIL --team NAME`; any other argument count is
    // a usage error.
    if (args.size() == 4 && args[2] == "--team") {
      team = args[3];
    } else if (args.size() != 2) {
      return usage();
    }
    auto password = readPassword();
    if (!password) return fail("give the password as one line on stdin");
    AccountService accounts(store_);
    // Names are left empty and enforceRules is false, so the operator may set any non-empty
    // password.
    auto created = accounts.createAccount(args[1], *password, "", "", team, false, now);
    if (created.outcome != AccountService::Outcome::Ok) return fail(created.message);
    // The account is read back to print the new key id. If the lookup fails, an empty id is
    // printed.
    auto record = store_.userByEmail(args[1]);
    auto key = record ? store_.keyForUser(record->id) : std::nullopt;
    out_ << dump({{"email", args[1]}, {"public_key_id", key ? key->keyId : ""}}) << "\n";
    return 0;
  }
  if (command == "password") {
    if (args.size() != 2) return usage();
    // The account is looked up before the password is read, so a wrong address fails without
    // consuming stdin.
    auto found = user(args[1]);
    if (!found) return 1;
    auto password = readPassword();
    if (!password) return fail("give the password as one line on stdin");
    const std::string hash = PasswordHasher::hash(*password);
    if (hash.empty() || !store_.setPassword(found->id, hash, now)) {
      return fail("the password could not be stored");
    }
    return 0;
  }
  if (command == "policy") {
    if (args.size() != 4) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    // "team" goes straight to setTeam; every other key must pass normalisePolicy first.
    if (args[2] == "team") {
      return store_.setTeam(found->id, args[3]) ? 0 : fail("the team could not be stored");
    }
    auto value = normalisePolicy(args[2], args[3]);
    if (!value) return fail("invalid policy " + args[2] + " = " + args[3]);
    return store_.setPolicy(found->id, args[2], *value) ? 0 : fail("the policy could not be stored");
  }
  if (command == "block" || command == "unblock") {
    // An empty device id is treated as a usage error.
    if (args.size() != 3 || args[2].empty()) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    return store_.setBlocked(found->id, args[2], command == "block") ? 0
                                                                     : fail("database failure");
  }
  if (command == "alert-add") {
    if (args.size() != 3) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    // Text that is not JSON parses to a value that checkAlert rejects as not an object.
    json alert = JsonText::parseOrDiscarded(args[2]);
    if (auto problem = checkAlert(alert)) return fail(*problem);
    // The stored body carries no id; the alerts endpoint adds the stored number when it serves the
    // alert.
    alert.erase("id");  // the server numbers alerts
    auto id = store_.addAlert(found->id, dump(alert), now);
    if (!id) return fail("database failure");
    out_ << *id << "\n";
    return 0;
  }
  if (command == "alert-remove") {
    if (args.size() != 3) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    auto id = parseInt(args[2]);
    if (!id) return fail("not an alert id: " + args[2]);
    return store_.removeAlert(found->id, *id) ? 0 : fail("no active alert " + args[2]);
  }
  if (command == "legacy-key") {
    std::optional<std::int64_t> owner;
    if (args.size() == 5 && args[3] == "--owner") {
      auto found = user(args[4]);
      if (!found) return 1;
      owner = found->id;
    } else if (args.size() != 3) {
      return usage();
    }
    auto raw = Base64::decodeUrl(args[1]);
    // The round-trip comparison accepts only the canonical spelling, so two different texts for
    // the same 48 bytes cannot both be stored.
    if (!raw || raw->size() != 48 || Base64::encodeUrl(*raw) != args[1]) {
      return fail("a version 0 or 1 fingerprint is base64url of 48 bytes");
    }
    json descriptor = JsonText::parseOrDiscarded(args[2]);
    if (!descriptor.is_object() || !descriptor.contains("type")) {
      return fail("the descriptor must be a JSON object with a \"type\"");
    }
    // The descriptor is stored in compact form, not as the operator typed it.
    return store_.setLegacyKey(args[1], dump(descriptor), owner) ? 0 : fail("database failure");
  }
  if (command == "audit") {
    if (args.size() != 2) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    // Each audit entry is written as one compact JSON object on its own line, so the output can be
    // read line by line.
    for (const auto& e : store_.audit(found->id)) {
      out_ << dump({{"fingerprint", e.fingerprint},
                    {"path", e.path},
                    {"operation", e.operation},
                    {"device", e.deviceId},
                    {"time", e.time},
                    {"received", e.received},
                    {"result", e.result}})
           << "\n";
    }
    return 0;
  }
  if (command == "user-info") {
    if (args.size() != 2) return usage();
    auto found = user(args[1]);
    if (!found) return 1;
    json devices = json::array();
    for (const auto& d : store_.devices(found->id)) {
      devices.push_back({{"device_id", d.deviceId},
                         {"name", d.name},
                         {"blocked", d.blocked},
                         {"signed_in", d.token.has_value()}});
    }
    auto key = store_.keyForUser(found->id);
    json info = {{"email", found->email},
                 {"team", found->teamName},
                 {"pwd_changed_time", found->pwdChangedTime},
                 {"public_key_id", key ? key->keyId : ""},
                 {"policies", store_.policies(found->id)},
                 {"devices", devices}};
    out_ << dump(info) << "\n";
    return 0;
  }
  // Unknown commands get the usage text and exit code 2.
  return usage();
}

}  // namespace qx::devserver
