// Tests for the per-request timestamp and nonce.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_set>

#include "signing/nonce.hpp"

namespace zentov {
namespace {

// Repeated 100 times, so one lucky draw cannot pass. Upper-case hex digits would fail the
// character check.
TEST(GenerateNonce, Is32LowerCaseHexCharacters) {
  for (int i = 0; i < 100; ++i) {
    const std::string nonce = generate_nonce();
    SCOPED_TRACE(nonce);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(GenerateNonce, TenThousandInARowAreDistinct) {
  constexpr int count = 10000;
  std::unordered_set<std::string> seen;
  seen.reserve(count);
  // A duplicate would leave the set with fewer than count entries.
  for (int i = 0; i < count; ++i) seen.insert(generate_nonce());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(RequestTimestamp, IsTheCurrentUnixTimeInPlainDecimal) {
  // before and after bracket the call, and the bounds below allow two more seconds either way for
  // clock granularity.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::string stamp = request_timestamp();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  SCOPED_TRACE(stamp);
  ASSERT_FALSE(stamp.empty());
  // Digits only rules out a sign, spaces or a fraction, and the front check rules out zero
  // padding.
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(stamp.front(), '0');
  const std::int64_t value = std::stoll(stamp);
  EXPECT_GE(value, before - 2);
  EXPECT_LE(value, after + 2);
}

}  // namespace
}  // namespace zentov
