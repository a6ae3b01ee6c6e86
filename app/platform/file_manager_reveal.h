#pragma once

#include <string>

namespace qx {

// Shows a file selected in the desktop's file manager (org.freedesktop.FileManager1 on the
// session bus); without one, xdg-open opens the folder that holds it.
class FileManagerReveal {
 public:
  // True when the file manager or xdg-open took it. Waits at most about 2 s for the file
  // manager, then for xdg-open.
  static bool showItems(const std::string& path);
};

}  // namespace qx
