#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

// Keeps the user info of delivered desktop notifications until they are activated or dropped,
// and checks the links that server alerts carry before anything follows them.
class NotificationCenterManager {
 public:
  static constexpr std::size_t kMaxRemembered = 64;

  // Remembers the user info of notification `id`; the oldest goes beyond kMaxRemembered.
  void remember(std::uint32_t id, nlohmann::json userInfo);
  // The user info of `id`, forgotten on return; nullopt when unknown (closed, too old).
  std::optional<nlohmann::json> take(std::uint32_t id);

  // The path and query of `uri` when its scheme, host and port equal those of one of `origins`
  // (configured host URLs) and the path begins with exactly one "/"; nullopt otherwise. A server
  // alert must not send the browser, or a signed request, anywhere else.
  static std::optional<std::string> actionPath(const std::string& uri, const std::vector<std::string>& origins);

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, nlohmann::json> remembered_;
};

}  // namespace qx
