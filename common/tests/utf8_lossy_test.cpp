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

}  // namespace
