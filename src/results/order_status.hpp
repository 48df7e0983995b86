// OrderStatus: the immutable record query_order returns.
#pragma once

#include <cstdint>
#include <string>

#include "module/class_type.hpp"

namespace zentov::py {

/// The eleven values of an order's state, in their declared order.
struct OrderStatusFields {
  std::string order_id;
  int32_t pay_status = 0;
  std::string pay_status_text;
  int32_t settle_status = 0;
  std::string settle_status_text;
  int32_t refund_status = 0;
  std::string refund_status_text;
  std::string amount;
  std::string settle_amount;
  std::string expired;
  std::string fail_reason;
};

/// The class, for the module to add; its instances come only from the function below.
extern ClassType order_status_class;

/// A new OrderStatus owning the fields.
Result<Ref> new_order_status(OrderStatusFields fields);

}  // namespace zentov::py
