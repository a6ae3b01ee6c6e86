/*
 * Splits a command's words into positional arguments, flags and single-valued options in one
 * left-to-right pass, returning nullopt at the first bad option.
 */
#include "tools/tool_options.h"

namespace qx {

std::optional<ToolOptions> ToolOptions::parse(const std::vector<std::string>& args,
                                              const std::set<std::string>& valueOptions,
                                              const std::set<std::string>& flags, std::string* error) {
  ToolOptions out;
  bool onlyPositional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-", any word not starting with "--", and every word after a bare "--" count as
    // positional.
    if (onlyPositional || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      out.positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      onlyPositional = true;
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so "--out=a=b" gives name "out" and value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // Flags are checked first, so a name in both sets acts as a flag, and a repeated flag is
    // accepted.
    if (flags.count(name) != 0) {
      if (inlineValue) {
        *error = "option --" + name + " takes no value";
        return std::nullopt;
      }
      out.flags_.insert(name);
    } else if (valueOptions.count(name) != 0) {
      if (out.values_.count(name) != 0) {
        *error = "option --" + name + " given twice";
        return std::nullopt;
      }
      if (inlineValue) {
        out.values_[name] = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Takes the next word even if it starts with "--"; the ++i stops it being parsed again.
        out.values_[name] = args[++i];
      } else {
        *error = "option --" + name + " needs a value";
        return std::nullopt;
      }
    } else {
      *error = "unknown option --" + name;
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> ToolOptions::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qx
