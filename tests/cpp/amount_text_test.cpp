// Tests for the decimal text of amounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "operations/amount_text.hpp"

namespace zentov {
namespace {

// Infinity and quiet NaN get names so the case table can list them and their negations next to the
// finite values.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(AmountText, WritesShortestPositionalDecimal) {
  struct Case {
    double value;
    std::string expected;
  };
  // Every expected text is positional and never uses an exponent. 1e-7 is written out to seven
  // decimal places. The largest double is its 17 shortest round-trip digits followed by 292 zeros.
  // Every NaN prints as "NaN", whether negated, quiet or signalling.
  const Case cases[] = {
      {10.0, "10"},
      {10.5, "10.5"},
      {-3.0, "-3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      // Integral doubles above 2^53: the shortest digits, then zeros, never
      // the double's exact integer value.
      {1.2345678901234568e20, "123456789012345680000"},
      {1e23, "1" + std::string(23, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "NaN"},
      {-nan, "NaN"},
      {std::numeric_limits<double>::signaling_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    // The expected text labels each failure, so a failing case can be found in the table.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(amount_text(c.value), c.expected);
  }
}

TEST(AmountText, ReadsBackAsTheSameDouble) {
  // The values cover the smallest denormal with both signs, the smallest normal and both extremes.
  // 9007199254740993.0 is not representable, so the literal rounds to 2^53 before the call.
  const double values[] = {
      5e-324,
      -5e-324,
      2.2250738585072014e-308,
      1.7976931348623157e308,
      -1.7976931348623157e308,
      123456.789,
      0.1,
      1.0 / 3.0,
      9007199254740993.0,
      1e22,
  };
  for (double v : values) {
    const std::string text = amount_text(v);
    SCOPED_TRACE(text);
    // Only a sign, digits and a point may appear in the text of a finite value, so exponent
    // notation fails here.
    EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos);
    char* end = nullptr;
    // strtod must consume the whole text and give back the identical double. This proves that the
    // shortest digits, padded with zeros, still round-trip.
    EXPECT_EQ(std::strtod(text.c_str(), &end), v);
    EXPECT_EQ(*end, '\0');
  }
}

}  // namespace
}  // namespace zentov
