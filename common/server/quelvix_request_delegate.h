#pragma once

#include "common/server/weak_delegate_target.h"
#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

class QuelvixRequest;

// Receives the outcome of a QuelvixRequest on the thread that executed it. The request is idle
// again when either call arrives: the delegate may execute it again or destroy it.
class QuelvixRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixRequestDelegate() = default;

  virtual void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) = 0;
  // `cacheResult` is true for a fresh server reply.
  virtual void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                                  bool cacheResult) = 0;
};

}  // namespace qx
