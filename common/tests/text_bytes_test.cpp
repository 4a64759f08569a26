// Hex and integer texts, UUIDs, RFC 3339 times and SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/hex_text.hpp"
#include "common/parse_int.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "openssl_digest.hpp"

namespace {

using brelk::HexTextError;

// Each row goes through one of two calls: a length of 0 selects the decoder that returns its own
// buffer, any other length the one that fills a buffer of that size. Several rows break more than
// one rule on purpose, so the message shows which check ran first. The 31-digit text has both an
// odd count and a wrong length and is reported as odd; the hyphenated one has 36 characters, an
// even count, so its length is reported before its hyphens.
TEST(HexText, RefusalTextsAndTheirOrder) {
  struct Case {
    std::string text;
    std::size_t bytes;  // 0: any length
    std::string error;  // empty: accepted
  };
  const std::string uuid32 = "6ba7b8109dad11d180b400c04fd430c8";
  const std::vector<Case> cases = {
      {uuid32, 16, ""},
      {"6BA7B8109DAD11D180B400C04FD430C8", 16, ""},
      // Odd comes first, then the length, then the characters.
      {uuid32.substr(0, 31), 16, "Odd number of digits"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", 16, "Invalid string length"},
      {"zz", 16, "Invalid string length"},
      {"6ba7g8109dad11d180b400c04fd430c8", 16, "Invalid character 'g' at position 4"},
      {"6ba7b8109dad11d180b400c04fd430c ", 16, "Invalid character ' ' at position 31"},
      {"0'", 0, "Invalid character '\\'' at position 1"},
      // A byte past ASCII is shown as its Latin-1 character.
      {"0\xe9", 0, "Invalid character '\xc3\xa9' at position 1"},
      {"0\x01", 0, "Invalid character '\\u{1}' at position 1"},
      {"abc", 0, "Odd number of digits"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes == 0) {
      auto r = brelk::hex_text_decode(c.text);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
      continue;
    }
    // Filled with a non-zero byte so that the zeros expected after a refusal must have been
    // written by the decoder.
    std::vector<std::uint8_t> out(c.bytes, 0xAA);
    auto r = brelk::hex_text_decode_into(c.text, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Both accepted rows are compared with the lower-case text, so the upper-case one shows that
      // case is ignored on input and lower case is produced on output.
      EXPECT_EQ(brelk::codec::hex_encode(out), uuid32);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(out, std::vector<std::uint8_t>(c.bytes, 0));  // nothing half-decoded is left
    }
  }
  auto secret = brelk::hex_text_decode("00ff10");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, brelk::SecretBytes({0x00, 0xff, 0x10}));
}

// Turns a value or a refusal into text, so that one table column can hold either.
template <class T>
std::string parsed(std::string_view text) {
  auto r = brelk::parse_int<T>(text);
  return r ? std::to_string(*r) : std::string(r.error().message());
}

TEST(ParseInt, ValuesAndRefusalsOfEachWidth) {
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  const std::string small = "number too small to fit in target type";
  struct Case {
    std::string text, u32, u64, i32, i64;
  };
  // The rows sit on both sides of each type's limits. 4294967295 is the largest 32-bit unsigned
  // value, so it fits there but is too large for the signed type; one more fits only the 64-bit
  // types. A minus sign is an invalid digit for the unsigned types, whatever follows it, so those
  // columns never say "too small". In the row of twenty nines and an x, the overflow is met before
  // the x, while in the last row the x comes first.
  const std::vector<Case> cases = {
      {"", empty, empty, empty, empty},
      {"0", "0", "0", "0", "0"},
      {"+7", "7", "7", "7", "7"},
      {"007", "7", "7", "7", "7"},
      {"-7", digit, digit, "-7", "-7"},
      {"+", digit, digit, digit, digit},
      {"-", digit, digit, digit, digit},
      {"+-1", digit, digit, digit, digit},
      {" 1", digit, digit, digit, digit},
      {"1 ", digit, digit, digit, digit},
      {"1x", digit, digit, digit, digit},
      {"4294967295", "4294967295", "4294967295", large, "4294967295"},
      {"4294967296", large, "4294967296", large, "4294967296"},
      {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
      {"-2147483648", digit, digit, "-2147483648", "-2147483648"},
      {"-2147483649", digit, digit, small, "-2147483649"},
      {"18446744073709551615", large, "18446744073709551615", large, large},
      {"18446744073709551616", large, large, large, large},
      {"-9223372036854775808", digit, digit, small, "-9223372036854775808"},
      {"-9223372036854775809", digit, digit, small, small},
      // Read left to right: the first fault decides.
      {"99999999999999999999x", large, large, large, large},
      {"1x99999999999999999999", digit, digit, digit, digit},
  };
  for (const auto& c : cases) {
    // The quotes make an empty text and a leading or trailing blank visible in a failure.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parsed<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(parsed<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(parsed<std::int32_t>(c.text), c.i32);
    EXPECT_EQ(parsed<std::int64_t>(c.text), c.i64);
  }
}

TEST(Uuid, Version4BitsAndFreshValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const brelk::Uuid u = brelk::uuid_v4();
    // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
    // binary 10.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    // Eight digits, a hyphen, four digits and a hyphen take indexes 0 to 13, so index 14 is the
    // first digit of byte 6, the version again.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(brelk::Uuid::parse(text), u);
    seen.insert(text);
  }
  // A set drops duplicates, so 64 entries mean that no value came twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Rfc3339, LogFormAndShortestFractionForms) {
  using namespace std::chrono;
  using brelk::Fraction;
  using brelk::UtcMark;
  const auto base = system_clock::time_point(seconds(1709622489));  // 2024-03-05T07:08:09
  struct Case {
    system_clock::time_point when;
    Fraction fraction;
    UtcMark mark;
    std::string text;
  };
  // The micros form has six digits and cuts off the rest: 123456789 ns gives .123456. The shortest
  // form uses none, three, six or nine digits, whichever group is the first to hold the value
  // exactly, so 120 ms prints .120 and 5 ns prints .000000005. A quarter second before the epoch
  // is second -1 plus 750 ms, hence 23:59:59.750.
  const std::vector<Case> cases = {
      {base + microseconds(123), Fraction::Micros, UtcMark::Z, "2024-03-05T07:08:09.000123Z"},
      {base + nanoseconds(123456789), Fraction::Micros, UtcMark::Z, "2024-03-05T07:08:09.123456Z"},
      {system_clock::time_point{}, Fraction::Micros, UtcMark::Z, "1970-01-01T00:00:00.000000Z"},
      {base, Fraction::Shortest, UtcMark::Offset, "2024-03-05T07:08:09+00:00"},
      {base + milliseconds(120), Fraction::Shortest, UtcMark::Offset, "2024-03-05T07:08:09.120+00:00"},
      {base + microseconds(1), Fraction::Shortest, UtcMark::Z, "2024-03-05T07:08:09.000001Z"},
      {base + nanoseconds(5), Fraction::Shortest, UtcMark::Z, "2024-03-05T07:08:09.000000005Z"},
      {system_clock::time_point(seconds(951782400)), Fraction::Shortest, UtcMark::Z, "2000-02-29T00:00:00Z"},
      // Before 1970 the fraction still counts forward within its second.
      {system_clock::time_point{} - milliseconds(250), Fraction::Shortest, UtcMark::Z, "1969-12-31T23:59:59.750Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(brelk::rfc3339_utc(c.when, c.fraction, c.mark), c.text);
}

TEST(Rfc3339, CalendarAgreesWithGmtimeAcrossTheRange) {
  using namespace std::chrono;
  // Leap days, century rules and the first and last second of a year, then
  // a spread of times over the clock's range (nanoseconds in 64 bits reach
  // the year 2262).
  std::vector<long long> when = {0, 68169599, 68169600, 951868799, 951868800, 4107542399, 4107542400,
                                 4102444799, 4102444800, 9214646399};
  // A fixed seed gives the same times on each run, so a failure can be repeated. The state must
  // not be zero, since the shifts and xors below would then yield zero for ever.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The remainder is at most 9214646399, the last fixed time above, which still fits when
    // counted in nanoseconds in a signed 64-bit integer.
    when.push_back(static_cast<long long>(x % 9214646400ULL));
  }
  for (long long s : when) {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    // The C library's calendar is the independent reference here.
    ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
    char expected[64];
    // The fraction is literal text because the times are whole seconds; the call below names no
    // form, so this also pins the defaults, micros and Z.
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    EXPECT_EQ(brelk::rfc3339_utc(system_clock::time_point(seconds(s))), expected) << s;
  }
}

TEST(Sha256, BytesAndDescriptorMatchTheOpensslTool) {
  std::string big;
  // The step 31 is odd, so the low byte runs through all 256 values before it repeats, zero bytes
  // included.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 31 + 7);  // several reads' worth
  for (const std::string& text : {std::string(), std::string("abc"), big}) {
    const std::string expected = test_support::sha256_by_openssl(text);
    EXPECT_EQ(brelk::codec::hex_encode(brelk::sha256(text)), expected);

    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = BRELK_BINARY_DIR "/sha256-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write leaves the offset at the end of the file, where a plain read would find nothing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // The result is checked only after the file is closed and unlinked, so a failed digest leaves
    // no file behind.
    auto digest = brelk::sha256_fd(fd);
    ::close(fd);
    ::unlink(path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(brelk::codec::hex_encode(*digest), expected);
  }
  // Opening a directory read-only succeeds, but reading from it fails with EISDIR, which gives a
  // descriptor whose read error must come back as the call's own error.
  const int dir = ::open(BRELK_BINARY_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto refused = brelk::sha256_fd(dir);
  ::close(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EISDIR);
}

}  // namespace
