/*
 * Implements the decrypt, lock, unlock and prepare-offline commands; each parses its options,
 * answers --help with its usage text and checks sign-in before touching keys. A KeySession wires
 * the shared access manager to the offline policy, an optional terminal prompt and the user's key
 * cache. Its destructor waits for key lookups and offline audit reports before the process goes
 * on. Decrypt gets the container's decryptor from the key manager through DecryptDelegate, writes
 * into a hidden temporary file beside the target and renames that file into place. Prepare-offline
 * drives the offline window controller through a line-based view and this thread's run loop until
 * the controller reports idle.
 */
#include "app/ui/terminal/terminal_key_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

#include "app/ui/terminal/terminal_access_prompt.h"
#include "app/ui/terminal/terminal_options.h"
#include "app/ui/terminal/terminal_text.h"
#include "common/keys/prepare_for_offline_window_controller.h"
#include "common/keys/qx_file_key_database.h"
#include "common/keys/qx_key_manager.h"
#include "common/keys/qx_offline_access_manager.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/deployment.h"
#include "common/server/qx_access_manager.h"
#include "common/server/qx_error_handler.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/util/json_text.h"
#include "common/util/log.h"

namespace qx {
namespace {

// Replays time out after the request layer's 8 seconds each, five at a time.
constexpr auto kAuditDeadline = std::chrono::seconds(120);

// Each usage text goes to standard output for --help and to standard error on misuse.
const char* kDecryptUsage =
    "usage: quelvix decrypt [--force] [--password-stdin] CONTAINER [PLAIN]\n"
    "\n"
    "Decrypts CONTAINER into PLAIN (default: CONTAINER without \".quelvix\") with the file's key,\n"
    "taken from this machine's key cache or asked from the server. An existing PLAIN is replaced\n"
    "only with --force. When access is locked (offline, idle or locked by hand) the password is\n"
    "asked on the terminal, or read from standard input with --password-stdin. Exit status 0 when\n"
    "decrypted, 1 on failure, 2 on misuse, 4 when access stays locked.\n";

const char* kLockUsage =
    "usage: quelvix lock\n"
    "\n"
    "Locks access to secure files on this machine until `quelvix unlock`.\n";

const char* kUnlockUsage =
    "usage: quelvix unlock [--password-stdin]\n"
    "\n"
    "Unlocks access with the account password (asked on the terminal, or read from standard\n"
    "input with --password-stdin): after a lock by hand, an idle time-out, or offline, where each\n"
    "unlock allows 10 minutes or 100 files. Exit status 0 when unlocked, 1 when refused, 2 on misuse.\n";

const char* kPrepareUsage =
    "usage: quelvix prepare-offline [PATH...]\n"
    "\n"
    "Makes the containers below PATH (default: the Dropbox folder) available offline: fetches and\n"
    "caches the key of every container whose key is not cached yet. Exit status 0 when every key\n"
    "is cached, 1 when some could not be fetched, 2 on misuse.\n";

// The collaborators of a key lookup in a one-shot process: the access manager with the offline
// rules, the terminal prompt, and the key cache kept by the access manager.
class KeySession {
 public:
  // Marks the calling thread's run loop as the main one first. The key cache is loaded only when
  // an email is recorded, with the access manager as its delegate.
  explicit KeySession(TerminalAccessPrompt* prompt) : access_(QXAccessManager::defaultManager()) {
    RunLoop::setMain();
    access_.setOfflineAccessPolicy(QXOfflineAccessManager::defaultManager());
    // The prompt may be null (lock, unlock, prepare-offline), which leaves no delegate to ask for
    // a password.
    access_.setDelegate(prompt);
    if (auto email = CredentialsManager::getEmail()) {
      QXFileKeyDatabase::loadDefaultCacheForUser(*email, &access_);
    }
  }
  // The order matters: pending key work and audit replays finish while the delegate and the cache
  // are still in place, and only then are both detached.
  ~KeySession() {
    // Background reports, their queued audit entries and replays end before the process does.
    QXKeyManager::keyManager().waitUntilIdle();
    // Waits at most kAuditDeadline; uses that are still unsent only cause a warning and never fail
    // the command.
    if (!QXOfflineAuditTrailReporter::defaultReporter()->waitUntilIdle(kAuditDeadline)) {
      Log::write(Log::Level::Warning, "Offline uses are still being reported; the rest is sent next time");
    }
    // Cleared before the caller's prompt is destroyed, since decrypt declares the prompt before
    // the session on its stack.
    access_.setDelegate(nullptr);
    QXFileKeyDatabase::resetDefaultCache();
  }
  QXAccessManager& access() { return access_; }

