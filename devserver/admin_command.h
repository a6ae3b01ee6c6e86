/*
 * Declares the operator command runner. It holds references to the store and to three streams, all
 * of which must outlive it. run returns a process exit code: 0 on success, 1 for a failed command
 * and 2 for bad usage. normalisePolicy is public and static, so policy values can be checked
 * without a store.
 */
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "devserver/store.h"

namespace qx::devserver {

// The operator's commands; they work on the database while the server runs.
class AdminCommand {
 public:
  // Printed on the error stream whenever run returns 2. Its command list mirrors the branches in
  // run and must be edited along with them.
  static constexpr const char* kUsage =
      "admin --data DIR COMMAND ...\n"
      "  user-add EMAIL [--team NAME]        password on stdin\n"
      "  password EMAIL                      new password on stdin\n"
      "  policy EMAIL KEY VALUE              cache_lifetime, auto_logoff_timeout,\n"
      "                                      alert_poll_frequency, key_cache_lifetime,\n"
      "                                      secure_folder_name, team\n"
      "  block EMAIL DEVICE_ID | unblock EMAIL DEVICE_ID\n"
      "  alert-add EMAIL JSON                prints the alert id\n"
      "  alert-remove EMAIL ID\n"
      "  legacy-key FINGERPRINT DESCRIPTOR_JSON [--owner EMAIL]\n"
      "  audit EMAIL                         one JSON object per line\n"
      "  user-info EMAIL                     account, team, devices and policies as JSON\n";

  AdminCommand(Store& store, std::istream& in, std::ostream& out, std::ostream& err)
      : store_(store), in_(in), out_(out), err_(err) {}

  // `args` starts with the command name.
  int run(const std::vector<std::string>& args);

  // Checks a policy value; the stored form on success.
  static std::optional<std::string> normalisePolicy(const std::string& key,
                                                    const std::string& value);

 private:
  // Looks up an account by e-mail and reports a missing one through fail.
  std::optional<UserRecord> user(const std::string& email);
  // Reads the password from the input stream; nullopt when it is not exactly one non-empty line.
  std::optional<std::string> readPassword();
  int fail(const std::string& message);

  // These are references only; the caller owns the store and the streams.
  Store& store_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace qx::devserver
