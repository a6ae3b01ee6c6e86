#pragma once

#include <istream>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace qx {

// The one-shot commands of `quelvix`: signup, signin, signout, status, encrypt. Exit status 0 on
// success, 1 on failure, 2 on misuse; `status` exits 3 when nobody is signed in. Passwords come
// only from the terminal (no echo) or, with --password-stdin, from the first line of standard
// input; they are never taken from the command line.
class TerminalCommandLine {
 public:
  static int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
  // A path to a container rather than a command: what the desktop passes when one is opened.
  static bool isFileArgument(const std::string& argument);
  // While the application runs, these commands run inside it; nullopt when none answers.
  static std::optional<int> runInInstance(const std::string& command, const std::vector<std::string>& args,
                                          std::ostream& out, std::ostream& err);

 private:
  static int signIn(const std::vector<std::string>& args, bool signUp, std::istream& in, std::ostream& out,
                    std::ostream& err);
  static int signOut(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static int status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static int encrypt(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

}  // namespace qx
