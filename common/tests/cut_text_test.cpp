#include "common/cut_text.hpp"

#include <string>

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
      {"less than the mark: as much of it as fits", "abcdefghijklmnop", 5, " [tru"},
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
    EXPECT_LE(got.size(), c.limit);
  }
}

TEST(CutToFit, KeepsWhatFitsAndCutsTheRestBeforeACharacterWithTheMark) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},                                                 // at the limit: whole
      {std::string(20, 'a'), 19, std::string(7, 'a') + " [truncated]"},  // past it: cut to the limit
      {std::string(20, 'a'), 12, " [truncated]"},
      {"abcdef", 4, " [tr"},  // below the mark: as much of it as fits
      {"ab" + smile + smile + smile + smile + smile, 18, "ab" + smile + " [truncated]"},  // a sequence's end
      {"ab" + smile + smile + smile + smile + smile, 21, "ab" + smile + " [truncated]"},  // inside one: before it
      {"ab" + smile + smile + smile + smile + smile, 17, "ab [truncated]"},
      {"caf\xC3\xA9" + std::string(20, 'x'), 17, "caf\xC3\xA9 [truncated]"},
      {"caf\xC3\xA9" + std::string(20, 'x'), 16, "caf [truncated]"},
      {std::string(20, '\x80'), 15, std::string(3, '\x80') + " [truncated]"},  // no UTF-8: cut where it falls
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const auto out = brelk::cut_to_fit(c.text, c.max);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(out.size(), c.max);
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
