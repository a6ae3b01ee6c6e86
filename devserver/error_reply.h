#pragma once

#include <string>
#include <string_view>

namespace qx::devserver {

// Server error numbers. The client reads the first "code" of the single list in an error body;
// 8, 15, 21 and 22 carry meaning there, the rest are ours.
enum class ErrorCode : int {
  BadCredentials = 8,         // wrong e-mail or password at sign-in
  InvalidSignature = 10,
  StaleTimestamp = 11,
  ReplayedNonce = 12,
  UnknownConsumer = 13,
  InvalidToken = 14,
  NotAllowed = 15,
  NotFound = 16,
  MalformedRequest = 17,
  PayloadTooLarge = 18,
  BadMetadata = 19,
  MetadataIntegrity = 20,
  DeviceBlocked = 21,
  AccountExists = 22,
  WeakPassword = 23,
  FingerprintConflict = 24,
  Internal = 99,
};

// One HTTP answer: status, body and content type.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Error bodies have one key whose value is a non-empty list: {"errors":[{"code":N,"message":M}]}.
class ErrorReply {
 public:
  static Reply make(int status, ErrorCode code, std::string_view message);
  static std::string body(ErrorCode code, std::string_view message);
  // The body used when a failure has no more specific answer (unknown route, oversized body).
  static Reply forStatus(int status);
};

}  // namespace qx::devserver
