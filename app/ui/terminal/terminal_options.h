#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

// Exit statuses shared by the one-shot commands.
enum TerminalExit { kExitOk = 0, kExitFailed = 1, kExitMisuse = 2, kExitSignedOut = 3, kExitLocked = 4 };

// A one-shot command's parsed arguments and the checks every command repeats.
struct TerminalOptions {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  bool has(const std::string& flag) const;
  bool help() const { return has("--help"); }

  // Parses `args` (after the command) against the options that take a value and the flags.
  // "--" ends the options; a password is never taken from the command line.
  static std::optional<TerminalOptions> parse(const std::vector<std::string>& args,
                                              const std::vector<std::string>& valued,
                                              const std::vector<std::string>& flags, std::ostream& err);

  // A deployment file that cannot be used is an error here, not a silent fall-back to defaults.
  static bool deploymentUsable(std::ostream& err);

  // Refuses an output that is the input itself, or that exists while `force` is false.
  static bool outputMayBeWritten(const struct stat& input, const std::string& inputRole,
                                 const std::string& output, const std::string& outputRole, bool force,
                                 std::ostream& err);
};

}  // namespace qx
