#pragma once

namespace qx {

// Closes or restarts the file manager through the QuelvixAppLauncher script.
class FinderHelper {
 public:
  static FinderHelper& defaultHelper();
  FinderHelper();

  bool checkDependencies();
  bool restartFinder();
  bool closeFinderWindows();
};

}  // namespace qx
