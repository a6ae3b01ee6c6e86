// Lines a peer may send to the application's socket: every request the check accepts holds only
// absolute paths without NUL and reads back the same after being written again; every refusal
// makes a valid reply line. The same bytes as a file URL, and as a path, survive the URL form.
// fuzz-dict: json
#include <cstdint>
#include <string>
#include <string_view>

#include "app/platform/service_message_codec.h"

namespace {

using Codec = qx::ServiceMessageCodec;

bool usablePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

std::string_view withoutNewline(const std::string& line) {
  if (line.empty() || line.back() != '\n') __builtin_trap();
  return std::string_view(line).substr(0, line.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = Codec::parseRequest(text);
  if (parsed.request) {
    for (const auto& path : parsed.request->paths) {
      if (!usablePath(path)) __builtin_trap();
    }
    const std::string line = Codec::requestLine(*parsed.request);
    if (line.size() <= Codec::kMaxLineBytes + 1) {
      const auto again = Codec::parseRequest(withoutNewline(line));
      if (!again.request || !(*again.request == *parsed.request)) __builtin_trap();
    }
  } else if (!parsed.blank()) {
    const auto reply = Codec::parseReply(withoutNewline(Codec::errorLine(parsed.error, parsed.id)));
    if (!reply || !reply->contains("error")) __builtin_trap();
  }

  if (const auto path = Codec::decodeFileUri(text)) {
    if (!usablePath(*path)) __builtin_trap();
    if (Codec::decodeFileUri(Codec::encodeFileUri(*path)) != path) __builtin_trap();
  }
  const std::string path = "/" + std::string(text);
  if (usablePath(path) && Codec::decodeFileUri(Codec::encodeFileUri(path)) != path) __builtin_trap();
  return 0;
}
