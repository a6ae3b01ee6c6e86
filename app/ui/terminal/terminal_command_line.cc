/*
 * Dispatches the one-shot quelvix commands. The instance commands, signout and status among them,
 * are first sent to a running application over the service socket. They run in this process only
 * when no instance takes them. Sign-in, sign-up, sign-out, status and encrypt work directly on the
 * stored credentials and the per-user file key cache. Sign-in and the settings refresh wait for
 * server answers by spinning the current RunLoop until a condition holds or kServerDeadline
 * passes. Each command defined here parses its own options, prints its usage on standard output
 * for --help, and returns one of the kExit codes.
 */
#include "app/ui/terminal/terminal_command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/platform/service_message_codec.h"
#include "app/platform/service_socket_client.h"
#include "app/shell/app_delegate.h"
#include "app/shell/environment_helper.h"
#include "app/ui/terminal/password_reader.h"
#include "app/ui/terminal/terminal_key_cache_keeper.h"
#include "app/ui/terminal/terminal_key_commands.h"
#include "app/ui/terminal/terminal_options.h"
#include "app/ui/terminal/terminal_sign_in_window.h"
#include "app/ui/terminal/terminal_text.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/keys/qx_file_key_database.h"
#include "common/platform/device_identity.h"
#include "common/platform/secret_store.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/credentials_manager_key_material.h"
#include "common/server/deployment.h"
#include "common/server/qxuuid_manager.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/server/server_settings.h"
#include "common/server/sign_in_window_controller_services.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// Upper bound for each server wait: password rules, sign-in result and settings refresh.
constexpr auto kServerDeadline = std::chrono::seconds(120);

const char* kUsage =
    "usage: quelvix COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  signup    create an account and sign in\n"
    "  signin    sign in with e-mail address and password\n"
    "  signout   sign out and forget the cached file keys\n"
    "  status    show the signed-in user, server, device and settings\n"
    "  encrypt   encrypt a file into a container for the signed-in user\n"
    "  decrypt   decrypt a container with its key from the cache or the server\n"
    "  lock      lock access to secure files until unlocked\n"
    "  unlock    unlock access with the account password\n"
    "  prepare-offline  cache the keys of the containers in the Dropbox folder\n"
    "\n"
    "Run `quelvix COMMAND --help` for the options of a command. The server is named by the\n"
    "deployment file in QUELVIX_DEPLOYMENT (else /etc/quelvix/deployment.json).\n";

const char* kSignInUsage =
    "usage: quelvix signin [--email ADDRESS] [--password-stdin]\n"
    "\n"
    "Signs in. The password is asked on the terminal without echo, or read from the first\n"
    "line of standard input with --password-stdin. Exit status 0 when signed in, 1 when the\n"
    "server refused or could not be reached, 2 on misuse.\n";

const char* kSignUpUsage =
    "usage: quelvix signup [--first-name NAME] [--last-name NAME] [--email ADDRESS] [--password-stdin]\n"
    "\n"
    "Creates an account and signs in. Missing values are asked on the terminal; the password\n"
    "must meet the server's password rules. Exit status 0 when signed in, 1 on refusal, 2 on\n"
    "misuse.\n";

const char* kSignOutUsage =
    "usage: quelvix signout\n"
    "\n"
    "Signs out: the token and the cached file keys are forgotten; the e-mail address is kept\n"
    "for the next sign-in.\n";

const char* kStatusUsage =
    "usage: quelvix status [--refresh]\n"
    "\n"
    "Shows the signed-in user, the server, this device and the settings received from the\n"
    "server. With --refresh the settings are fetched first; a password changed on the server\n"
    "signs this device out. Exit status 0 when signed in, 3 when signed out, 1 on failure.\n";

const char* kEncryptUsage =
    "usage: quelvix encrypt [--force] PLAIN [CONTAINER]\n"
    "\n"
    "Encrypts PLAIN into CONTAINER (default: PLAIN.quelvix) for the signed-in user. An\n"
    "existing CONTAINER is replaced only with --force.\n";

// An option value wins; otherwise the question is asked visibly on the terminal, giving nullopt
// without one.
std::optional<std::string> valueOrAsk(const TerminalOptions& o, const std::string& option, const std::string& prompt) {
  if (auto it = o.values.find(option); it != o.values.end()) return it->second;
  return PasswordReader::askTerminal(prompt);
}

TerminalKeyCacheKeeper& keeper() {
  // Never deleted, so the keeper is still valid while static objects are destroyed at exit.
  static TerminalKeyCacheKeeper* k = new TerminalKeyCacheKeeper;  // the default cache may outlive any scope
  return *k;
}

