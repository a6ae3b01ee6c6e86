/*
 * Starts quelvix-server child processes and signs a user in against one for tests. spawn() forks a
 * child whose stdin is fed from a string and whose stdout comes back through a pipe. start() takes
 * the server's first output line as its base URL and port, which lets restart() come back on the
 * same port. run(), admin(), writeDeployment() and audit() each start a short-lived child and
 * collect its whole output. signIn() runs the authenticator and then the user-data request on the
 * calling thread's RunLoop, with one SignInRun object as the delegate for both, and builds the
 * user's key material from the returned settings.
 */
#include "tests/support/quelvix_server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/runtime/run_loop.h"
#include "common/server/quelvix_authenticator.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_user_data_request.h"

extern char** environ;

namespace qx::test {
namespace {

// A started child: its pid and the read end of the pipe carrying its stdout; -1 in either field
// means unset.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// argv with stdin from `input` and stdout to a pipe. The child is killed when this process
// ends, even by a crash: an orphaned server would keep the test runner's output pipe open.
std::optional<Spawned> spawn(const std::vector<std::string>& args, const std::string& input, std::string* error) {
  // Both pipes are close-on-exec, so the child keeps only the two ends that dup2 copies onto 0 and
  // 1, and the parent's pipe ends do not leak into other children.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Read before fork so the child can compare getppid() with it; a mismatch means the parent died
  // before PR_SET_PDEATHSIG took effect, and the child exits instead of running on as an orphan.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    // execve does no PATH search, so args[0] must be a path to the executable; the child's
    // environment is the parent's.
    execve(argv[0], argv.data(), environ);
    // Reached only if execve failed; 127 shows up as a non-zero exit, so run() returns nullopt.
    _exit(127);
  }
  // errno is saved before the close calls below can change it.
  const int rc = pid < 0 ? errno : 0;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    if (error) *error = std::string("spawn failed: ") + std::strerror(rc);
    return std::nullopt;
  }
  // The input goes in one write whose result is ignored; closing in[1] afterwards gives the child
  // end-of-file on stdin.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  return Spawned{pid, out[0]};
}

// Appends everything until end-of-file or a read error, then closes fd, so the caller must not
// close it again.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace

QuelvixServer::QuelvixServer(std::string dataDir) : dataDir_(std::move(dataDir)) {}

QuelvixServer::~QuelvixServer() { stop(); }

// Port 0 lets the server pick a free port; the real port is read back from the URL it prints.
bool QuelvixServer::start(int port) {
  auto child = spawn({QX_SERVER_BIN, "serve", "--data", dataDir_, "--listen", "127.0.0.1:" + std::to_string(port)}, {},
                     &error_);
  if (!child) return false;
  pid_ = child->pid;
  std::string line;
  char c;
  while (read(child->out, &c, 1) == 1 && c != '\n') line.push_back(c);
  // The rest of stdout (one line per request) is not needed; closing makes the server's writes
  // fail harmlessly, so keep draining it instead.
  const int fd = child->out;
  std::thread([fd] { readAll(fd); }).detach();
  const auto colon = line.rfind(':');
  if (line.rfind("http", 0) != 0 || colon == std::string::npos) {
    error_ = "no base URL from the server: " + line;
    // The child is already running, so it is stopped before start() returns false.
    stop();
    return false;
  }
  while (!line.empty() && line.back() == '/') line.pop_back();
  url_ = line;
  port_ = std::atoi(line.c_str() + colon + 1);
  return true;
}

// Does nothing unless a child is running; it reaps the child so no zombie is left, and the
// destructor relies on it.
void QuelvixServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reads all of stdout before waitpid, so a child that fills the pipe cannot block on a parent that
// is only waiting; death by a signal or any non-zero exit gives nullopt.
std::optional<std::string> QuelvixServer::run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {QX_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn(argv, input, nullptr);
  if (!child) return std::nullopt;
  std::string text = readAll(child->out);
  int status = 0;
  waitpid(child->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Prepends "admin --data DIR" so that admin commands act on this server's data folder.
std::optional<std::string> QuelvixServer::admin(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {"admin", "--data", dataDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// Uses url_, so it only gives a usable deployment after a successful start().
bool QuelvixServer::writeDeployment(const std::string& path) const {
  auto text = run({"deployment", "--data", dataDir_, "--url", url_});
  if (!text) return false;
  std::ofstream(path) << *text;
  return true;
}

std::vector<nlohmann::json> QuelvixServer::audit(const std::string& email) const {
  std::vector<nlohmann::json> lines;
  auto text = admin({"audit", email});
  if (!text) return lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions yields a discarded value for a line that is not JSON, and such
    // lines are skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

namespace {

// Delegate for both the authenticator and the user-data request. Each callback sets done_, and
// failures also set error_.
class SignInRun : public QuelvixAuthenticatorDelegate, public QuelvixUserDataRequestDelegate {
 public:
  void quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator&, const QuelvixToken& token) override {
    token_ = token;
    done_ = true;
  }
  void quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator&, const std::optional<Error>& error) override {
    error_ = error ? error->description() : "sign-in failed";
    done_ = true;
  }
  void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest&, const nlohmann::json& data) override {
    data_ = data;
    done_ = true;
  }
  void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest&, const Error& error) override {
    error_ = error.description();
    done_ = true;
  }
  // Runs the loop for up to 60 s. Resetting done_ lets the same object wait for a second request.
  // A timeout or any recorded error (error_ is never cleared) gives false.
  bool wait() {
    const bool ok = RunLoop::current().runUntil([this] { return done_; }, std::chrono::seconds(60));
    done_ = false;
    return ok && error_.empty();
  }

  std::optional<QuelvixToken> token_;
  nlohmann::json data_;
  std::string error_;
  bool done_ = false;
};

}  // namespace

// The credentials are stored before the settings request is made, and any failing step returns
// nullopt with a prefixed reason in *error when error is non-null.
std::optional<SignedInUser> signIn(const std::string& email, const std::string& password, std::string* error) {
  SignInRun run;
  QuelvixAuthenticator authenticator(QuelvixConsumer::builtInConsumer(), "", "", email, password, "Test-Machine");
  authenticator.setDelegate(&run);
  authenticator.authenticate();
  if (!run.wait() || !run.token_) {
    if (error) *error = "sign-in: " + run.error_;
    return std::nullopt;
  }
  if (!CredentialsManager::setCredentialsWithEmail(email, run.token_->token(), run.token_->secret())) {
    if (error) *error = "the credentials could not be stored";
    return std::nullopt;
  }
  QuelvixUserDataRequest settings;
  settings.setupDefaultRequestWithDelegate(&run);
  if (!settings.executeDataRequestWithUser(email) || !run.wait()) {
    if (error) *error = "user settings: " + run.error_;
    return std::nullopt;
  }
  SignedInUser user;
  user.token = *run.token_;
  user.material.emailValue = email;
  // A missing or non-string field becomes nullopt rather than an error, so signIn can succeed with
  // incomplete key material.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = run.data_.find(name);
    if (it == run.data_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  user.material.saltText = text("user_salt");
  user.material.publicKeyText = text("public_key");
  user.material.publicKeyIdValue = text("public_key_id");
  user.material.deviceIdValue = "0000000000000";
  return user;
}

}  // namespace qx::test
