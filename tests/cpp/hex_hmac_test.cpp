// Tests for hex rendering of digests.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "signing/hex.hpp"

namespace zentov {
namespace {

TEST(HexEncode, RendersEachByteAsTwoLowerCaseDigits) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x00, 0x0F, 0xA0, 0xFF}, "000fa0ff"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "123456789abcdef0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(hex_encode(c.bytes), c.expected);
  }
}

TEST(HexEncode, CoversEveryByteValue) {
  std::array<unsigned char, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
  const std::string hex = hex_encode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::stoul(hex.substr(2 * i, 2), nullptr, 16), i);
  }
}

}  // namespace
}  // namespace zentov
