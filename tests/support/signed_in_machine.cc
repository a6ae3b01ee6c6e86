/*
 * Builds a throwaway signed-in test environment and tears it down again. start makes a private
 * folder under TMPDIR (or /tmp when it is unset or empty) and points HOME and the XDG folders into
 * it. It then starts a server there, adds the user, writes a deployment file and points
 * QUELVIX_DEPLOYMENT at it. After wiring preferences and a file secret store into
 * CredentialsManager, it signs the user in. Any failure returns nullptr with `error` set, and that
 * `error` must not be null because it is written through. The half-built machine is then
 * destroyed, and the destructor undoes whatever was set up.
 */
#include "tests/support/signed_in_machine.h"

#include <cstdlib>
#include <filesystem>

#include "common/platform/file_secret_store.h"
#include "common/server/credentials_manager.h"

namespace qx::test {

std::unique_ptr<SignedInMachine> SignedInMachine::start(const std::string& email, const std::string& password,
                                                        std::string* error) {
  std::unique_ptr<SignedInMachine> machine(new SignedInMachine);
  const char* base = std::getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place. For example, with TMPDIR unset,
  // "/tmp/qx-machine-XXXXXX" becomes "/tmp/qx-machine-" followed by six generated characters.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx-machine-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "mkdtemp failed";
    // folder_ is still empty here, so the destructor removes nothing.
    return nullptr;
  }
  machine->folder_ = pattern;
  const std::string home = machine->folder_ + "/home";
  // These setenv calls change the whole process's environment, and nothing restores it afterwards.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  machine->server_ = std::make_unique<QuelvixServer>(machine->folder_ + "/server");
  if (!machine->server_->start()) {
    *error = machine->server_->error();
    return nullptr;
  }
  const std::string deployment = machine->folder_ + "/deployment.json";
  // The password goes to the admin command as one input line, which is why it ends with a newline.
  if (!machine->server_->admin({"user-add", email}, password + "\n") ||
      !machine->server_->writeDeployment(deployment)) {
    *error = "could not add the user or write the deployment";
    return nullptr;
  }
  setenv("QUELVIX_DEPLOYMENT", deployment.c_str(), 1);
  machine->prefs_ = std::make_unique<Preferences>(machine->folder_ + "/prefs.plist");
  // This pointer is cleared in the destructor before prefs_ is freed.
  CredentialsManager::setPreferences(machine->prefs_.get());
  CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(machine->folder_ + "/secrets"),
                                     machine->folder_ + "/record.lock");
  // `error` is handed on to signIn; this path returns nullptr without writing it here.
  auto user = signIn(email, password, error);
  if (!user) return nullptr;
  machine->user_ = std::make_unique<SignedInUser>(std::move(*user));
  return machine;
}

SignedInMachine::~SignedInMachine() {
  // The server is stopped before its folder is deleted below.
  server_.reset();
  // The preferences are detached before they are freed, so CredentialsManager is not left holding
  // a pointer to a destroyed object.
  if (prefs_) CredentialsManager::setPreferences(nullptr);
  prefs_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace qx::test
