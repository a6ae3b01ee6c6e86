#pragma once

#include <nlohmann/json.hpp>

#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixUserDataRequest;

// Receives the outcome of a QuelvixUserDataRequest on the thread that started it.
class QuelvixUserDataRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixUserDataRequestDelegate() = default;
  // `data` is the whole reply, after its settings were stored.
  virtual void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest& request,
                                                        const nlohmann::json& data) = 0;
  virtual void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest& request,
                                                      const Error& error) = 0;
};

}  // namespace qx
