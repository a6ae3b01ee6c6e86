#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qx {

// Command-line words of one quelvix-tool command: positional arguments and "--name value"
// (or "--name=value") options. Flags take no value.
class ToolOptions {
 public:
  // Parses `args` (the words after the command name). On failure returns nullopt and sets `error`.
  static std::optional<ToolOptions> parse(const std::vector<std::string>& args,
                                          const std::set<std::string>& valueOptions,
                                          const std::set<std::string>& flags, std::string* error);

  const std::vector<std::string>& positional() const { return positional_; }
  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

}  // namespace qx
