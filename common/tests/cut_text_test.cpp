#include "common/cut_text.hpp"

#include <gtest/gtest.h>

#include "common/quote.hpp"

namespace {

std::size_t json_like(unsigned char c) { return c == '"' ? 2 : c < 0x20 ? 6 : 1; }

TEST(CutToFit, WholeWhenItFitsElseAHeadOnACharacterBoundaryAndTheMark) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"one over", "abcdefghijklmnop", 15, "abc [truncated]"},
      {"room for the mark only", "abcdefghijklmnop", 12, " [truncated]"},
      {"less than the mark", "abcdefghijklmnop", 5, " [truncated]"},
      // 14 bytes of room after the mark's 12 would end inside the second
      // "é": the head stops before it.
      {"never inside a character", "a" + e_acute + e_acute + "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 16,
       "a" + e_acute + " [truncated]"},
      {"a four-byte character", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80xxxxxxxxxxxxxxx", 19, "\xF0\x9F\x98\x80 [truncated]"},
      // Bytes that are no UTF-8 are characters of their own.
      {"continuation bytes only", std::string(40, '\x80'), 20, std::string(8, '\x80') + " [truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = brelk::cut_to_fit(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    if (c.limit >= brelk::kCutMark.size()) {
      EXPECT_LE(got.size(), c.limit);
    }
  }
}

TEST(CutToFit, CountsBytesAsTheyWillBeWritten) {
  // 10 quotes take 20 bytes written: whole at 20, cut at 19 to what, with
  // the mark (12), takes at most 19.
  const std::string quotes(10, '"');
  EXPECT_EQ(brelk::cut_to_fit(quotes, 20, json_like), quotes);
  EXPECT_EQ(brelk::cut_to_fit(quotes, 19, json_like), std::string(3, '"') + " [truncated]");
  EXPECT_EQ(brelk::cut_to_fit(std::string(4, '\x01') + "abc", 24, json_like), std::string(2, '\x01') + " [truncated]");
}

TEST(QuotedHead, QuotesTheWholeUpToTheBoundAndAMarkedHeadPastIt) {
  EXPECT_EQ(brelk::quoted_head("a\"b", 3), "\"a\\\"b\"");
  EXPECT_EQ(brelk::quoted_head("a\"bc", 3), "\"a\\\"b\" [truncated]");
  EXPECT_EQ(brelk::quoted_head("ab\xC3\xA9", 3), "\"ab\" [truncated]");
  const std::string long_name(brelk::kQuotedHeadBytes + 1, 'x');
  EXPECT_EQ(brelk::quoted_head(long_name), "\"" + std::string(brelk::kQuotedHeadBytes, 'x') + "\" [truncated]");
  EXPECT_EQ(brelk::quoted_head(long_name.substr(1)), brelk::quoted(long_name.substr(1)));
}

}  // namespace
