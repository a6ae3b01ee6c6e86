#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/format/quelvix_file_parser.h"
#include "common/keys/quelvix_obtain_key.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

class QXKeyManager;
class QXKeyManagerDelegate;

// One key lookup in flight and the receiver of the server's answer. Lives on one worker thread
// of the key manager's queue: created, answered and reset there. Exactly one of the success or
// failure paths runs, then the completion, then the reset.
class QXKeyRequest : public QuelvixRequestDelegate, public std::enable_shared_from_this<QXKeyRequest> {
 public:
  // What the lookup needs of the parsed container. A copy, so a background report does not
  // depend on the caller's parser staying alive.
  struct FileInfo {
    Bytes dna;
    Bytes metaData;
    std::uint32_t headerVersion = 0;
    std::string reportedFilePath;
    static FileInfo fromParser(const QuelvixFileParser& parser);
  };
  using Completion = std::function<void(const std::optional<Error>& error)>;

  QXKeyRequest(QXKeyManager& manager, FileInfo file, QXKeyManagerDelegate* delegate, bool keyWasCached);
  ~QXKeyRequest() override;

  const std::optional<FileInfo>& fileParser() const { return file_; }
  QuelvixObtainKey* obtainKeyRequest() const { return obtainKeyRequest_.get(); }
  void setObtainKeyRequest(std::unique_ptr<QuelvixObtainKey> request);
  QXKeyManagerDelegate* delegate() const { return delegate_; }
  bool keyWasCached() const { return keyWasCached_; }
  const std::optional<Error>& requestError() const { return requestError_; }
  void setCompletionBlock(Completion completion) { completion_ = std::move(completion); }
  // True once the success or failure path has run.
  bool isFinished() const { return finished_; }

  // The deferred forms: queued on the current thread's RunLoop, not waited for.
  void runOnLoopDidFailWithError(const Error& error);
  void runOnLoopDidFinishLoadingData(const Bytes& data, bool doCache);

  // The answer itself (also the QuelvixRequestDelegate calls below).
  void didFailWithError(const Error& error);
  void didFinishLoadingData(const Bytes& data, bool cacheResult);

  // Drops the server call, the delegate and the file.
  void resetAndRemoveFromKeyManager();

  // QuelvixRequestDelegate.
  void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) override;
  void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data, bool cacheResult) override;

 private:
  void finish(const std::optional<Error>& error);

  QXKeyManager& manager_;
  std::optional<FileInfo> file_;
  std::unique_ptr<QuelvixObtainKey> obtainKeyRequest_;
  QXKeyManagerDelegate* delegate_ = nullptr;
  const bool keyWasCached_;
  std::optional<Error> requestError_;
  Completion completion_;
  bool finished_ = false;
};

}  // namespace qx
