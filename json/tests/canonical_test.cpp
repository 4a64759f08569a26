/*
 * Checks the canonical JSON text and its SHA-256 digest, first against fixed expectations and then
 * against a second implementation. The fixed tests cover name order, number form, escapes and the
 * values that must be refused, mostly as tables run through canon(). The last test generates
 * documents with RandomJson, canonicalizes them here, sends the same documents to a Node peer and
 * compares the two outputs line by line. The random documents stay within what both sides can
 * represent, so a difference between the outputs counts as a failure.
 */
#include "json/canonical.hpp"

#include <gtest/gtest.h>

#include "node_peer.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vesk_json::canonical::CanonicalError;
using vesk_json::canonical::to_canonical;

std::string canon(const json& v) {
  auto r = to_canonical(v);
  // EXPECT does not end the test, so a refusal is reported here with its message, and the empty
  // string returned below then fails the caller's comparison too.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

TEST(CanonicalJson, Rfc8785PrimitiveDataTypesExample) {
  const auto in = json::parse(R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })");
  // Besides sorting the three names, this drops insignificant digits (4.50 becomes 4.5), turns
  // 2e-3 into plain 0.002 but keeps 1e-27 with an exponent, and leaves the slash unescaped.
  EXPECT_EQ(canon(in),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(CanonicalJson, SortsNamesByUtf16CodeUnitsAtEveryDepth) {
  const char* doc = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  // The last two names tell UTF-16 order from byte order. The emoji starts with unit D83D, which
  // is below FB33, yet its first UTF-8 byte F0 is above EF. A plain byte sort would swap them.
  const std::string expected =
      "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
      "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
      "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
      "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}";
  EXPECT_EQ(canon(json::parse(doc)), expected);
  // Insertion order must not leak through an order-keeping value either,
  // nor at depth.
  auto ordered = to_canonical(ordered_json::parse(doc));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, expected);
  // Puts the same object inside an array and directly under a name, with "z" inserted before "a",
  // so that sorting has to happen at both levels.
  auto nested = to_canonical(ordered_json::parse(std::string(R"({"z":[)") + doc + R"(],"a":)" + doc + "}"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "{\"a\":" + expected + ",\"z\":[" + expected + "]}");
}

TEST(CanonicalJson, NameOrderEdgeCases) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      // A prefix sorts first; the empty name sorts before all.
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      // U+FFFF (one unit FFFF) after U+10000 (lead D800).
      {R"({"\uffff":1,"\ud800\udc00":2})", "{\"\xF0\x90\x80\x80\":2,\"\xEF\xBF\xBF\":1}"},
      // U+E000 after U+10FFFF (lead DBFF).
      {R"({"\ue000":1,"\udbff\udfff":2})", "{\"\xF4\x8F\xBF\xBF\":2,\"\xEE\x80\x80\":1}"},
      // Two supplementary characters with one lead surrogate: trail order.
      {R"({"x\ud83d\ude01":1,"x\ud83d\ude00":2})",
       "{\"x\xF0\x9F\x98\x80\":2,\"x\xF0\x9F\x98\x81\":1}"},
      // Below U+E000, byte order and UTF-16 order agree.
      {R"({"\ud7ff":1,"\u0800":2,"\u07ff":3})",
       "{\"\xDF\xBF\":3,\"\xE0\xA0\x80\":2,\"\xED\x9F\xBF\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(json::parse(c.doc)), c.expected) << c.doc;
}

// Doubles are given as bit patterns so that no decimal parser can blur neighbouring values.
// Several rows sit next to each other where the form changes: 999999999999999900000 is still plain
// while the next double is 1e+21, and 9.999999999999997e-7 has an exponent while the next one is
// 0.000001. Negative zero loses its sign.
TEST(CanonicalJson, NumbersInEcmaScriptForm) {
  struct Case {
    std::uint64_t bits;
    const char* expected;
  };
  // IEEE-754 bit patterns and their ECMAScript text.
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    const double d = std::bit_cast<double>(c.bits);
    EXPECT_EQ(canon(json(d)), c.expected) << std::hex << c.bits;
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold; going through one would give
// 9007199254740992. Integers must therefore be written from their 64-bit value, while 1e2 parses
// as a double and comes out as 100.
TEST(CanonicalJson, IntegersKeepEveryDigit) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "0"},
      // Numbers with a fraction or exponent are doubles, written in the
      // ECMAScript form.
      {"1.0", "1"},
      {"1e2", "100"},
      {"-0.0", "0"},
      {"1E400", nullptr},  // out of double range: the reader refuses it
  };
  for (const auto& c : cases) {
    json v;
    try {
      v = json::parse(c.doc);
    } catch (const json::exception&) {
      // A null expectation marks input that the parser must reject, so a throw is right for those
      // rows only.
      EXPECT_EQ(c.expected, nullptr) << c.doc;
      continue;
    }
    // Catches the opposite case, where the parser accepts a row that should have been rejected,
    // before a null pointer reaches the comparison.
    ASSERT_NE(c.expected, nullptr) << c.doc;
    EXPECT_EQ(canon(v), c.expected) << c.doc;
  }
  EXPECT_EQ(canon(json(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
}

TEST(CanonicalJson, EscapesOnlyWhatTheSchemeEscapes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  // Adds the quote and backslash, which are escaped, then a slash, DEL, U+00A0 and U+2028, which
  // must pass through as they are.
  all += "\"\\/\x7F\xC2\xA0\xE2\x80\xA8";
  const std::string expected =
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e"
      "\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a"
      "\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7F\xC2\xA0\xE2\x80\xA8\"";
  EXPECT_EQ(canon(json(all)), expected);
  // Names are escaped the same way.
  EXPECT_EQ(canon(json{{all, 1}}), "{" + expected + ":1}");
}

TEST(CanonicalJson, RefusesWhatHasNoCanonicalForm) {
  using K = CanonicalError::Kind;
  // pointer is the JSON Pointer expected in the error. In it "~" is written ~0 and "/" is written
  // ~1, so the name x/y~ gives /x~1y~0. A fault in a name is reported at the object that holds it,
  // hence /k and not a path ending in the broken name. The empty pointer stands for the whole
  // document.
  struct Case {
    const char* what;
    json value;
    K kind;
    const char* pointer;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"truncated sequence", json("ab\xC3"), K::InvalidUtf8String, ""},
      {"overlong slash", json{{"a", {1, "\xC0\xAF"}}}, K::InvalidUtf8String, "/a/1"},
      {"encoded surrogate", json{{"x/y~", "\xED\xA0\x80"}}, K::InvalidUtf8String, "/x~1y~0"},
      {"above U+10FFFF", json::array({"\xF4\x90\x80\x80"}), K::InvalidUtf8String, "/0"},
      {"stray continuation", json{{"k", {{"\x80", 1}}}}, K::InvalidUtf8Name, "/k"},
      {"NaN", json{{"n", nan}}, K::NonFiniteNumber, "/n"},
      {"-infinity", json::array({1, -inf}), K::NonFiniteNumber, "/1"},
      {"binary", json{{"b", json::binary({1, 2})}}, K::NotJson, "/b"},
  };
  for (const auto& c : cases) {
    auto r = to_canonical(c.value);
    ASSERT_FALSE(r.has_value()) << c.what << ": wrote " << *r;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().pointer, c.pointer) << c.what;
    // The pointer is searched for with its quotes, so that even the empty pointer has to show up
    // in the message, as "".
    EXPECT_NE(r.error().message().find('"' + std::string(c.pointer) + '"'), std::string::npos)
        << r.error().message();
    // The digest function must refuse the same values instead of hashing partial text.
    EXPECT_FALSE(vesk_json::canonical::canonical_sha256(c.value).has_value()) << c.what;
  }
  EXPECT_EQ(to_canonical(json{{"s", "\xFF"}}).error().message(),
            "canonical JSON refused: the string at JSON pointer \"/s\" is not valid UTF-8; write "
            "strings as UTF-8 text");
}

TEST(CanonicalJson, DigestIsSha256OfTheCanonicalText) {
  // SHA-256 of {"a":2,"b":1}.
  const std::string want = "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772";
  // The members are inserted in the opposite order to the canonical text, so hashing the insertion
  // order would give another digest.
  auto hex = vesk_json::canonical::canonical_sha256_hex(ordered_json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, want);
  auto raw = vesk_json::canonical::canonical_sha256(json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], 0xd3);
  EXPECT_EQ((*raw)[31], 0x72);
}