// The cache is loaded only so that it can be deleted; resetting afterwards leaves no default cache
// behind.
void forgetKeyCache(const std::string& email) {
  QXFileKeyDatabase::loadDefaultCacheForUser(email, &keeper());
  if (auto cache = QXFileKeyDatabase::defaultCache()) cache->deleteCache();
  QXFileKeyDatabase::resetDefaultCache();
}

// The user-settings call, run to its end on this thread. Reports a password change.
class SettingsRefresh : public QuelvixUserDataRequestDelegate {
 public:
  // Returns false when the request cannot be started or no answer arrives within kServerDeadline.
  // Otherwise it returns true, with error set only when the server reported one.
  bool run(const std::string& email, std::optional<Error>* error, bool* passwordChanged) {
    auto token = NotificationCenter::defaultCenter().addObserver(
        QuelvixUserDataRequest::kPwdChangeEvent, [&](const Notification&) { *passwordChanged = true; });
    request_.setupDefaultRequestWithDelegate(this);
    if (!request_.executeDataRequestWithUser(email)) return false;
    // The delegate callbacks set done_; this thread's loop is run until then or until the
    // deadline.
    if (!RunLoop::current().runUntil([this] { return done_; }, kServerDeadline)) return false;
    *error = error_;
    return true;
  }
  void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest&, const nlohmann::json&) override {
    done_ = true;
  }
  void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest&, const Error& error) override {
    error_ = error;
    done_ = true;
  }

 private:
  QuelvixUserDataRequest request_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

int TerminalCommandLine::run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kExitMisuse;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return kExitOk;
  }
  static const char* const kInstanceCommands[] = {"decrypt", "lock", "unlock", "prepare-offline", "signout",
                                                   "status"};
  // With --help anywhere in the arguments the command is answered here, so help never goes to a
  // running instance.
  const bool wantsHelp = std::find(rest.begin(), rest.end(), "--help") != rest.end();
  if (!wantsHelp && std::find(std::begin(kInstanceCommands), std::end(kInstanceCommands), command) !=
                        std::end(kInstanceCommands)) {
    // nullopt means no instance runs or the request could not be built; the command then runs in
    // this process.
    if (auto status = runInInstance(command, rest, out, err)) return *status;
  }
  if (command == "signin") return signIn(rest, false, in, out, err);
  if (command == "signup") return signIn(rest, true, in, out, err);
  if (command == "signout") return signOut(rest, out, err);
  if (command == "status") return status(rest, out, err);
  if (command == "encrypt") return encrypt(rest, out, err);
  if (command == "decrypt") return TerminalKeyCommands::decrypt(rest, in, out, err);
  if (command == "lock") return TerminalKeyCommands::lock(rest, out, err);
  if (command == "unlock") return TerminalKeyCommands::unlock(rest, in, out, err);
  if (command == "prepare-offline") return TerminalKeyCommands::prepareOffline(rest, out, err);
  err << "quelvix: unknown command \"" << command << "\"\n" << kUsage;
  return kExitMisuse;
}

bool TerminalCommandLine::isFileArgument(const std::string& argument) {
  // A leading dash marks an option, so "-x.quelvix" is never taken as a file.
  return !argument.empty() && argument[0] != '-' && EnvironmentHelper::isFileEncrypted(argument);
}

std::optional<int> TerminalCommandLine::runInInstance(const std::string& command,
                                                      const std::vector<std::string>& args, std::ostream& out,
                                                      std::ostream& err) {
  // A command without a message kind falls back to running locally.
  auto kind = ServiceMessageCodec::kindNamed(command);
  if (!kind) return std::nullopt;
  ServiceMessageCodec::Request request;
  request.kind = *kind;
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') {
      // The running application asks for a password on its own terminal.
      if (arg != "--password-stdin") request.arguments.push_back(arg);
      continue;
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(arg, ec);
    if (ec) return std::nullopt;
    // Made absolute here because the instance runs with its own working folder.
    request.paths.push_back(absolute.lexically_normal().string());
  }
  auto result = ServiceSocketClient().request(request, std::chrono::minutes(10));
  if (result.status == ServiceSocketClient::Status::NotRunning) return std::nullopt;
  // An instance that does not answer is a failure (1); one that answers with an error is misuse
  // (2).
  if (result.status != ServiceSocketClient::Status::Answered) {
    err << "quelvix: the running application did not answer: " << result.error << "\n";
    return kExitFailed;
  }
  if (result.reply.contains("error")) {
    err << "quelvix: " << TerminalText::escape(result.reply.value("error", std::string())) << "\n";
    return kExitMisuse;
  }
  // A reply without a status counts as failure. The output goes to standard output only when the
  // status is kExitOk.
  const int status = result.reply.value("status", static_cast<int>(kExitFailed));
  const std::string output = result.reply.value("output", std::string());
  std::ostream& to = status == kExitOk ? out : err;
  std::size_t start = 0;
  // Each line is escaped on its own and printed with a newline: "a\nb" prints two lines, and a
  // trailing newline adds no empty line.
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    to << TerminalText::escape(std::string_view(output).substr(start, end - start)) << "\n";
    start = end + 1;
  }
  return status;
}

