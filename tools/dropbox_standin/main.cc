// dropbox-standin: a stand-in for the sync client. Its process name begins with "dropbox", so the
// view shows it the containers exactly as stored.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/dropbox_standin/daemon_control.h"
#include "tools/dropbox_standin/file_commands.h"
#include "tools/dropbox_standin/standin_syncer.h"

namespace {

// Usage text for every command; it is printed on misuse, which exits with 2.
constexpr const char* kUsage =
    "usage:\n"
    "  dropbox-standin cat PATH          the bytes of PATH on standard output\n"
    "  dropbox-standin ls DIR            the names in DIR, sorted, one per line\n"
    "  dropbox-standin cp FROM TO        copies FROM to TO (created or replaced)\n"
    "  dropbox-standin replace FROM TO   reads all of FROM, then writes it over the existing TO\n"
    "  dropbox-standin sync --machine NAME=FOLDER --machine NAME2=FOLDER2 [...]\n"
    "                  [--mode inplace|rename] [--log FILE] [--events FILE]\n"
    "      syncs the machines' folders until SIGTERM or SIGINT; prints READY once watching.\n"
    "      --log gets one line per action, --events one line per event seen\n"
    "      (\"MACHINE modify|create|delete|moved_from|moved_to relative/path\").\n"
    "  dropbox stop       stops this user's sync daemon (0 stopped or not running, 1 failed;\n"
    "                     DROPBOX_STANDIN_REFUSE_STOP=1 makes it refuse)\n"
    "  dropbox start      starts the daemon again with its last arguments (0 started or running)\n"
    "  dropbox running    0 when the daemon runs, 1 when not\n"
    "The daemon's state and control.log are in $HOME/.dropbox-standin.\n"
    "Exit status 0 on success, 1 on failure (with the reason on standard error), 2 on misuse.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Runs the sync daemon: parses the options, turns SIGTERM and SIGINT into a readable descriptor,
// refuses when another daemon of this user is alive, then sets up the watches, claims the pid file
// and loops until a signal arrives. Option errors exit 2 and any later failure exits 1.
int sync(const std::vector<std::string>& args) {
  std::string error;
  auto options = qx::StandinSyncer::parse(args, &error);
  if (!options) {
    std::fprintf(stderr, "dropbox-standin: %s\n", error.c_str());
    return 2;
  }
  // Signals arrive as readable data, so a stop is seen between two events, never inside one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals are blocked before the signalfd is made, so one arriving in between stays pending
  // and is read from the descriptor instead of ending the process.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "dropbox-standin: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  auto control = qx::DaemonControl::forCurrentUser();
  // This check runs before setUp so a conflict fails early; claim checks again once the watches
  // exist.
  if (const auto other = control.runningPid(); other && *other != ::getpid()) {
    std::fprintf(stderr, "dropbox-standin: another sync daemon of this user runs (pid %d)\n", *other);
    ::close(signalFd);
    return 1;
  }
  int rc = 1;
  {
    // The syncer lives in this block so its destructor closes its descriptor and log files before
    // signalFd is closed and the status is returned.
    qx::StandinSyncer syncer(std::move(*options));
    if (!syncer.setUp(&error)) {
      std::fprintf(stderr, "dropbox-standin: %s\n", error.c_str());
    } else if (std::vector<std::string> saved = args; saved.insert(saved.begin(), "sync"), !control.claim(saved, &error)) {
      std::fprintf(stderr, "dropbox-standin: %s\n", error.c_str());
    } else {
      // READY comes only after the watches exist and the pid file is written, and it is flushed
      // because stdout may be a pipe.
      std::printf("READY\n");
      std::fflush(stdout);
      rc = syncer.run(signalFd);
      // release runs only after run returns; the error branches above never wrote this process's
      // pid.
      control.release();
    }
  }
  ::close(signalFd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  // Each file command needs an exact argument count; a wrong count falls through to usage.
  if (args.size() == 2 && command == "cat") return qx::FileCommands::cat(args[1]);
  if (args.size() == 2 && command == "ls") return qx::FileCommands::ls(args[1]);
  if (args.size() == 3 && command == "cp") return qx::FileCommands::cp(args[1], args[2]);
  if (args.size() == 3 && command == "replace") return qx::FileCommands::replace(args[1], args[2]);
  // sync takes any number of arguments and leaves their checking to the option parser.
  if (command == "sync") return sync(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args.size() == 1) {
    auto control = qx::DaemonControl::forCurrentUser();
    if (command == "stop") {
      // Only the exact value "1" makes stop refuse; any other value, or no variable at all, lets
      // it go ahead.
      const char* refuse = std::getenv("DROPBOX_STANDIN_REFUSE_STOP");
      return control.stop(refuse != nullptr && std::strcmp(refuse, "1") == 0);
    }
    if (command == "start") return control.start();
    if (command == "running") return control.running();
  }
  return usage();
}
