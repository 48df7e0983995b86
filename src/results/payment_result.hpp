// PaymentResult: the immutable record create_payment returns.
#pragma once

#include <string>

#include "module/result.hpp"

namespace zentov::py {

PyType_Spec* payment_result_type_spec();

/// A new PaymentResult owning both texts.
Result<Ref> new_payment_result(std::string order_id, std::string pay_url);

}  // namespace zentov::py
