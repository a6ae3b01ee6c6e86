/*
 * Builds the web host's HTML pages as strings. escape turns the five HTML-special characters into
 * entities, and page wraps a ready-made body in a fixed document with the title escaped. dashboard
 * turns the user, devices, audit entries and shares into tables and hands that body to page. Every
 * record value passes through escape, directly or via cell, while the body given to page is
 * inserted as is.
 */
#include "devserver/dashboard_page.h"

#include <ctime>

namespace qx::devserver {
namespace {

// Formats Unix seconds as UTC text shaped YYYY-MM-DD HH:MM:SS UTC; the 32-byte buffer holds those
// 23 characters plus the terminator.
std::string isoTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buffer;
}

// Escapes one value and wraps it in a table cell, so no record field reaches the page unescaped.
std::string cell(std::string_view text) { return "<td>" + DashboardPage::escape(text) + "</td>"; }

}  // namespace

std::string DashboardPage::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Special characters grow, so "a<b" becomes "a&lt;b"; the reserve above is only a lower bound.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string DashboardPage::page(std::string_view title, std::string_view bodyHtml) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) +
      "</title><style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}</style></head><body><h1>" +
      escape(title) + "</h1>\n";
  // The body is copied without escaping, so callers must already have escaped every outside value
  // in it, as dashboard does.
  out += bodyHtml;
  out += "\n</body></html>\n";
  return out;
}

std::string DashboardPage::dashboard(const UserRecord& user, const std::string& nextPath,
                                     const std::vector<DeviceRecord>& devices,
                                     const std::vector<AuditEntry>& audit,
                                     const std::vector<ShareRecord>& shares) {
  std::string body = "<p>Signed in as <b>" + escape(user.email) + "</b>";
  if (!user.teamName.empty()) body += " (team " + escape(user.teamName) + ")";
  body += ". Requested page: <code>" + escape(nextPath) + "</code></p>\n";

  body += "<h2>Devices</h2><table><tr><th>Name</th><th>Identifier</th><th>State</th>"
          "<th>Last seen</th></tr>\n";
  for (const auto& d : devices) {
    // A device with no lastSeen value shows "never" instead of a time.
    body += "<tr>" + cell(d.name) + cell(d.deviceId) + cell(d.blocked ? "blocked" : "active") +
            cell(d.lastSeen ? isoTime(*d.lastSeen) : "never") + "</tr>\n";
  }
  body += "</table>\n<h2>Recent file key requests</h2><table><tr><th>Time</th><th>Path</th>"
          "<th>Operation</th><th>Device</th><th>Result</th></tr>\n";
  // Walks the audit list backwards, so the entry the store returned last is shown first.
  for (auto it = audit.rbegin(); it != audit.rend(); ++it) {
    body += "<tr>" + cell(isoTime(it->time)) + cell(it->path) + cell(it->operation) +
            cell(it->deviceId) + cell(it->result) + "</tr>\n";
  }
  body += "</table>\n<h2>Shares</h2><table><tr><th>Created</th><th>Path</th><th>To</th>"
          "<th>Expiry</th></tr>\n";
  for (const auto& s : shares) {
    body += "<tr>" + cell(isoTime(s.created)) + cell(s.path) + cell(s.toUser) + cell(s.expiry) +
            "</tr>\n";
  }
  body += "</table>";
  return page("Quelvix dashboard", body);
}

}  // namespace qx::devserver
