#pragma once

#include <nlohmann/json.hpp>

#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixLinkShareRequest;

// Receives the outcome of a QuelvixLinkShareRequest on the thread that started it.
class QuelvixLinkShareRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixLinkShareRequestDelegate() = default;
  // `data` is the parsed reply (an object or an array).
  virtual void quelvixLinkShareRequestDidSucceedWithData(QuelvixLinkShareRequest& request,
                                                         const nlohmann::json& data) = 0;
  virtual void quelvixLinkShareRequestDidFailWithError(QuelvixLinkShareRequest& request,
                                                       const Error& error) = 0;
};

}  // namespace qx
