#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devserver/error_reply.h"
#include "devserver/form_codec.h"
#include "devserver/rsa_key_pair.h"
#include "devserver/store.h"

namespace qx::devserver {

// "v3/keys/file/FINGERPRINT": hands a container's key descriptor to a user allowed to read it
// and records every request in the audit log.
class KeyService {
 public:
  static constexpr std::int64_t kDefaultCacheLifetime = 86400;
  static constexpr std::size_t kMaxPathLength = 4096;

  explicit KeyService(Store& store) : store_(store) {}

  Reply handle(const UserRecord& requester, const DeviceRecord& device,
               const std::string& fingerprint, const Params& params, std::int64_t now);

  // A request from a blocked device is refused before it gets here; it still belongs in the
  // audit log when its parameters are readable.
  void recordRefused(const UserRecord& requester, const std::string& deviceId,
                     const std::string& fingerprint, const Params& params, std::int64_t now,
                     const std::string& result);

 private:
  std::shared_ptr<const RsaKeyPair> privateKey(const KeyRecord& key);
  bool mayRead(const UserRecord& requester, std::int64_t ownerId);
  std::int64_t cacheLifetimeFor(const UserRecord& requester);

  Store& store_;
  std::mutex keysMutex_;
  std::map<std::string, std::shared_ptr<const RsaKeyPair>> keys_;
};

}  // namespace qx::devserver
