/*
 * Builds Error records whose description lives only in userInfo under "NSLocalizedDescription";
 * description() reads it back when it is a string and otherwise falls back to domain and code.
 */
#include "common/util/error.h"

namespace qx {

Error Error::make(std::string domain, long code, std::string description) {
  Error e{std::move(domain), code, nlohmann::json::object()};
  if (!description.empty()) e.userInfo["NSLocalizedDescription"] = std::move(description);
  return e;
}

std::string Error::description() const {
  if (userInfo.is_object()) {
    auto it = userInfo.find("NSLocalizedDescription");
    if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
  }
  return domain + " (" + std::to_string(code) + ")";
}

}  // namespace qx
