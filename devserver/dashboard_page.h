#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devserver/store.h"

namespace qx::devserver {

// The small HTML pages of the web host. Every value from outside is escaped.
class DashboardPage {
 public:
  static std::string escape(std::string_view text);
  static std::string page(std::string_view title, std::string_view bodyHtml);
  static std::string dashboard(const UserRecord& user, const std::string& nextPath,
                               const std::vector<DeviceRecord>& devices,
                               const std::vector<AuditEntry>& audit,
                               const std::vector<ShareRecord>& shares);
};

}  // namespace qx::devserver
