#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace qx::devserver {

// quelvix-server serve | deployment | admin. Exit status 0 on success, 1 on failure, 2 on misuse.
class CommandLine {
 public:
  static int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

 private:
  static int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static int deployment(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);
  static int admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err);
};

}  // namespace qx::devserver