int TerminalCommandLine::signIn(const std::vector<std::string>& args, bool signUp, std::istream& in,
                                std::ostream& out, std::ostream& err) {
  const char* usage = signUp ? kSignUpUsage : kSignInUsage;
  // Sign-up also takes the two name options; both commands accept --password-stdin as a flag.
  auto options = signUp ? TerminalOptions::parse(args, {"--email", "--first-name", "--last-name"}, {"--password-stdin"}, err)
                        : TerminalOptions::parse(args, {"--email"}, {"--password-stdin"}, err);
  if (!options) {
    err << usage;
    return kExitMisuse;
  }
  if (options->has("--help")) {
    out << usage;
    return kExitOk;
  }
  if (!options->positional.empty()) {
    err << "quelvix: unexpected argument \"" << options->positional[0] << "\"\n" << usage;
    return kExitMisuse;
  }
  if (!TerminalOptions::deploymentUsable(err)) return kExitFailed;
  // The application's first start would otherwise clear what this sign-in stores.
  AppDelegate::performFirstRun(Preferences::standard(), [] { return CredentialsManager::clearAll(); }, {});

  std::string firstName, lastName;
  if (signUp) {
    auto f = valueOrAsk(*options, "--first-name", "First name: ");
    // The last name is asked only when the first name was obtained, so a missing terminal is
    // reported once.
    auto l = f ? valueOrAsk(*options, "--last-name", "Last name: ") : std::nullopt;
    if (!f || !l) {
      err << "quelvix: --first-name and --last-name are needed when there is no terminal to ask on\n";
      return kExitMisuse;
    }
    firstName = *f;
    lastName = *l;
  }
  auto email = valueOrAsk(*options, "--email", "E-mail address: ");
  if (!email) {
    err << "quelvix: --email is needed when there is no terminal to ask on\n";
    return kExitMisuse;
  }
  std::optional<std::string> password;
  // --password-stdin takes precedence; the terminal is used only without it, and a missing source
  // is misuse.
  if (options->has("--password-stdin")) {
    password = PasswordReader::fromStream(in);
    if (!password) {
      err << "quelvix: no password on standard input\n";
      return kExitMisuse;
    }
  } else {
    password = PasswordReader::fromTerminal("Password: ");
    if (!password) {
      err << "quelvix: no terminal to ask for the password on; use --password-stdin\n";
      return kExitMisuse;
    }
  }

  // The main loop is set up only after all input is gathered; the waits below spin it.
  RunLoop::setMain();
  SignInWindowController::Services services = SignInWindowControllerServices::standard();
  // Whenever the controller initialises the key cache, it is opened for that user with the typed
  // password through the shared keeper.
  services.initialiseKeyCache = [](const std::string& user, const std::string& typed) {
    QXFileKeyDatabase::initDefaultCacheForUser(user, typed, &keeper());
  };
  services.signOut = [] {
    auto user = CredentialsManager::getEmail();
    CredentialsManager::clearAccessCredentials();
    if (user) forgetKeyCache(*user);
  };
  // The web path and URL hooks are null, so the controller is given nothing to open.
  services.openWebPath = nullptr;
  services.openUrl = nullptr;
  TerminalSignInWindow window(out, err);
  SignInWindowController controller(std::move(services), &window);

  bool accepted = false;
  if (signUp) {
    controller.showSignUp();
    // The password rules are fetched first, so canSignUp and passwordRuleLines judge the password
    // against them.
    RunLoop::current().runUntil([&] { return !controller.isFetchingPasswordRules(); }, kServerDeadline);
    auto& f = controller.fields();
    f.firstName = firstName;
    f.lastName = lastName;
    f.signUpEmail = *email;
    f.signUpPassword = *password;
    // Every failing field is reported, not only the first, before returning failure.
    if (!controller.canSignUp()) {
      if (!controller.isFieldValid(SignInWindowController::Field::FirstName) ||
          !controller.isFieldValid(SignInWindowController::Field::LastName)) {
        err << "quelvix: a first name and a last name are required\n";
      }
      if (!controller.isFieldValid(SignInWindowController::Field::SignUpEmail)) {
        err << "quelvix: \"" << TerminalText::escape(*email) << "\" is not a valid e-mail address\n";
      }
      if (!controller.isFieldValid(SignInWindowController::Field::SignUpPassword)) {
        err << "quelvix: the password does not meet the password rules:\n";
        if (f.signUpPassword.empty()) err << "  the password is empty\n";
        for (const auto& line : controller.passwordRuleLines()) {
          // Each rule prints as "[x] text" when it is met and "[ ] text" when it is not.
          err << "  [" << (line.met ? "x" : " ") << "] " << TerminalText::escape(line.text) << "\n";
        }
      }
      return kExitFailed;
    }
    accepted = controller.submitSignUp();
  } else {
    auto& f = controller.fields();
    f.signInEmail = *email;
    f.signInPassword = *password;
    if (!controller.canSignIn()) {
      err << "quelvix: an e-mail address and a password are required\n";
      return kExitMisuse;
    }
    accepted = controller.submitSignIn();
  }
  // A refused submit fails at once; an accepted one is waited on until the window reports that it
  // is done.
  if (!accepted) return kExitFailed;
  if (!RunLoop::current().runUntil([&] { return window.done(); }, kServerDeadline)) {
    err << "quelvix: the server did not answer in time\n";
    return kExitFailed;
  }
  // The default cache opened during sign-in is released before the command returns.
  QXFileKeyDatabase::resetDefaultCache();
  return window.succeeded() ? kExitOk : kExitFailed;
}

