#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/format/static_user_key_material.h"
#include "common/server/quelvix_token.h"

namespace qx::test {

// A quelvix-server child process on a data folder of its own. It can be stopped and started
// again on the same port, so a client's deployment keeps pointing at it.
class QuelvixServer {
 public:
  explicit QuelvixServer(std::string dataDir);
  ~QuelvixServer();
  QuelvixServer(const QuelvixServer&) = delete;
  QuelvixServer& operator=(const QuelvixServer&) = delete;

  // Starts on `port` (0: a free one); false with the reason in error().
  bool start(int port = 0);
  // SIGTERM and wait.
  void stop();
  bool restart() { return start(port_); }

  // Runs "quelvix-server ARGS" with `input` on stdin; nullopt unless it exits with 0.
  std::optional<std::string> run(const std::vector<std::string>& args, const std::string& input = {}) const;
  std::optional<std::string> admin(const std::vector<std::string>& args, const std::string& input = {}) const;
  // The deployment file for this server, written to `path`.
  bool writeDeployment(const std::string& path) const;
  // The audit log of `email`, one object per line.
  std::vector<nlohmann::json> audit(const std::string& email) const;

  bool running() const { return pid_ > 0; }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  std::string dataDir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string error_;
};

// Signs `email` in through xAuth and fetches the user's settings, on the calling thread (which
// runs its RunLoop meanwhile). The token and the user's key material.
struct SignedInUser {
  QuelvixToken token;
  StaticUserKeyMaterial material;
};
std::optional<SignedInUser> signIn(const std::string& email, const std::string& password, std::string* error);

}  // namespace qx::test
