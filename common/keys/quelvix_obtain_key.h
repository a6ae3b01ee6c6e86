#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime/clock.h"
#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_token.h"
#include "common/util/bytes.h"

namespace qx {

class QuelvixRequestDelegate;

// The file-key call: POST <v3/keys/file>/FINGERPRINT with the form fields "header", "md",
// "path", "operation" (and "timestamp" when a queued offline use is replayed), signed with the
// built-in consumer and the stored token. Executes at most once per object.
//
// Threading: as QuelvixRequest — create, execute, cancel and destroy on one thread that runs its
// RunLoop; the delegate is called there.
class QuelvixObtainKey {
 public:
  using Parameters = std::map<std::string, std::string>;

  // A queued use as read back from its serialised text.
  struct Serialized {
    std::string fingerprint;
    Parameters parameters;
    Clock::WallTime timestamp;
  };

  QuelvixObtainKey() = default;
  QuelvixObtainKey(QuelvixConsumer consumer, std::optional<QuelvixToken> token);
  ~QuelvixObtainKey();
  QuelvixObtainKey(const QuelvixObtainKey&) = delete;
  QuelvixObtainKey& operator=(const QuelvixObtainKey&) = delete;

  // Builds and sends the call. Does nothing when this object already has a request.
  void executeWithFingerprint(const std::string& fingerprint, Parameters parameters);
  // {"fingerprint", "parameters", "timestamp": `date` as a full date-and-time text}.
  std::string serializeRequestForLaterWithTimestamp(Clock::WallTime date) const;
  // Sends a queued request again, its "timestamp" parameter set to the Unix seconds of the
  // queued use. False (nothing sent) when the text does not read back.
  bool executeSerializedRequest(const std::string& text);
  // The built-in consumer and the stored token; true when both exist.
  bool setConsumerAndToken();
  // Cancels the exchange in flight and drops it; no delegate call follows.
  void cancel();

  // A server reply's form for a key taken from the cache: {"key": descriptor, "cache_lifetime": "1"}.
  // Empty when `keyText` is not JSON.
  static Bytes createResponseFromKey(std::string_view keyText);
  // The "timestamp" text of the serialised form, and back (whole seconds; UTC).
  static std::string formatSerializationDate(Clock::WallTime date);
  static std::optional<Clock::WallTime> parseSerializationDate(const std::string& text);
  static std::optional<Serialized> parseSerializedRequest(const std::string& text);

  void setDelegate(QuelvixRequestDelegate* delegate) { delegate_ = delegate; }
  QuelvixRequestDelegate* delegate() const { return delegate_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const Parameters& parameters() const { return parameters_; }
  const QuelvixConsumer& consumer() const { return consumer_; }
  const std::optional<QuelvixToken>& token() const { return token_; }
  // Token with both texts present.
  bool hasUsableToken() const;
  QuelvixRequest* request() const { return request_.get(); }

 private:
  std::unique_ptr<QuelvixRequest> request_;
  QuelvixConsumer consumer_;
  std::optional<QuelvixToken> token_;
  QuelvixRequestDelegate* delegate_ = nullptr;
  std::string fingerprint_;
  Parameters parameters_;
};

}  // namespace qx
