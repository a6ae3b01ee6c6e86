#pragma once

#include <string_view>

namespace qx {

// File names the Dropbox client never syncs. Kept free of any other dependency so that programs
// outside the application (the sync stand-in) apply exactly the same rule.
class DropboxIgnoredNames {
 public:
  // True when the last component of `path`, lower-cased (ASCII), is one of "desktop.ini",
  // "thumbs.db", ".ds_store", ".dropbox", ".dropbox.attr", "icon?", "icon\r", ".apdisk".
  static bool contains(std::string_view path);
};

}  // namespace qx