int TerminalCommandLine::signOut(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {}, err);
  if (!options || !options->positional.empty()) {
    err << kSignOutUsage;
    return kExitMisuse;
  }
  if (options->has("--help")) {
    out << kSignOutUsage;
    return kExitOk;
  }
  // Both values are read before the credentials are cleared, so the message and the cache to
  // delete reflect the earlier state.
  const bool wasSignedIn = CredentialsManager::isLoggedIn();
  auto email = CredentialsManager::getEmail();
  if (!CredentialsManager::clearAccessCredentials()) {
    err << "quelvix: the credentials could not be removed from the " << CredentialsManager::secretStore()->description()
        << "\n";
    return kExitFailed;
  }
  // Succeeds even when already signed out; the key cache is deleted whenever an e-mail address is
  // known.
  if (email) forgetKeyCache(*email);
  out << (wasSignedIn ? "Signed out.\n" : "Already signed out.\n");
  return kExitOk;
}

int TerminalCommandLine::status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {"--refresh"}, err);
  if (!options || !options->positional.empty()) {
    err << kStatusUsage;
    return kExitMisuse;
  }
  if (options->has("--help")) {
    out << kStatusUsage;
    return kExitOk;
  }
  if (!TerminalOptions::deploymentUsable(err)) return kExitFailed;
  Error readError;
  // An unreadable credentials record fails before anything is printed.
  if (!CredentialsManager::readRecord(&readError)) {
    err << "quelvix: cannot read the credentials: " << TerminalText::escape(readError.description()) << "\n";
    return kExitFailed;
  }
  int result = kExitOk;
  // The refresh runs only for a signed-in user; when signed out, --refresh is ignored.
  if (options->has("--refresh") && CredentialsManager::isLoggedIn()) {
    RunLoop::setMain();
    std::optional<Error> error;
    bool passwordChanged = false;
    SettingsRefresh refresh;
    if (!refresh.run(*CredentialsManager::getEmail(), &error, &passwordChanged)) {
      err << "quelvix: the server did not answer in time\n";
      result = kExitFailed;
    } else if (passwordChanged) {
      // As the application does on "PwdChangeEvent": this device signs out.
      auto email = CredentialsManager::getEmail();
      // The observer set passwordChanged, so the credentials and key cache are dropped as in
      // signout.
      CredentialsManager::clearAccessCredentials();
      if (email) forgetKeyCache(*email);
      err << "quelvix: Quelvix detected that you have changed your Quelvix password. Please sign in again "
             "with your new password.\n";
      result = kExitFailed;
    } else if (error) {
      err << "quelvix: the settings could not be fetched: " << TerminalText::escape(TerminalSignInWindow::describeError(*error)) << "\n";
      result = kExitFailed;
    }
  }

  // Read again after the refresh, which can have cleared the credentials.
  auto record = CredentialsManager::readRecord().value_or(CredentialsManager::Record{});
  if (!CredentialsManager::isLoggedIn()) {
    out << "signed out\n";
    if (auto it = record.find(CredentialsManager::kEmailKey); it != record.end()) {
      out << "Last user: " << TerminalText::escape(it->second) << "\n";
    }
    // Signed out gives kExitSignedOut (3) unless the refresh already failed, in which case the
    // failure status wins.
    return result == kExitOk ? kExitSignedOut : result;
  }
  const ServerSettings& settings = ServerSettings::defaultSettings();
  out << "Signed in as " << TerminalText::escape(record[CredentialsManager::kEmailKey]);
  if (auto ts = record.find(CredentialsManager::kTimestampKey); ts != record.end()) out << " (since " << TerminalText::escape(ts->second) << ")";
  out << "\n";
  // The staging host is shown when the settings are for staging, else the API host.
  out << "Server: " << (settings.isStaging() ? settings.deployment().stagingHost : settings.deployment().apiHost)
      << " (web " << settings.urlFor("") << ")" << (settings.isStaging() ? " [staging]" : "") << "\n";
  out << "Device: " << QXUUIDManager::getUUID() << " (" << DeviceIdentity::machineName() << ")\n";
  out << "Credentials kept in: " << CredentialsManager::secretStore()->description() << "\n";
  out << "Settings received:\n";
  const bool haveSalt = record.count(CredentialsManager::kSaltKey) != 0;
  const auto keyId = CredentialsManager::getPublicKeyId();
  out << "  user salt: " << (haveSalt ? "received" : "missing") << "\n";
  out << "  public_key_id: " << (keyId ? TerminalText::escape(*keyId) : "missing") << "\n";
  const std::string prefix = CredentialsManager::kVariablePrefix;
  // Server variables are kept under a key prefix and are listed with that prefix removed.
  for (const auto& [key, value] : record) {
    if (key.rfind(prefix, 0) == 0) out << "  " << TerminalText::escape(key.substr(prefix.size())) << ": " << TerminalText::escape(value) << "\n";
  }
  if (!haveSalt || !keyId) out << "  (run `quelvix status --refresh` to fetch them)\n";
  return result;
}