  // Why access is locked, for a person.
  std::string lockReason() {
    // The checks run from offline expiry to offline lock, then a manual lock, then idle log-off,
    // so the first matching cause is the one reported; for example, an expired offline period wins
    // even when a manual lock is also set.
    const auto e = access_.evaluate();
    if (e.offlineStatus == QXOfflineAccessPolicy::kOfflineExpired) {
      return "the offline access time is used up; reconnect to the Internet (offline status 2)";
    }
    if (e.offlineStatus == QXOfflineAccessPolicy::kOfflineLocked) {
      return "offline access needs your password; run `quelvix unlock` (offline status 3)";
    }
    if (e.manualStatus) return "access was locked; run `quelvix unlock`";
    if (e.autoLogoffStatus) return "Quelvix was idle for too long; run `quelvix unlock`";
    return "access is locked";
  }

 private:
  QXAccessManager& access_;
};

// Receives the lookup's answer on the key manager's worker.
class DecryptDelegate : public QXKeyManagerDelegate {
 public:
  explicit DecryptDelegate(bool mayPrompt) : mayPrompt_(mayPrompt) {}
  // Alerts are allowed only when the prompt reported that it can ask for input.
  bool shouldShowUiAlerts() override { return mayPrompt_; }
  void keyObtained(const QXKeyEvent& e) override {
    decryptor = e.decryptor;
    // Both callbacks set answered; it stays false when neither ran, and decrypt reports that case
    // as "no answer".
    answered = true;
  }
  void errorInGettingKey(const QXKeyEvent& e) override {
    if (e.userInfo.is_object()) {
      const auto& original = e.userInfo["OriginalError"];
      // Unwraps the server's original error; missing fields default to an empty domain, code 0 and
      // an empty userInfo, and DisplayErrorToUser defaults to true.
      error = Error{original.value("domain", ""), original.value("code", 0L),
                    original.value("userInfo", nlohmann::json::object())};
      displayToUser = e.userInfo.value("DisplayErrorToUser", true);
    } else {
      // Without a userInfo object, a generic Quelvix-domain error with code -1 is recorded.
      error = Error::make(kQuelvixErrorDomain, -1, "The key could not be obtained.");
    }
    answered = true;
  }
  std::shared_ptr<Decryptor> decryptor;
  std::optional<Error> error;
  bool displayToUser = true;
  bool answered = false;

