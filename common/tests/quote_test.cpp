#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesDelimitersAndControlCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\"\\u{85}|\\u{9f}|\xC2\xA0\""},  // C1 controls; NBSP stays
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 '", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 '\""},
  };
  for (const auto& c : cases) EXPECT_EQ(brelk::quoted(c.in), c.out) << c.in;
}

TEST(Quoted, SingleCharacterForm) {
  EXPECT_EQ(brelk::quoted_char("\t"), "'\\t'");
  EXPECT_EQ(brelk::quoted_char("\""), "'\"'");
  EXPECT_EQ(brelk::quoted_char("'"), "'\\''");
  EXPECT_EQ(brelk::quoted_char("\\"), "'\\\\'");
  EXPECT_EQ(brelk::quoted_char(" "), "' '");
  EXPECT_EQ(brelk::quoted_char("\xC3\xA9"), "'\xC3\xA9'");
}

}  // namespace
