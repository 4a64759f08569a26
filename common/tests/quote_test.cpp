#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesDelimitersAndNonPrintableCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\"\\u{85}|\\u{9f}|\\u{a0}\""},  // C1 controls, no-break space
      // Invisible and reordering characters: two quoted values that differ
      // must never look alike.
      {"a\xE2\x80\x8B" "b", "\"a\\u{200b}b\""},          // zero-width space
      {"\xE2\x80\xAEtxt", "\"\\u{202e}txt\""},        // right-to-left override
      {"x\xE2\x80\xA8y", "\"x\\u{2028}y\""},          // line separator
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},              // byte order mark
      {"\xEE\x80\x80", "\"\\u{e000}\""},              // private use
      {"\xFF\xFE", "\"\xFF\xFE\""},                    // not UTF-8: bytes as they are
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
