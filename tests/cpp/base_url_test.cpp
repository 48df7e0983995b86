// Tests for the ZENTOV_PAY_BASE_URL override.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/base_url.hpp"

namespace zentov {
namespace {

// Every test in this file reads and writes the same process environment variable.
constexpr const char* var = "ZENTOV_PAY_BASE_URL";

// Puts the variable back the way the test found it.
class BaseUrl : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv(var)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      // The overwrite flag 1 restores the saved value even after a test has replaced it.
      setenv(var, saved_->c_str(), 1);
    } else {
      unsetenv(var);
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(BaseUrl, DefaultsWhenUnset) {
  unsetenv(var);
  EXPECT_EQ(base_url(), "https://pay.zentov.com");
}

TEST_F(BaseUrl, UsesTheValueWhenItIsValidUtf8) {
  struct Case {
    const char* value;
    std::string expected;
  };
  // The value is used verbatim, including empty and space-padded text. Only ill-formed UTF-8, such
  // as a lone 0xFF or a two-byte sequence cut short, falls back to default_origin.
  const Case cases[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://localhost:8000/", "http://localhost:8000/"},
      {"", ""},
      {"  https://x.example ", "  https://x.example "},
      {"https://b\xC3\xBC" "cher.example", "https://b\xC3\xBC" "cher.example"},
      {"\xFF", std::string(default_origin)},
      {"http://x\xC3", std::string(default_origin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(setenv(var, c.value, 1), 0);
    EXPECT_EQ(base_url(), c.expected);
  }
}

TEST_F(BaseUrl, ReadsTheEnvironmentOnEveryCall) {
  // Each change to the variable shows up on the next call, so nothing is cached.
  setenv(var, "http://a", 1);
  EXPECT_EQ(base_url(), "http://a");
  setenv(var, "http://b", 1);
  EXPECT_EQ(base_url(), "http://b");
  unsetenv(var);
  EXPECT_EQ(base_url(), default_origin);
}

}  // namespace
}  // namespace zentov
