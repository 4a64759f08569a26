#include <string>

#include <gtest/gtest.h>

#include "common/cut_text.hpp"

namespace {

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

}  // namespace