// --- agreement with an independent implementation (npm "canonicalize") ---

class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

  // Picks 6 and 7 make an array and an object. From depth 4 on the modulus drops to 6, which
  // leaves only scalars and strings, so the recursion ends: a container at depth 3 is the deepest
  // one possible.
  json value(int depth) {
    const int pick = static_cast<int>(rng_() % (depth >= 4 ? 6 : 8));
    switch (pick) {
      case 0: return nullptr;
      case 1: return (rng_() & 1) != 0;
      case 2: {  // signed integers within ±2^53, which a double holds exactly
        const auto limit = std::int64_t{1} << 53;
        return std::uniform_int_distribution<std::int64_t>(-limit, limit)(rng_);
      }
      // The bound matters here too. A JavaScript peer reads numbers as doubles, while to_canonical
      // keeps the digits of larger integers, so beyond 2^53 the two could differ without either
      // being at fault.
      case 3: return std::uniform_int_distribution<std::uint64_t>(0, std::uint64_t{1} << 53)(rng_);
      case 4: return random_double();
      case 5: return text(12);
      case 6: {
        json a = json::array();
        const auto n = rng_() % 5;
        for (std::uint64_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        const auto n = rng_() % 7;
        // Short random names can repeat, in which case the later value replaces the earlier one
        // and the object ends up with fewer than n members. The right side is evaluated first, so
        // the value is drawn before its name.
        for (std::uint64_t i = 0; i < n; ++i) o[text(3)] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  double random_double() {
    switch (rng_() % 4) {
      case 0: {  // any finite bit pattern: subnormals, huge and tiny exponents
        double d;
        // Draws again on NaN and infinity, which have no canonical form and would make canon()
        // fail.
        do d = std::bit_cast<double>(rng_());
        while (!std::isfinite(d));
        return d;
      }
      // Gives decimal fractions: an integer from -1000000 to 999999 divided by a power of ten from
      // 10^0 to 10^11.
      case 1: return static_cast<double>(static_cast<std::int64_t>(rng_() % 2000000) - 1000000) /
                     std::pow(10.0, static_cast<double>(rng_() % 12));
      // Powers of ten from 10^-30 to 10^29 fall on both sides of the two points where the exponent
      // form begins.
      case 2: return std::pow(10.0, static_cast<double>(static_cast<int>(rng_() % 60) - 30)) *
                     ((rng_() & 1) != 0 ? -1.0 : 1.0);
      default: return (rng_() & 1) != 0 ? -0.0 : 1e21;
    }
  }

  // Short strings over characters where escaping and UTF-16 order are
  // easy to get wrong.
  std::string text(std::uint64_t max_len) {
    static const char* const alphabet[] = {
        "a",        "b",           "Z",           "1",           "\"",          "\\",
        "/",        "\x01",        "\x08",        "\t",          "\n",          "\x0c",
        "\r",       "\x1f",        "\x7f",        "\xC2\x80",    "\xC3\xB6",    "\xE2\x80\xA8",
        "\xE2\x82\xAC", "\xEE\x80\x80", "\xEF\xAC\xB3", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
        "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", "\xF4\x8F\xBF\xBF",
    };
    // max_len counts alphabet entries, not bytes. An entry has up to four bytes, so text(12) can
    // return 48. Zero entries are allowed, which also yields the empty name.
    const auto n = rng_() % (max_len + 1);
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s += alphabet[rng_() % std::size(alphabet)];
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(CanonicalJson, AgreesWithIndependentImplementation) {
  // The seed is fixed, so a failing document number can be reproduced with the same standard
  // library.
  RandomJson gen(0x8785);
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    json doc = json::object();
    for (int m = 0; m < 4; ++m) doc[std::to_string(m) + "k"] = gen.value(1);
    doc["v"] = gen.value(0);
    // dump() without an indent keeps a document on one line and escapes line feeds inside strings,
    // so the line feed can separate documents.
    input += doc.dump() + "\n";
    ours.push_back(canon(doc));
  }

  auto peer = test_support::run_node_peer("canonicalize_peer.mjs", input);
  ASSERT_TRUE(peer.has_value()) << "node peer failed";
  const std::string& output = *peer;

  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Stops before ours is read past its end if the peer returns more lines than it was sent.
    ASSERT_LT(i, ours.size());
    ASSERT_EQ(ours[i], line) << "document " << i;
  }
  // The loop alone would pass if the peer stopped early or printed nothing; the count closes that
  // gap.
  EXPECT_EQ(i, ours.size());
}

}  // namespace