int TerminalCommandLine::encrypt(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {"--force"}, err);
  if (!options) {
    err << kEncryptUsage;
    return kExitMisuse;
  }
  if (options->has("--help")) {
    out << kEncryptUsage;
    return kExitOk;
  }
  if (options->positional.empty() || options->positional.size() > 2) {
    err << kEncryptUsage;
    return kExitMisuse;
  }
  const std::string plain = options->positional[0];
  // Example: "notes.txt" alone gives the container "notes.txt.quelvix".
  const std::string container = options->positional.size() == 2 ? options->positional[1] : plain + ".quelvix";
  struct stat st {};
  if (::stat(plain.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err << "quelvix: " << plain << " is not a readable file\n";
    return kExitFailed;
  }
  // Refuses to replace an existing container unless --force is given.
  if (!TerminalOptions::outputMayBeWritten(st, "plain file", container, "container", options->has("--force"), err)) {
    return kExitFailed;
  }
  if (!CredentialsManager::isLoggedIn()) {
    err << "quelvix: nobody is signed in; run `quelvix signin` first\n";
    return kExitFailed;
  }
  CredentialsManagerKeyMaterial material;
  // All three are needed to write a container; they arrive only with the settings.
  if (!material.encryptionKeySalt() || !material.publicKey() || !material.publicKeyId()) {
    err << "quelvix: the user's key material has not been received; run `quelvix status --refresh`\n";
    return kExitFailed;
  }
  const std::string email = *material.email();
  std::shared_ptr<QXFileKeyDatabase> cache;
  // The cache is used only when a cache encryption key is stored. Without one the writer gets a
  // null cache and false as its third argument.
  if (CredentialsManager::getKeyCacheEncryptionKey()) {
    QXFileKeyDatabase::loadDefaultCacheForUser(email, &keeper());
    cache = QXFileKeyDatabase::defaultCache();
  }
  QuelvixFileWriterV2 writer(material, cache.get());
  const bool ok = writer.encrypt(plain, container, cache != nullptr);
  // The local reference is dropped before the default cache is reset, so no command state outlives
  // the call.
  cache.reset();
  QXFileKeyDatabase::resetDefaultCache();
  if (!ok) {
    err << "quelvix: " << plain << " could not be encrypted\n";
    return kExitFailed;
  }
  out << container << "\n";
  return kExitOk;
}

}  // namespace qx
