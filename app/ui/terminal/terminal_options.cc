/*
 * Parses a one-shot command's arguments into named values, flags and positional words, and holds
 * two checks the commands share: whether a deployment file named in the environment loads, and
 * whether an output path may be written. parse reads the arguments once, left to right, and stops
 * at the first error. On an error it writes one line to err and returns no options. The two checks
 * also report on err and return false instead of throwing.
 */
#include "app/ui/terminal/terminal_options.h"

#include <algorithm>
#include <cstdlib>

#include "common/server/deployment.h"
#include "common/util/error.h"

namespace qx {

// This is a linear search of the list built by parse, so a flag given twice is still found.
bool TerminalOptions::has(const std::string& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<TerminalOptions> TerminalOptions::parse(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& valued,
                                                      const std::vector<std::string>& flags,
                                                      std::ostream& err) {
  TerminalOptions o;
  bool positionalOnly = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (positionalOnly) {
      o.positional.push_back(a);
      continue;
    }
    // After "--" every later word is positional, even one that starts with "--" or is "--help".
    if (a == "--") {
      positionalOnly = true;
      continue;
    }
    // Both help spellings are stored as "--help", so help() checks one name, and help is accepted
    // even when the command lists no such flag.
    if (a == "--help" || a == "-h") {
      o.flags.push_back("--help");
      continue;
    }
    // A word is an option only if it starts with "--" and is longer than it. "-x" (other than
    // "-h") and a lone "-" are positional.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string name = a;
      std::optional<std::string> inlineValue;
      // The split is at the first '=', so "--out=a=b" gives the value "a=b", and "--out=" gives an
      // empty value.
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        inlineValue = a.substr(eq + 1);
      }
      // Any name beginning with "--password" is refused before the valued and flag lookups, so it
      // gets this message instead of "unknown option".
      if (name.rfind("--password", 0) == 0 && name != "--password-stdin") {
        err << "quelvix: passwords are not taken from the command line; use --password-stdin or the terminal prompt\n";
        return std::nullopt;
      }
      const bool isValued = std::find(valued.begin(), valued.end(), name) != valued.end();
      const bool isFlag = std::find(flags.begin(), flags.end(), name) != flags.end();
      if (isValued) {
        if (!inlineValue) {
          // A valued option that is the last word has no value to take. Otherwise the next word
          // becomes the value even if it looks like an option: "--out --force" sets --out to
          // "--force".
          if (i + 1 >= args.size()) {
            err << "quelvix: " << name << " needs a value\n";
            return std::nullopt;
          }
          inlineValue = args[++i];
        }
        // A repeated valued option keeps its last value.
        o.values[name] = *inlineValue;
      } else if (isFlag && !inlineValue) {
        o.flags.push_back(name);
      } else {
        err << "quelvix: unknown option " << name << "\n";
        return std::nullopt;
      }
      continue;
    }
    o.positional.push_back(a);
  }
  return o;
}

bool TerminalOptions::deploymentUsable(std::ostream& err) {
  const char* path = std::getenv(Deployment::kEnvironmentVariable);
  // A missing or empty variable means no deployment file is in use, which is accepted. Only a
  // named file that fails to load gives false.
  if (path == nullptr || path[0] == '\0') return true;
  Error error;
  if (Deployment::loadFile(path, &error)) return true;
  err << "quelvix: cannot use the deployment file " << path << ": " << error.description() << "\n";
  return false;
}

bool TerminalOptions::outputMayBeWritten(const struct stat& input, const std::string& inputRole,
                                         const std::string& output, const std::string& outputRole,
                                         bool force, std::ostream& err) {
  struct stat target {};
  // An output that cannot be stat'ed, such as one that does not exist yet, has nothing to protect.
  if (::stat(output.c_str(), &target) != 0) return true;
  // The same device and inode mean the same file, even when it is reached through another path or
  // a hard link.
  if (target.st_dev == input.st_dev && target.st_ino == input.st_ino) {
    err << "quelvix: the " << outputRole << " must not be the " << inputRole << " itself\n";
    return false;
  }
  if (!force) {
    err << "quelvix: " << output << " exists; use --force to replace it\n";
    return false;
  }
  return true;
}

}  // namespace qx
