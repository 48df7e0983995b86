// Tests for hex rendering of digests and HMAC-SHA-256 signatures.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "signing/hex.hpp"
#include "signing/hmac.hpp"

namespace zentov {
namespace {

TEST(HexEncode, RendersEachByteAsTwoLowerCaseDigits) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string expected;
  };
  // Empty input gives empty text, and the letters are always lower case.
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
  // All 256 byte values in order, so the output must be exactly 512 characters.
  std::array<unsigned char, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
  const std::string hex = hex_encode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    // Each two-character pair, read as hex, must give back its index. This checks both the
    // position and the value of every byte.
    EXPECT_EQ(std::stoul(hex.substr(2 * i, 2), nullptr, 16), i);
  }
}

// A SHA-256 digest is 32 bytes, so its hex form is 64 lower-case digits.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// RFC 4231, HMAC-SHA-256 results of test cases 1 to 7. Test case 5 lists
// only the first 128 bits, so only that prefix is compared.
TEST(HmacSign, MatchesRfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string expected;
  };
  std::string key4;
  // The key is the 25 bytes 0x01 through 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    const std::string one_shot = hmac_sign(c.key, c.message);
    const std::string keyed = HmacKey(c.key).sign(c.message);
    EXPECT_TRUE(is_lower_hex64(one_shot)) << one_shot;
    // For case 5 the expected value is 32 hex digits, so only that prefix is compared. For every
    // other case substr covers the full 64 characters.
    EXPECT_EQ(one_shot.substr(0, c.expected.size()), c.expected);
    // Signing with a prepared HmacKey must give exactly what the one-shot function gives.
    EXPECT_EQ(keyed, one_shot);
  }
}

// Expected values from Python: hmac.new(key, message, "sha256").hexdigest(),
// over the UTF-8 bytes of the texts.
TEST(HmacSign, MatchesPythonForEmptyBinaryAndNonAsciiInput) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string expected;
  };
  // The s suffix keeps the inner NUL bytes in the key and message. The non-ASCII texts are the
  // UTF-8 bytes of the source literals.
  const Case cases[] = {
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"empty key", "", "The quick brown fox jumps over the lazy dog",
       "fb011e6154a19b9a4c767373c305275a5a69e8b68b0b4c9200c383dced19a416"},
      {"empty message", "key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
      {"NUL bytes inside key and message", "k\0ey"s, "a\0b"s,
       "473c3caca4dd4266f1a76d83b29f4664b69877a6ef098fa765f0103a1e2f69ae"},
      {"non-ASCII", "cl\u00e9-\u79d8\u5bc6", "Gr\u00fc\u00dfe, \u4e16\u754c \U0001F600",
       "e25502f6b60105918207c8247fe85bc15faee44c105e8e9be14359fd4467da75"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = hmac_sign(c.key, c.message);
    EXPECT_TRUE(is_lower_hex64(sig)) << sig;
    EXPECT_EQ(sig, c.expected);
    EXPECT_EQ(HmacKey(c.key).sign(c.message), c.expected);
  }
}

TEST(HmacSign, KeyLongerThanTheBlockEqualsItsDigestAsKey) {
  // SHA-256 has a 64-byte block, so every size here is longer than the block and the key must be
  // hashed first.
  for (std::size_t size : {65u, 131u, 1000u}) {
    SCOPED_TRACE(size);
    std::string key;
    // i * 7 + 3 wraps when cast to char, giving bytes that vary across the key.
    for (std::size_t i = 0; i < size; ++i) key.push_back(static_cast<char>(i * 7 + 3));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 32-byte digest is shorter than a block, so it is used as the key directly.
    const std::string hashed_key(reinterpret_cast<const char*>(digest), sizeof digest);
    EXPECT_EQ(hmac_sign(key, "message"), hmac_sign(hashed_key, "message"));
  }
}

TEST(HmacKey, SignsRepeatedlyWithoutConsumingTheKeyedContext) {
  // The key is const and signs many times. Repeating "a" and "" later in the list would expose any
  // state carried from one signature to the next.
  const HmacKey key("shared-key");
  const std::string messages[] = {"", "a", "order-1", std::string(1000, 'x'), "a", ""};
  // Python: hmac.new(b"shared-key", m, "sha256").hexdigest()
  EXPECT_EQ(key.sign(""), "442ed18b7d983e98892120e7567684451d71b47c3f8046cffd88817c0ff9d119");
  EXPECT_EQ(key.sign("order-1"), "ae362b730daa7a2706010eb4e973489ad44d90922d6ac8fb089ec4ac0860103b");
  // Two signatures of the same message must be identical.
  EXPECT_EQ(key.sign("order-1"), key.sign("order-1"));
  for (int round = 0; round < 3; ++round) {
    for (const std::string& m : messages) {
      SCOPED_TRACE(m.substr(0, 10) + " round " + std::to_string(round));
      EXPECT_EQ(key.sign(m), hmac_sign("shared-key", m));
    }
  }
}

TEST(SignaturesEqual, ComparesLengthAndEveryByte) {
  // The variants differ from the signature only in the last byte, the first byte, or the case of
  // the letters.
  const std::string sig = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  std::string last_differs = sig;
  last_differs.back() = 'c';
  std::string first_differs = sig;
  first_differs.front() = 'c';
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"identical", sig, sig, true},
      {"empty vs empty", "", "", true},
      {"empty vs signature", "", sig, false},
      {"shorter prefix", sig.substr(0, 63), sig, false},
      {"longer", sig + "0", sig, false},
      {"last byte differs", last_differs, sig, false},
      {"first byte differs", first_differs, sig, false},
      {"upper vs lower case", upper, sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signatures_equal(c.a, c.b), c.equal);
    // Both argument orders must give the same answer.
    EXPECT_EQ(signatures_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zentov
