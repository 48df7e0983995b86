// PaymentResult: the immutable record create_payment returns.
#pragma once

#include <string>

#include "module/class_type.hpp"

namespace zentov::py {

/// The class, for the module to add; its instances come only from the function below.
extern ClassType payment_result_class;

/// A new PaymentResult owning both texts.
Result<Ref> new_payment_result(std::string order_id, std::string pay_url);

}  // namespace zentov::py
