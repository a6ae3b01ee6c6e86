#pragma once

#include <memory>
#include <string>

#include "common/util/preferences.h"
#include "tests/support/quelvix_server_fixture.h"

namespace qx::test {

// One simulated machine for a test suite: HOME and the XDG folders under a private folder, a
// quelvix-server with one user, the deployment pointing at it, credentials kept in files, and
// that user signed in. Everything is undone when it goes.
class SignedInMachine {
 public:
  static std::unique_ptr<SignedInMachine> start(const std::string& email, const std::string& password,
                                                std::string* error);
  ~SignedInMachine();
  SignedInMachine(const SignedInMachine&) = delete;
  SignedInMachine& operator=(const SignedInMachine&) = delete;

  const std::string& folder() const { return folder_; }
  QuelvixServer& server() { return *server_; }
  const SignedInUser& user() const { return *user_; }

 private:
  SignedInMachine() = default;

  std::string folder_;
  std::unique_ptr<QuelvixServer> server_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SignedInUser> user_;
};

}  // namespace qx::test
