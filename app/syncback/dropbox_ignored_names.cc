/*
 * Decides whether a path names a file the sync client skips. It takes the text after the last
 * slash, lower-cases its ASCII letters, and compares the result exactly against a fixed list of
 * names.
 */
#include "app/syncback/dropbox_ignored_names.h"

#include <array>
#include <string>

namespace qx {

bool DropboxIgnoredNames::contains(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "desktop.ini", "thumbs.db", ".ds_store", ".dropbox", ".dropbox.attr", "icon?", "icon\r", ".apdisk"};
  const auto slash = path.find_last_of('/');
  // With no slash, the whole path is the name. A trailing slash leaves an empty name, which
  // matches none of the entries.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string lower(name);
  // ASCII only: a locale-dependent lower-casing could match names the client keeps.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto candidate : kNames) {
    if (lower == candidate) return true;
  }
  return false;
}

}  // namespace qx
