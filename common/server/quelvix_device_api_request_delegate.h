#pragma once

#include <nlohmann/json.hpp>

#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixDeviceAPIRequest;

// Receives the outcome of a QuelvixDeviceAPIRequest on the thread that started it.
class QuelvixDeviceAPIRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixDeviceAPIRequestDelegate() = default;
  // `data` is the parsed reply (an object or an array).
  virtual void quelvixDeviceAPIRequestDidSucceedWithData(QuelvixDeviceAPIRequest& request,
                                                         const nlohmann::json& data) = 0;
  virtual void quelvixDeviceAPIRequestDidFailWithError(QuelvixDeviceAPIRequest& request,
                                                       const Error& error) = 0;
};

}  // namespace qx
