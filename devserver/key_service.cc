/*
 * Answers a device's request for a file key and records the outcome in the audit log. check
 * validates the form fields and fingerprint first. Versions 0 and 1 then look up a stored legacy
 * descriptor by fingerprint. Version 2 carries metadata whose wrapped key is unwrapped with the
 * server-held private key, checked against its HMAC and bound to the fingerprint. Reads are
 * allowed to the key's owner and to users on the owner's team, and every answer after check passes
 * through finish.
 */
#include "devserver/key_service.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/json_text.h"
#include "common/util/log.h"

namespace qx::devserver {
namespace {

using nlohmann::json;

// Length of the HMAC-SHA1 tag appended to the metadata.
constexpr std::size_t kHmacLength = 20;
// Seconds a client timestamp may run ahead of the server clock: with now at 1000, 1300 is accepted
// and 1301 refused.
constexpr std::int64_t kFutureSkew = 300;

struct Checked {
  int version = 0;
  Bytes metadata;
  std::string path;
  std::string operation;
  std::int64_t time = 0;
};

const std::string* find(const Params& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// At most twelve digits keeps the value far from overflow. from_chars accepts a leading '-', hence
// the sign check, and the end check rejects trailing text such as "12s".
std::optional<std::int64_t> parseSeconds(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Validates everything but the metadata's content; the reply on failure.
std::optional<Reply> check(const std::string& fingerprint, const Params& params, std::int64_t now,
                           Checked& out) {
  auto bad = [](const std::string& message) {
    return ErrorReply::make(400, ErrorCode::MalformedRequest, message);
  };
  const std::string* header = find(params, "header");
  const std::string* md = find(params, "md");
  const std::string* path = find(params, "path");
  const std::string* operation = find(params, "operation");
  if (!header || !md || !path || !operation) {
    return bad("The parameters \"header\", \"md\", \"path\" and \"operation\" are required.");
  }
  if (*header == "2") {
    out.version = 2;
  } else if (*header == "1" || *header == "0") {
    out.version = *header == "1" ? 1 : 0;
  } else {
    return ErrorReply::make(400, ErrorCode::BadMetadata, "Unsupported header version.");
  }
  // Version 2 fingerprints are 32 bytes, older ones 48. Re-encoding the decoded bytes must give
  // back the exact text, so only one spelling of each fingerprint is accepted.
  const std::size_t fingerprintBytes = out.version == 2 ? 32 : 48;
  auto raw = Base64::decodeUrl(fingerprint);
  if (!raw || raw->size() != fingerprintBytes || Base64::encodeUrl(*raw) != fingerprint) {
    return bad("The fingerprint is not the base64url text of a " +
               std::to_string(fingerprintBytes) + "-byte fingerprint.");
  }
  if (*operation != "READ" && *operation != "CACHE") {
    return bad("\"operation\" must be READ or CACHE.");
  }
  if (path->empty() || path->size() > KeyService::kMaxPathLength) {
    return bad("\"path\" must be a non-empty path.");
  }
  auto metadata = Base64::decodeUrl(*md);
  if (!metadata || metadata->empty()) return bad("\"md\" is not base64url text.");
  out.time = now;
  // The timestamp is optional; without it the request's time is the server's now.
  if (const std::string* ts = find(params, "timestamp")) {
    auto seconds = parseSeconds(*ts);
    if (!seconds || *seconds > now + kFutureSkew) {
      return bad("\"timestamp\" must be Unix seconds, not in the future.");
    }
    out.time = *seconds;
  }
  out.metadata = std::move(*metadata);
  out.path = *path;
  out.operation = *operation;
  return std::nullopt;
}

json parseObject(std::string_view text) {
  auto value = JsonText::parseObject(text);
  return value ? std::move(*value) : json();
}

}  // namespace

// Caches parsed keys by key id under a mutex, so each private key is parsed once. A key that fails
// to parse is not cached and is tried again on the next request.
std::shared_ptr<const RsaKeyPair> KeyService::privateKey(const KeyRecord& key) {
  std::lock_guard lock(keysMutex_);
  auto it = keys_.find(key.keyId);
  if (it != keys_.end()) return it->second;
  auto pair = RsaKeyPair::fromPrivateDer(key.privateKeyDer);
  if (!pair) return nullptr;
  auto shared = std::make_shared<const RsaKeyPair>(std::move(*pair));
  keys_.emplace(key.keyId, shared);
  return shared;
}

// A requester without a team may read only their own files. Otherwise the owner must exist and be
// on the requester's team.
bool KeyService::mayRead(const UserRecord& requester, std::int64_t ownerId) {
  if (requester.id == ownerId) return true;
  if (!requester.teamId) return false;
  auto owner = store_.userById(ownerId);
  return owner && owner->teamId && *owner->teamId == *requester.teamId;
}

// A missing or unparsable key_cache_lifetime policy falls back to the default.
std::int64_t KeyService::cacheLifetimeFor(const UserRecord& requester) {
  const auto policies = store_.policies(requester.id);
  auto it = policies.find("key_cache_lifetime");
  if (it == policies.end()) return kDefaultCacheLifetime;
  auto value = parseSeconds(it->second);
  return value ? *value : kDefaultCacheLifetime;
}

// Audits a refusal decided elsewhere, but only for requests that pass check; malformed ones leave
// no entry.
void KeyService::recordRefused(const UserRecord& requester, const std::string& deviceId,
                               const std::string& fingerprint, const Params& params,
                               std::int64_t now, const std::string& result) {
  Checked c;
  if (check(fingerprint, params, now, c)) return;
  store_.addAudit(requester.id, AuditEntry{deviceId, fingerprint, c.path, c.operation, c.time, now,
                                           result});
}

Reply KeyService::handle(const UserRecord& requester, const DeviceRecord& device,
                         const std::string& fingerprint, const Params& params, std::int64_t now) {
  Checked c;
  if (auto failure = check(fingerprint, params, now, c)) return *failure;

  // Wraps each outcome after check, so grants and refusals are audited alike. If the audit write
  // fails, the client gets a 500 instead of the planned reply.
  auto finish = [&](const std::string& result, Reply reply) {
    if (!store_.addAudit(requester.id, AuditEntry{device.deviceId, fingerprint, c.path,
                                                  c.operation, c.time, now, result})) {
      // A key handed out without a trace would defeat the audit trail.
      return ErrorReply::make(500, ErrorCode::Internal, "The request could not be recorded.");
    }
    return reply;
  };
  auto granted = [&](const json& descriptor) {
    json body = {{"key", descriptor}, {"cache_lifetime", cacheLifetimeFor(requester)}};
    return finish("granted", Reply{200, body.dump(-1, ' ', false, json::error_handler_t::replace),
                                   "application/json"});
  };
  const Reply notAllowed =
      ErrorReply::make(403, ErrorCode::NotAllowed, "You are not allowed to read this file.");

  // Versions 0 and 1 return the stored legacy descriptor as is. A legacy key without an owner may
  // be read by any requester.
  if (c.version != 2) {
    auto legacy = store_.legacyKey(fingerprint);
    if (!legacy) {
      return finish("not_found",
                    ErrorReply::make(404, ErrorCode::NotFound, "No key is known for this file."));
    }
    if (legacy->ownerId && !mayRead(requester, *legacy->ownerId)) {
      return finish("denied", notAllowed);
    }
    json descriptor = parseObject(legacy->descriptor);
    if (descriptor.is_null()) {
      return finish("bad_key", ErrorReply::make(500, ErrorCode::Internal, "Stored key is invalid."));
    }
    return granted(descriptor);
  }

  auto badMetadata = [&](const char* message) {
    return finish("bad_metadata", ErrorReply::make(400, ErrorCode::BadMetadata, message));
  };
  // The metadata is JSON text followed by the 20-byte tag, so a 120-byte block gives 100 bytes of
  // JSON and the last 20 as the tag. At least one JSON byte is required.
  if (c.metadata.size() <= kHmacLength) return badMetadata("The metadata block is too short.");
  const std::string_view jsonText(reinterpret_cast<const char*>(c.metadata.data()),
                                  c.metadata.size() - kHmacLength);
  const ByteView hmac(c.metadata.data() + jsonText.size(), kHmacLength);
  json meta = parseObject(jsonText);
  if (meta.is_null()) return badMetadata("The metadata is not a JSON object.");
  auto keyIdIt = meta.find("public_key_id");
  auto wrappedIt = meta.find("file_encryption_key");
  if (keyIdIt == meta.end() || !keyIdIt->is_string() || wrappedIt == meta.end() ||
      !wrappedIt->is_string()) {
    return badMetadata("The metadata lacks \"public_key_id\" or \"file_encryption_key\".");
  }
  auto key = store_.keyById(keyIdIt->get<std::string>());
  if (!key) {
    return finish("not_found",
                  ErrorReply::make(404, ErrorCode::NotFound, "Unknown public key identifier."));
  }
  // Who may read follows the key's owner on this server, never the metadata's own claims.
  if (!mayRead(requester, key->userId)) return finish("denied", notAllowed);
  // public_key is optional, but when present it must equal the stored public key exactly.
  if (auto pk = meta.find("public_key");
      pk != meta.end() && (!pk->is_string() || pk->get<std::string>() != key->publicKey)) {
    return badMetadata("\"public_key\" does not belong to \"public_key_id\".");
  }
  auto wrapped = Base64::decodeUrl(wrappedIt->get<std::string>());
  // The stored key is loaded before the wrapped value's decoding is checked, so a broken stored
  // key reports bad_key even when the input is also bad.
  auto pair = privateKey(*key);
  if (!pair) {
    Log::write(Log::Level::Error, "devserver: stored private key %s does not load",
               key->keyId.c_str());
    return finish("bad_key", ErrorReply::make(500, ErrorCode::Internal, "Stored key is invalid."));
  }
  // A wrapped key that is not base64url and one that fails to decrypt get the same answer.
  auto plain = wrapped ? pair->decrypt(*wrapped) : std::nullopt;
  if (!plain) return badMetadata("\"file_encryption_key\" does not unwrap with this key.");
  json descriptor = parseObject(toString(*plain));
  if (descriptor.is_null()) return badMetadata("The wrapped key is not a key descriptor.");
  std::optional<Bytes> hmacKey;
  if (auto h = descriptor.find("hmacKey"); h != descriptor.end() && h->is_object()) {
    if (auto s = h->find("hmacKeyString"); s != h->end() && s->is_string()) {
      hmacKey = Base64::decodeUrl(s->get<std::string>());
    }
  }
  if (!hmacKey || hmacKey->empty()) return badMetadata("The key descriptor has no HMAC key.");
  // The tag covers only the JSON text and is keyed by the HMAC key found inside the unwrapped
  // descriptor. The comparison takes constant time.
  const Bytes expected = Digest::hmacSha1(*hmacKey, asBytes(jsonText));
  if (!Digest::equalConstantTime(expected, hmac)) {
    return finish("integrity_failed",
                  ErrorReply::make(400, ErrorCode::MetadataIntegrity,
                                   "The metadata HMAC does not match its key."));
  }
  // One fingerprint, one key, for the key's owner and for each reader: a second, different
  // key under a fingerprint already resolved is refused. A binding is scoped to the key and
  // the user who made it, so another user's request never blocks the owner's own file.
  const Bytes descriptorHash = Digest::sha256(asBytes(descriptor.dump()));
  switch (store_.bindFingerprint(fingerprint, key->keyId, key->userId, requester.id,
                                 descriptorHash)) {
    case Store::BindResult::Bound: break;
    case Store::BindResult::Conflict:
      return finish("conflict", ErrorReply::make(409, ErrorCode::FingerprintConflict,
                                                 "This fingerprint belongs to another key."));
    case Store::BindResult::Failed:
      return finish("error", ErrorReply::make(500, ErrorCode::Internal, "Database failure."));
  }
  return granted(descriptor);
}

}  // namespace qx::devserver
