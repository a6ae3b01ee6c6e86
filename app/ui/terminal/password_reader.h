#pragma once

#include <istream>
#include <optional>
#include <string>

namespace qx {

// Reads a password without it ever being on a command line: from the controlling terminal with
// echo off, or as the first line of standard input (--password-stdin).
class PasswordReader {
 public:
  // nullopt when there is no terminal to ask on, or reading failed.
  static std::optional<std::string> fromTerminal(const std::string& prompt);
  // The first line of `in`, without its line end; nullopt at end of input.
  static std::optional<std::string> fromStream(std::istream& in);
  // A visible answer from the terminal (e-mail, names); nullopt without a terminal.
  static std::optional<std::string> askTerminal(const std::string& prompt);
};

}  // namespace qx
