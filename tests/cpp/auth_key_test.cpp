// Tests for reading credentials out of auth_key.py text and files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/auth_key.hpp"

namespace zentov {
namespace {

TEST(ExtractAssignment, FindsTheFirstMatchingLine) {
  struct Case {
    const char* label;
    std::string text;
    std::string name;
    std::optional<std::string> expected;
  };
  // A line matches when, after trimming Unicode White_Space, it starts with the name (even a
  // longer name such as COMMUNITY_KEY_OLD) and contains '='. The first such line wins. The value
  // is everything after the first '=', trimmed; then one matching pair of surrounding quotes is
  // stripped, and nothing is unescaped. Lines end at LF, and a CR just before LF is dropped. A
  // lone CR stays in the text, and a BOM is not trimmed, so it hides the first line.
  const Case cases[] = {
      {"double quotes", "COMMUNITY_KEY = \"abc\"\n", "COMMUNITY_KEY", "abc"},
      {"single quotes", "SPONSOR_KEY='xyz'", "SPONSOR_KEY", "xyz"},
      {"bare value", "COMMUNITY_KEY=abc", "COMMUNITY_KEY", "abc"},
      {"comment kept", "COMMUNITY_KEY = \"abc\"  # comment\n", "COMMUNITY_KEY", "\"abc\"  # comment"},
      {"empty value", "COMMUNITY_KEY =\n", "COMMUNITY_KEY", ""},
      {"empty quotes", "COMMUNITY_KEY = ''\n", "COMMUNITY_KEY", ""},
      {"first '=' splits", "COMMUNITY_KEY = a=b\n", "COMMUNITY_KEY", "a=b"},
      {"other name", "SPONSOR_KEY = \"s\"\nCOMMUNITY_KEY = \"c\"\n", "COMMUNITY_KEY", "c"},
      {"first match decides", "COMMUNITY_KEY = \"one\"\nCOMMUNITY_KEY = \"two\"\n", "COMMUNITY_KEY", "one"},
      {"prefix match", "COMMUNITY_KEY_OLD = \"old\"\nCOMMUNITY_KEY = \"new\"\n", "COMMUNITY_KEY", "old"},
      {"case-sensitive", "community_key = \"x\"\n", "COMMUNITY_KEY", std::nullopt},
      {"no '=' skipped", "COMMUNITY_KEY\nCOMMUNITY_KEY = \"x\"\n", "COMMUNITY_KEY", "x"},
      {"commented out", "# COMMUNITY_KEY = \"x\"\n", "COMMUNITY_KEY", std::nullopt},
      {"indented", "  \tCOMMUNITY_KEY = \"x\"\n", "COMMUNITY_KEY", "x"},
      {"CRLF", "A = 1\r\nCOMMUNITY_KEY = abc\r\nB = 2\r\n", "COMMUNITY_KEY", "abc"},
      {"CR before LF only", "COMMUNITY_KEY = 'abc'\r\n", "COMMUNITY_KEY", "abc"},
      {"lone CR inside line", "COMMUNITY_KEY = a\rb\n", "COMMUNITY_KEY", "a\rb"},
      {"lone CR is no line break", "X = 1\rCOMMUNITY_KEY = x\n", "COMMUNITY_KEY", std::nullopt},
      {"no final newline", "A = 1\nCOMMUNITY_KEY = last", "COMMUNITY_KEY", "last"},
      {"BOM blocks first line", "\xEF\xBB\xBF" "COMMUNITY_KEY = \"x\"\n", "COMMUNITY_KEY", std::nullopt},
      {"BOM only affects first line", "\xEF\xBB\xBF" "A = 1\nCOMMUNITY_KEY = x\n", "COMMUNITY_KEY", "x"},
      {"unicode spaces trimmed", "\u3000COMMUNITY_KEY =\u00A0\"x\"\u3000\n", "COMMUNITY_KEY", "x"},
      {"all White_Space trimmed",
       "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\v\fCOMMUNITY_KEY=\u00A0x\u0085\u2000\u200A\u2028\u2029\u202F\u205F\u1680\v\f",
       "COMMUNITY_KEY", "x"},
      {"non-space unicode kept", "COMMUNITY_KEY = \u200Bx\u200B\n", "COMMUNITY_KEY", "\u200Bx\u200B"},
      {"spaces inside quotes kept", "COMMUNITY_KEY = \" x \"\n", "COMMUNITY_KEY", " x "},
      {"lone double quote", "COMMUNITY_KEY = \"\n", "COMMUNITY_KEY", "\""},
      {"mismatched quotes", "COMMUNITY_KEY = 'abc\"\n", "COMMUNITY_KEY", "'abc\""},
      {"one pair stripped", "COMMUNITY_KEY = \"'abc'\"\n", "COMMUNITY_KEY", "'abc'"},
      {"no unescaping", "COMMUNITY_KEY = \"a\\nb\"\n", "COMMUNITY_KEY", "a\\nb"},
      {"empty text", "", "COMMUNITY_KEY", std::nullopt},
      {"no match", "A = 1\nB = 2\n", "COMMUNITY_KEY", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing optionals keeps a found empty value ("") apart from no match (nullopt).
    EXPECT_EQ(extract_assignment(c.text, c.name), c.expected);
  }
}

TEST(AuthKeyUnreadableMessage, NamesPathAndError) {
  // The message quotes the path and the OS error text verbatim, then asks for both keys to be
  // passed by hand.
  EXPECT_EQ(auth_key_unreadable_message("/x/auth_key.py", "No such file or directory (os error 2)"),
            "Cannot read auth_key.py at /x/auth_key.py: No such file or directory (os error 2). "
            "Please pass community_key and sponsor_key manually.");
}

// Gives each test its own fresh directory under the system temp directory and deletes it
// afterwards.
class ReadTextFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentov_auth_key_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the created path
    // once the call succeeds. A failure stops the test and prints the errno text.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw. dir_ stays empty when SetUp failed before assigning
    // it.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir_ / name;
    // Binary mode writes CR and BOM bytes as given. The temporary stream is closed at the end of
    // the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ReadTextFile, ReadsWholeUtf8Files) {
  // The contents cover an empty file, CRLF lines, a BOM before a two-byte character, and 200000
  // ASCII bytes ending in a three-byte character.
  const std::string contents[] = {
      "",
      "COMMUNITY_KEY = \"k\"\r\nSPONSOR_KEY = 's'\n",
      "\xEF\xBB\xBF" "caf\xC3\xA9",
      std::string(200000, 'a') + "\xE2\x82\xAC",  // spans several read() calls
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    const FileText text = read_text_file(write("auth_key.py", content));
    EXPECT_TRUE(text.ok) << text.error;
    // The content comes back byte for byte: reading strips no BOM and no CR.
    EXPECT_EQ(text.content, content);
    EXPECT_EQ(text.error, "");
  }
}

TEST_F(ReadTextFile, DescribesFailures) {
  struct Case {
    const char* label;
    std::string path;
    std::string error;
  };
  // OS failures read as the error text followed by "(os error N)", where N is the errno number.
  // Invalid UTF-8 anywhere, including a sequence cut off at the end of the file, gives one fixed
  // message.
  const Case cases[] = {
      {"missing", (dir_ / "absent.py").string(), "No such file or directory (os error 2)"},
      {"directory", dir_.string(), "Is a directory (os error 21)"},
      {"invalid UTF-8", write("bad.py", "COMMUNITY_KEY = \"\xFF\"\n"), "stream did not contain valid UTF-8"},
      {"truncated UTF-8 at end", write("cut.py", "x = \xE2\x82"), "stream did not contain valid UTF-8"},
      // Cut at the NUL, this path names a readable file: it must not be opened.
      {"NUL in the path", write("auth_key.py", "COMMUNITY_KEY = x\n") + std::string("\0/auth_key.py", 13),
       "path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FileText text = read_text_file(c.path);
    // Every failure clears ok and leaves a description in error.
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.error, c.error);
  }
}

}  // namespace
}  // namespace zentov
