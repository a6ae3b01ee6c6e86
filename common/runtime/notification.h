#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qx {

// A named event. The sender is only an identity (compared, never dereferenced by the centre);
// userInfo is a JSON object.
struct Notification {
  std::string name;
  const void* sender = nullptr;
  nlohmann::json userInfo = nlohmann::json::object();
};

}  // namespace qx
