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

}  // namespace