 private:
  bool mayPrompt_;
};

// Uses the same container-name test as the offline key cacher, so decrypt and prepare-offline
// agree on what counts as a container.
bool endsWithContainerExtension(const std::string& name) { return KeyCacherForOfflineAccess::isContainerName(name); }

// Builds a hidden name in the same folder as path; for example, /d/a.txt gives /d/.~N~a.txt, with
// N built from two random draws. The final rename therefore stays within one folder.
std::string temporarySibling(const std::string& path) {
  const std::filesystem::path p(path);
  std::random_device random;
  const unsigned long n = (static_cast<unsigned long>(random()) << 32) ^ random();
  return (p.parent_path() / (".~" + std::to_string(n) + "~" + p.filename().string())).string();
}

}  // namespace

int TerminalKeyCommands::decrypt(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                 std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {"--force", "--password-stdin"}, err);
  if (!options) {
    err << kDecryptUsage;
    return kExitMisuse;
  }
  if (options->help()) {
    out << kDecryptUsage;
    return kExitOk;
  }
  // One or two positionals: CONTAINER and an optional PLAIN.
  if (options->positional.empty() || options->positional.size() > 2) {
    err << kDecryptUsage;
    return kExitMisuse;
  }
  const std::string container = options->positional[0];
  std::string plain;
  if (options->positional.size() == 2) {
    plain = options->positional[1];
  } else if (endsWithContainerExtension(container)) {
    // Strips the eight-character ".quelvix" suffix; for example, docs/report.pdf.quelvix becomes
    // docs/report.pdf.
    plain = container.substr(0, container.size() - std::string(".quelvix").size());
  } else {
    err << "quelvix: " << container << " has no \".quelvix\" extension; name the plain file\n" << kDecryptUsage;
    return kExitMisuse;
  }
  struct stat cs {};
  // Missing paths, folders and anything else that is not a regular file are refused before any
  // server or key work starts.
  if (::stat(container.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) {
    err << "quelvix: " << container << " is not a readable file\n";
    return kExitFailed;
  }
  // An existing PLAIN is checked again at the rename, since it may appear in between.
  if (!TerminalOptions::outputMayBeWritten(cs, "container", plain, "plain file", options->has("--force"), err)) {
    return kExitFailed;
  }
  if (!TerminalOptions::deploymentUsable(err)) return kExitFailed;
  if (!CredentialsManager::isLoggedIn()) {
    err << "quelvix: nobody is signed in; run `quelvix signin` first\n";
    return kExitFailed;
  }
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(container)) {
    err << "quelvix: " << container << " is not a Quelvix container\n";
    return kExitFailed;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(container, ec);
  // The reported path is absolute and normalized when it can be resolved; otherwise it is the name
  // as given.
  parser.setReportedFilePath(ec ? container : absolute.lexically_normal().string());

  // Declared before the session, so the session removes its delegate registration before the
  // prompt is destroyed.
  TerminalAccessPrompt prompt(in, err, options->has("--password-stdin"));
  KeySession session(&prompt);
  DecryptDelegate delegate(prompt.canPrompt());
  const bool ok = QXKeyManager::decryptorForFileParser(parser, &delegate);
  // A false return or a lookup that never answered counts as failure; the delegate's error then
  // picks the message.
  if (!ok || !delegate.answered) {
    // A Quelvix-domain error while access is locked is reported as a lock, with its cause and the
    // locked exit status (4 per the usage text), not as a key failure.
    if (delegate.error && delegate.error->domain == kQuelvixErrorDomain && session.access().lockStatus()) {
      err << "quelvix: " << container << " was not decrypted: " << TerminalText::escape(session.lockReason()) << "\n";
      return kExitLocked;
    }
    // Message precedence: the error handler's text, replaced by the error's own description for
    // Quelvix-domain errors, and both replaced by the blocked-device text when DisplayErrorToUser
    // was false.
    std::string why = delegate.error ? QXErrorHandler::getErrorMessageFor(*delegate.error) : "no answer";
    if (delegate.error && delegate.error->domain == kQuelvixErrorDomain) why = delegate.error->description();
    if (!delegate.displayToUser) why = "this device is blocked";
    err << "quelvix: the key of " << container << " could not be obtained: " << TerminalText::escape(why) << "\n";
    return kExitFailed;
  }
  if (!delegate.decryptor) {
    err << "quelvix: the key of " << container << " could not be used\n";
    return kExitFailed;
  }

  // Into a temporary sibling first: PLAIN only ever holds a complete, verified file.
  const std::string temporary = temporarySibling(plain);
  // O_EXCL refuses to reuse an existing name, and mode 0600 keeps the partial plaintext readable
  // by its owner only. The descriptor only creates the file, which decryptInto then writes by
  // path.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err << "quelvix: cannot write beside " << plain << "\n";
    return kExitFailed;
  }
  ::close(fd);
  bool written = parser.decryptInto(temporary, *delegate.decryptor);
  parser.closeFile();
  if (written) {
    // Reopened only to fsync, so the decrypted bytes are on disk before the name PLAIN points at
    // them.
    const int fsyncFd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    written = fsyncFd >= 0 && ::fsync(fsyncFd) == 0;
    if (fsyncFd >= 0) ::close(fsyncFd);
  }
  if (written) {
    // Without --force, RENAME_NOREPLACE makes the rename fail if PLAIN has appeared since the
    // earlier check; with --force, PLAIN is replaced in a single rename.
    const unsigned flags = options->has("--force") ? 0 : RENAME_NOREPLACE;
    written = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, plain.c_str(), flags) == 0;
  }
  // Any failing step removes the temporary file, so no partial plaintext is left beside PLAIN.
  if (!written) {
    ::unlink(temporary.c_str());
    err << "quelvix: " << container << " could not be decrypted (damaged, or the key does not fit)\n";
    return kExitFailed;
  }
  // Only the written path goes to standard output, on one line.
  out << plain << "\n";
  return kExitOk;
}

