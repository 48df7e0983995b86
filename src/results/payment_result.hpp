// PaymentResult: the immutable record create_payment returns.
#pragma once

#include <string>

#include "module/class_type.hpp"

namespace zentov::py {

/// The two values of a created payment, in their declared order.
struct PaymentResultFields {
  std::string order_id;
  std::string pay_url;
};

/// The class, for the module to add; its instances come only from the function below.
extern ClassType payment_result_class;

/// A new PaymentResult owning the fields.
Result<Ref> new_payment_result(PaymentResultFields fields);

}  // namespace zentov::py
