#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain/path.json", "plain/path.json"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xE2\x82", r},                    // truncated: one replacement
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(brelk::utf8_lossy(in), out);
}

TEST(Utf8Check, NamesTheOffsetOfTheFirstInvalidSequence) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", 2},
      {"caf\xC3\xA9\xC0\xAF", 5},  // overlong
      {"x\xED\xA0\x80", 1},        // a surrogate
      {"abc\xE2\x82", 3},           // cut short at the end
  };
  for (const auto& [in, at] : cases) {
    EXPECT_EQ(brelk::first_invalid_utf8(in), at);
    EXPECT_EQ(brelk::is_valid_utf8(in), !at.has_value());
  }
}

// A cut never splits a sequence, the mark always ends a cut text, and the
// result never passes the bound.
TEST(Utf8Cut, CutsAtASequenceBoundaryAndMarksTheCut) {
  const std::string m = " [cut]";
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"short", 5, "short"},                          // fits exactly
      {"abcdefghij", 9, "abc" + m},                   // one byte over
      {"ab\xC3\xA9" "defghi", 9, "ab" + m},           // é would be split
      {"a\xF0\x9F\x98\x80" "bcdefgh", 10, "a" + m},   // a 4-byte sequence kept out whole
      {"a\xF0\x9F\x98\x80" "bcdefgh", 11, "a\xF0\x9F\x98\x80" + m},
      {"abcdefghij", 4, "abcd"},                      // no room for the mark
      // Not UTF-8 at all: the back-up stops after three bytes rather than
      // dropping the whole text.
      {std::string(40, '\x80'), 20, std::string(11, '\x80') + m},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    const std::string cut = brelk::utf8_cut_to_fit(c.text, c.max, m);
    EXPECT_EQ(cut, c.out);
    EXPECT_LE(cut.size(), c.max);
  }
}

}  // namespace
