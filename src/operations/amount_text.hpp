// Decimal text of a payment amount.
#pragma once

#include <string>

namespace zentov {

/// The shortest decimal that reads back as the same double, in positional
/// notation (never an exponent): 10 -> "10", 1e-7 -> "0.0000001",
/// -0.0 -> "-0", any NaN -> "NaN", infinities -> "inf" / "-inf".
std::string amount_text(double amount);

}  // namespace zentov
