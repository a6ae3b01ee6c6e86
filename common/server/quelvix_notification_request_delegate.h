#pragma once

#include <nlohmann/json.hpp>

#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixNotificationRequest;

// Receives the outcome of a QuelvixNotificationRequest on the thread that started it.
class QuelvixNotificationRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixNotificationRequestDelegate() = default;
  // `data` is the parsed reply (an object or an array).
  virtual void quelvixNotificationRequestDidSucceedWithData(QuelvixNotificationRequest& request,
                                                            const nlohmann::json& data) = 0;
  virtual void quelvixNotificationRequestDidFailWithError(QuelvixNotificationRequest& request,
                                                          const Error& error) = 0;
};

}  // namespace qx
