/*
 * Produces the device id and the names given to the server. deviceIdentifier takes a simulated id
 * from the environment when set, refusing any other shape, and otherwise derives an
 * application-specific id from the machine id through systemd. computerName reads PRETTY_HOSTNAME
 * from a machine-info file, falling back to the host name and then a fixed name, and machineName
 * reshapes that name. The helpers parse the file line by line, honouring its shell-style quoting.
 */
#include "common/platform/device_identity.h"

#include <systemd/sd-id128.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/util/file_util.h"

namespace qx {
namespace {

// Fixed for this application: the derived id stays the same across runs and versions.
constexpr sd_id128_t kApplicationId = SD_ID128_MAKE(5c, 7e, 1f, 0a, 93, b2, 4d, 6e, 8a, 41, 2f, 0c, 9d, 3b, 7e, 65);

// Strips spaces, tabs and carriage returns at both ends, so CRLF lines and padded values parse; an
// all-blank string becomes empty.
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Values in /etc/machine-info follow shell quoting: bare, '...' or "..." with backslash escapes.
std::string unquote(const std::string& raw) {
  // Single-quoted text is taken literally; in double-quoted and bare values each backslash is
  // dropped and the next character kept, so "say \"hi\"" gives say "hi".
  std::string v = trim(raw);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  std::string out;
  const bool dq = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  const std::string body = dq ? v.substr(1, v.size() - 2) : v;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash as the last character has nothing to escape and is kept.
    if (body[i] == '\\' && i + 1 < body.size()) {
      out.push_back(body[++i]);
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

std::string prettyHostName(const std::string& path) {
  // Reads at most 64 KiB; a missing or unreadable file yields an empty name, which computerName
  // treats as absent.
  auto bytes = FileUtil::readAll(path, 64 * 1024);
  if (!bytes) return {};
  const std::string text = toString(*bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    // The first matching line wins; the key must start the trimmed line, so a line commented out
    // with # is skipped.
    if (line.compare(0, kKey.size(), kKey) == 0) return trim(unquote(line.substr(kKey.size())));
  }
  return {};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement is never rescanned; with an empty
  // `to` it resumes at the same place.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::optional<std::string> DeviceIdentity::deviceIdentifier(Error* error) {
  // Simulated machines sharing one computer (tests, the demo) need identities of their own;
  // only an id of the machine id's own shape is taken.
  if (const char* simulated = std::getenv(kSimulatedDeviceVariable)) {
    const std::string text = simulated;
    // Exactly 32 lower-case hex digits; upper case or any other length is refused with EINVAL
    // instead of falling back to the machine id.
    const bool shaped = text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (shaped) return text;
    if (error) *error = Error::make("QuelvixDeviceIdentity", EINVAL, std::string(kSimulatedDeviceVariable) + " is not 32 hex digits");
    return std::nullopt;
  }
  sd_id128_t id;
  // A negative result is a negated errno, so -r gives the code and its message.
  const int r = sd_id128_get_machine_app_specific(kApplicationId, &id);
  if (r < 0) {
    if (error) *error = Error::make("QuelvixDeviceIdentity", -r, std::string("No machine id: ") + std::strerror(-r));
    return std::nullopt;
  }
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

std::string DeviceIdentity::computerName(const std::string& machineInfoPath) {
  std::string name = prettyHostName(machineInfoPath);
  if (!name.empty()) return name;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the buffer stays terminated even if the name is truncated; an empty
  // host name falls through to "Linux".
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "Linux";
}

std::string DeviceIdentity::machineName(const std::string& machineInfoPath) {
  std::string name = computerName(machineInfoPath);
  replaceAll(name, " ", "-");
  // With a UTF-8 execution character set this removes the three-byte sequence; a name left empty
  // falls back to "Linux".
  replaceAll(name, "\u2019", "");
  return name.empty() ? "Linux" : name;
}

}  // namespace qx
