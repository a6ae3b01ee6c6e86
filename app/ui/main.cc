#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "app/ui/terminal/terminal_application.h"
#include "app/ui/terminal/terminal_command_line.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--headless") {
    return qx::TerminalApplication::run({args.begin() + 1, args.end()}, std::cin, std::cout, std::cerr);
  }
  // A container handed over by the desktop (double-click): to the running instance, else a new one.
  if (!args.empty() && qx::TerminalCommandLine::isFileArgument(args[0])) {
    return qx::TerminalApplication::run(args, std::cin, std::cout, std::cerr, /*desktop=*/true);
  }
  return qx::TerminalCommandLine::run(args, std::cin, std::cout, std::cerr);
}
