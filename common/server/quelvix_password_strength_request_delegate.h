#pragma once

#include <nlohmann/json.hpp>

#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixPasswordStrengthRequest;

// Receives the outcome of a QuelvixPasswordStrengthRequest on the thread that started it.
class QuelvixPasswordStrengthRequestDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixPasswordStrengthRequestDelegate() = default;
  // `data` is the parsed reply (an object or an array).
  virtual void quelvixPasswordStrengthRequestDidSucceedWithData(
      QuelvixPasswordStrengthRequest& request, const nlohmann::json& data) = 0;
  virtual void quelvixPasswordStrengthRequestDidFailWithError(
      QuelvixPasswordStrengthRequest& request, const Error& error) = 0;
};

}  // namespace qx
