/*
 * Pins how read_str_u16 takes a string with a two-byte big-endian length from a buffer and where
 * it leaves the caller's position, both on success and on refusal.
 */
#include "ipc/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk_ipc::wire::read_str_u16;

TEST(ReadStrU16, ReadsConsecutiveStringsAndAdvances) {
  // The length counts bytes, not characters: C3 A9 is one character of length 2. The positions run
  // 0, 7, 9, 13, the empty string moving past its prefix only.
  const std::vector<std::uint8_t> buf = {0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 2, 0xc3, 0xa9};
  std::size_t pos = 0;
  EXPECT_EQ(read_str_u16(buf, pos, "a").value(), "hello");
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(read_str_u16(buf, pos, "b").value(), "");
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(read_str_u16(buf, pos, "c").value(), "\xc3\xa9");
  EXPECT_EQ(pos, 13u);
}

TEST(ReadStrU16, Refusals) {
  struct Case {
    std::vector<std::uint8_t> buf;
    // Sizes in the refusals count from the start of the buffer: start 3, prefix 2 and length 10
    // need 15 bytes.
    std::size_t start;
    std::string text;
    std::size_t pos_after;
  };
  const std::vector<Case> cases = {
      // Not even the length prefix fits.
      {{0x00}, 0, "message too short: expected at least 2 bytes", 0},
      {{1, 2, 3}, 5, "message too short: expected at least 7 bytes", 5},
      // The prefix says 10 with 4 bytes left: the advance past it stands.
      {{0, 10, 'a', 'b', 'c', 'd'}, 0, "message too short: expected at least 12 bytes", 2},
      {{9, 9, 9, 0, 10, 'a', 'b', 'c', 'd'}, 3, "message too short: expected at least 15 bytes", 5},
      // Invalid UTF-8: the position stays before the string bytes.
      {{0, 2, 0xc3, 0x28}, 0, "invalid payload: tool_name: invalid UTF-8", 2},
      {{0, 3, 0xed, 0xa0, 0x80}, 0, "invalid payload: tool_name: invalid UTF-8", 2},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t pos = c.start;
    auto r = read_str_u16(c.buf, pos, "tool_name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(pos, c.pos_after);
  }
}

}  // namespace
