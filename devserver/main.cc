/*
 * Copies the command-line arguments into strings and hands them, with the standard streams, to
 * CommandLine::run.
 */
#include <iostream>
#include <string>
#include <vector>

#include "devserver/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return qx::devserver::CommandLine::run(args, std::cin, std::cout, std::cerr);
}