int TerminalKeyCommands::lock(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {}, err);
  // Any positional argument is misuse, even alongside --help.
  if (!options || !options->positional.empty()) {
    err << kLockUsage;
    return kExitMisuse;
  }
  if (options->help()) {
    out << kLockUsage;
    return kExitOk;
  }
  if (!CredentialsManager::isLoggedIn()) {
    err << "quelvix: nobody is signed in\n";
    return kExitFailed;
  }
  // No prompt is needed, because locking asks nothing.
  KeySession session(nullptr);
  session.access().lock();
  out << "Locked.\n";
  return kExitOk;
}

int TerminalKeyCommands::unlock(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {"--password-stdin"}, err);
  if (!options || !options->positional.empty()) {
    err << kUnlockUsage;
    return kExitMisuse;
  }
  if (options->help()) {
    out << kUnlockUsage;
    return kExitOk;
  }
  if (!TerminalOptions::deploymentUsable(err)) return kExitFailed;
  if (!CredentialsManager::isLoggedIn()) {
    err << "quelvix: nobody is signed in\n";
    return kExitFailed;
  }
  TerminalAccessPrompt prompt(in, err, options->has("--password-stdin"));
  // The prompt stays out of the session and is used directly below, so the password is read at
  // most once, here.
  KeySession session(nullptr);
  const auto evaluation = session.access().evaluate();
  // Exits 0 without reading a password when nothing is locked.
  if (!evaluation.locked) {
    out << "Not locked.\n";
    return kExitOk;
  }
  std::optional<std::string> password;
  // An expired offline period asks for no password; the unlock is then attempted with an empty
  // one.
  if (evaluation.offlineStatus != QXOfflineAccessPolicy::kOfflineExpired) {
    password = prompt.readPassword("Password: ");
    // Having no way to read a password is misuse (exit 2), not a refusal.
    if (!password) {
      err << "quelvix: no terminal to ask for the password on; use --password-stdin\n";
      return kExitMisuse;
    }
  }
  Error error;
  // A refusal prints the error's title, which defaults to "Not unlocked.", followed by its
  // description, both passed through TerminalText::escape.
  if (!session.access().unlockWithPassword(password.value_or(""), &error)) {
    err << "quelvix: " << TerminalText::escape(error.userInfo.value("title", std::string("Not unlocked."))) << " " << TerminalText::escape(error.description())
        << "\n";
    return kExitFailed;
  }
  out << "Unlocked.\n";
  return kExitOk;
}

namespace {

// The window drawn as lines: status texts as they change, and the progress on one line.
class TerminalPrepareOfflineView : public PrepareForOfflineWindowView {
 public:
  TerminalPrepareOfflineView(std::ostream& out, bool live) : out_(out), live_(live) {}
  void setStatusText(const std::string& text) override {
    // Empty and repeated texts are dropped, so a status is printed once until another status
    // replaces it.
    if (text.empty() || text == status_) return;
    // Finishes a pending progress line so the status starts on its own line.
    endProgressLine();
    status_ = text;
    out_ << text << "\n" << std::flush;
  }
  void setPrepareButton(const std::string&, bool) override {}
  void setCancelButton(const std::string&, bool) override {}
  void setProgress(bool indeterminate, bool, double maximum, double value) override {
    // Prints only when live; "\r" redraws one line in place, for example "37 of 120 keys", with
    // both values truncated to whole numbers. Indeterminate progress prints nothing.
    if (indeterminate || !live_) return;
    out_ << "\r" << static_cast<long>(value) << " of " << static_cast<long>(maximum) << " keys" << std::flush;
    onProgressLine_ = true;
  }
  void reloadTable() override {}
  // Only recorded here; completion is judged by the controller's isIdle.
  void closeWindow() override { closed = true; }
  void endProgressLine() {
    if (onProgressLine_) out_ << "\n";
    onProgressLine_ = false;
  }
  bool closed = false;

 private:
  std::ostream& out_;
  bool live_;
  bool onProgressLine_ = false;
  std::string status_;
};

// ~/.dropbox/info.json: {"personal": {"path": ...}, "business": {"path": ...}}.
std::vector<std::string> dropboxFolders() {
  // An unset HOME, an unreadable file or text that is not a JSON object each give an empty list,
  // which the caller treats as no Dropbox folder.
  std::vector<std::string> folders;
  const char* home = std::getenv("HOME");
  if (!home) return folders;
  // Dropbox's file: read whole (it is small), refused when it is no JSON object.
  std::ifstream in(std::string(home) + "/.dropbox/info.json", std::ios::binary);
  if (!in) return folders;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto info = JsonText::parseObject(text);
  if (!info) return folders;
  // Every top-level entry with a string path counts, not only personal and business.
  for (const auto& [kind, account] : info->items()) {
    if (account.is_object() && account.contains("path") && account["path"].is_string()) {
      folders.push_back(account["path"].get<std::string>());
    }
  }
  return folders;
}

}  // namespace

int TerminalKeyCommands::prepareOffline(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err) {
  // Standalone run: opens its own KeySession and may draw a live progress line.
  return prepareOffline(args, true, out, err);
}

int TerminalKeyCommands::prepareOfflineInInstance(const std::vector<std::string>& args, std::ostream& out,
                                                  std::ostream& err) {
  // Inside the running application: no session of its own and no progress line.
  return prepareOffline(args, false, out, err);
}

int TerminalKeyCommands::prepareOffline(const std::vector<std::string>& args, bool ownSession, std::ostream& out,
                                        std::ostream& err) {
  auto options = TerminalOptions::parse(args, {}, {}, err);
  if (!options) {
    err << kPrepareUsage;
    return kExitMisuse;
  }
  if (options->help()) {
    out << kPrepareUsage;
    return kExitOk;
  }
  std::vector<std::string> roots;
  for (const auto& p : options->positional) {
    std::error_code ec;
    // Every PATH must be an existing folder; one that is not fails the command with status 1, not
    // misuse. Accepted folders are stored absolute and normalized.
    if (!std::filesystem::is_directory(p, ec)) {
      err << "quelvix: " << p << " is not a folder\n";
      return kExitFailed;
    }
    roots.push_back(std::filesystem::absolute(p, ec).lexically_normal().string());
  }
  // Dropbox folders are looked up only when no PATH was named.
  if (roots.empty()) roots = dropboxFolders();
  if (roots.empty()) {
    err << "quelvix: no Dropbox folder found; name the folders to scan\n" << kPrepareUsage;
    return kExitMisuse;
  }
  if (!TerminalOptions::deploymentUsable(err)) return kExitFailed;
  if (!CredentialsManager::isLoggedIn()) {
    err << "quelvix: nobody is signed in; run `quelvix signin` first\n";
    return kExitFailed;
  }
  std::optional<KeySession> session;
  // Created before the checks that follow and destroyed on every return below; the destruction
  // waits for background key work and audit reports.
  if (ownSession) session.emplace(nullptr);
  if (!QXOfflineAccessManager::defaultManager()->shouldCache()) {
    err << "quelvix: the server does not allow keys to be cached on this device\n";
    return kExitFailed;
  }
  // Inside the application the output travels back to the caller as text: no progress line.
  TerminalPrepareOfflineView view(out, ownSession && ::isatty(STDOUT_FILENO) == 1);
  PrepareForOfflineWindowController::Services services;
  // Captures roots by reference; this holds because the controller runs to idle within this call.
  services.roots = [&] { return roots; };
  RunLoop main = RunLoop::current();
  // Main-thread work is posted back to this thread's run loop, which runUntil below drains;
  // background work gets one detached thread per task.
  services.onMain = [main](std::function<void()> work) { main.post(std::move(work)); };
  services.inBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  services.isSignedIn = [] { return CredentialsManager::isLoggedIn(); };
  // Error JSON from the controller is rebuilt into an Error with the same defaults as
  // DecryptDelegate, then worded by the error handler.
  services.errorMessage = [](const nlohmann::json& e) {
    return QXErrorHandler::getErrorMessageFor(
        Error{e.value("domain", ""), e.value("code", 0L), e.value("userInfo", nlohmann::json::object())});
  };
  services.makeCacher = [] { return std::make_unique<KeyCacherForOfflineAccess>(); };
  PrepareForOfflineWindowController controller(services, &view);
  controller.windowDidLoad();
  // Runs this thread's loop until the controller is idle, so posted main-thread work and progress
  // updates are handled here.
  main.runUntil([&] { return controller.isIdle(); });
  view.endProgressLine();
  // Rows with an empty key are skipped; every other row prints its key, then its value after a
  // space when the value is present.
  for (const auto& row : controller.rows()) {
    if (row.key.empty()) continue;
    out << row.key << (row.value.empty() ? "" : " " + row.value) << "\n";
  }
  // Any error among the containers gives status 1, even when other keys were cached.
  return controller.errorCount() == 0 ? kExitOk : kExitFailed;
}

}  // namespace qx
