/*
 * Checks how JSON text, parsed values and token lists are read into C++ records, and how values
 * are written back. A few small records, an enum and a variant are described by tables, and
 * json_read overloads connect them to the library's read functions. Many tests are tables of input
 * and expected refusal: refusal<T>() reads the text and returns the error message, then
 * expect_refusal() compares the part before the position. The others cover nesting depth, generic
 * values, maps, byte arrays, the Writer and the text forms used in messages.
 */
#include "json/reader.hpp"
#include "json/depth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "json/writer.hpp"

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;

// --- Small test records -------------------------------------------------------

enum class Level { Low, Mid, High };
// The order must match Level, because json_read casts the index of the matched name straight to
// the enum.
constexpr std::string_view kLevelNames[] = {"Low", "Mid", "High"};
constexpr vesk_json::EnumSpec kLevelSpec{kLevelNames};

// out is set only after a name has matched, so a refused value leaves the caller's Level as it
// was.
bool json_read(Reader& r, Level& out) {
  std::size_t i = 0;
  if (!vesk_json::read_unit_variant(r, kLevelSpec, i)) return false;
  out = static_cast<Level>(i);
  return true;
}

// Plain record: one required member, an aliased defaulted list, an optional
// number, a unit enum and a generic value.
struct Plain {
  std::string name;
  std::vector<std::string> action;
  std::optional<std::uint32_t> max;
  std::optional<Level> level;
  vesk_json::Value extra;
  bool operator==(const Plain&) const = default;
};
constexpr std::string_view kActionAliases[] = {"actions"};
// The order of the rows is also the order of the elements in the positional array form, so moving
// a row changes what ["n",["r","w"],5] means. Presence decides what may be absent: Required never,
// Optional only in the object form, Default in both forms.
const Field kPlainFields[] = {
    {"name", {}, Presence::Required, vesk_json::member<&Plain::name>},
    {"action", kActionAliases, Presence::Default, vesk_json::member<&Plain::action>},
    {"max", {}, Presence::Optional, vesk_json::member<&Plain::max>},
    {"level", {}, Presence::Default, vesk_json::member<&Plain::level>},
    {"extra", {}, Presence::Default, vesk_json::member<&Plain::extra>},
};
constexpr RecordSpec kPlain{"struct Plain", kPlainFields};
bool json_read(Reader& r, Plain& p) { return vesk_json::read_record(r, p, kPlain); }

// Closed record that carries a credential.
struct Cred {
  std::string client_id;
  std::string secret;
};
const Field kCredFields[] = {
    {"client_id", {}, Presence::Required, vesk_json::member<&Cred::client_id>},
    {"secret", {}, Presence::Required, vesk_json::member<&Cred::secret>},
};
// closed makes an unknown member an error where Plain skips it. The credential flag keeps found
// strings out of the type errors.
constexpr RecordSpec kCred{"struct Cred", kCredFields, /*closed=*/true, /*accept_array=*/true,
                           /*credential_bearing=*/true};
bool json_read(Reader& r, Cred& c) { return vesk_json::read_record(r, c, kCred); }

// Internally tagged enum with two struct variants.
struct Ping {
  std::uint64_t seq = 0;
};
struct Note {
  std::string text;
  std::optional<Level> level;
};
using Msg = std::variant<Ping, Note>;
const Field kPingFields[] = {{"seq", {}, Presence::Required, vesk_json::member<&Ping::seq>}};
const Field kNoteFields[] = {
    {"text", {}, Presence::Required, vesk_json::member<&Note::text>},
    {"level", {}, Presence::Optional, vesk_json::member<&Note::level>},
};
constexpr RecordSpec kPing{"struct variant Msg::Ping", kPingFields};
constexpr RecordSpec kNote{"struct variant Msg::Note", kNoteFields};
// The position of a name here is the variant index passed to the callback in json_read below, and
// also the index into kKinds in a later test.
constexpr std::string_view kMsgNames[] = {"Ping", "Note"};
constexpr vesk_json::TaggedSpec kMsg{"internally tagged enum Msg", "kind", kMsgNames};
bool json_read(Reader& r, Msg& m) {
  // read_tagged resolves the tag and passes the variant index with a Reader for the remaining
  // members. m is assigned only once the record has been read, so a failure leaves the previous
  // alternative in place.
  return vesk_json::read_tagged(r, kMsg, [&m](std::size_t v, Reader& sub) {
    if (v == 0) {
      Ping p;
      if (!vesk_json::read_record(sub, p, kPing)) return false;
      m = p;
    } else {
      Note n;
      if (!vesk_json::read_record(sub, n, kNote)) return false;
      m = n;
    }
    return true;
  });
}

template <class T>
std::string refusal(std::string_view text) {
  auto r = vesk_json::read_text<T>(text);
  // This marker contains no position, so expect_refusal fails on input that was read when it
  // should have been refused.
  if (r) return "<read>";
  return r.error().message();
}

// Checks the text before " at line" and that a position follows it.
void expect_refusal(const std::string& got, const std::string& want) {
  // Searches from the end because the message may quote input that itself contains " at line ".
  // The ASSERT below leaves only this helper, and the calling test goes on.
  const auto at = got.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, at), want) << got;
  EXPECT_NE(got.find(" column ", at), std::string::npos) << got;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// --- Input rules ------------------------------------------------------------------

TEST(JsonReader, InputRefusalsCarryTextAndPosition) {
  struct Row {
    std::string input;
    std::string want;
  };
  // Member "x" is unknown to Plain and gets skipped, yet its content must still be well formed:
  // tru, 01, 1. and 1e999 are refused there as well. The surrogate rows separate a trail unit with
  // no lead, a lead followed by ordinary text, and a lead followed by an escape that is no trail
  // unit.
  const std::vector<Row> rows = {
      {R"({"name":"a"} x)", "trailing characters"},
      {R"({"name":"a"}{})", "trailing characters"},
      {R"({"name":"a",})", "trailing comma"},
      {R"({"name":"a","action":["x",]})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {"   \n ", "EOF while parsing a value"},
      {R"({"name":)", "EOF while parsing a value"},
      {R"({"name":"a")", "EOF while parsing an object"},
      {R"({"name":"a)", "EOF while parsing a string"},
      {R"({"name" "a"})", "expected `:`"},
      {R"({"name":"a" "x":1})", "expected `,` or `}`"},
      {R"({"name":"a","action":["x" "y"]})", "expected `,` or `]`"},
      {R"({name:"a"})", "key must be a string"},
      {R"({"name":"a","x":tru})", "expected ident"},
      {R"({"name":"a","x":01})", "invalid number"},
      {R"({"name":"a","x":1.})", "invalid number"},
      {R"({"name":"a","x":1e999})", "number out of range"},
      {R"({"name":"a\q"})", "invalid escape"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"name":"\ud800x"})", "unexpected end of hex escape"},
      {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point"},
      {R"({"name":"a","x":+1})", "expected value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    expect_refusal(refusal<Plain>(row.input), row.want);
  }
}

TEST(JsonReader, PositionsAreOneBasedAtTheFault) {
  EXPECT_EQ(refusal<Plain>("{\"name\":\"a\"}\n  x"), "trailing characters at line 2 column 3");
  EXPECT_EQ(refusal<Plain>("{\n\"name\":5}"), "invalid type: integer `5`, expected a string at line 2 column 8");
  // Absence is known only when the object ends, so the position is that of the closing brace.
  EXPECT_EQ(refusal<Plain>("{}"), "missing field `name` at line 1 column 2");
}

TEST(JsonReader, WhitespaceAroundTheValueIsAccepted) {
  auto p = vesk_json::read_text<Plain>(" \t\r\n{\"name\":\"a\"} \n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "a");
}

// The bound is 127 open levels, and the nesting of skipped content counts like any other. With the
// record as level 1, nested(126) just fits and nested(127) is one too many.
TEST(JsonReader, DepthLimitAlsoInsideSkippedMembers) {
  // The record itself is level 1, so the skipped member adds 126 more.
  auto ok = vesk_json::read_text<Plain>("{\"name\":\"a\",\"skip\":" + nested(126) + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  expect_refusal(refusal<Plain>("{\"name\":\"a\",\"skip\":" + nested(127) + "}"), "recursion limit exceeded");
  // Generic values: 127 levels read, 128 refused.
  EXPECT_TRUE(vesk_json::parse_generic(nested(127)));
  auto deep = vesk_json::parse_generic(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  // The refusal points at the bracket that opens level 128, not at the end of the input.
  EXPECT_EQ(deep.error().column, 128u);
}

// A writer's depth check answers as the reader will: a value carried some
// levels down reads exactly when the check says so, at the edge of the bound.
TEST(JsonReader, NestingDepthPredictsTheReadersVerdict) {
  EXPECT_EQ(vesk_json::nesting_depth(vesk_json::Value(5)), 0u);
  EXPECT_EQ(vesk_json::nesting_depth(vesk_json::Value::parse(R"({})")), 1u);
  // The deepest path runs through the outer array, the object, the value of "a" and the empty
  // array in it, which makes 4. Empty containers count as a level and scalars do not.
  EXPECT_EQ(vesk_json::nesting_depth(vesk_json::Value::parse(R"([1,{"a":[[]],"b":2},[]])")), 4u);
  for (std::size_t levels = 124; levels <= 129; ++levels) {
    // Built in memory: the reader itself cannot hold the deepest ones.
    vesk_json::Value v = vesk_json::Value::array();
    // Starts from one empty array and wraps it levels - 1 times, so v has exactly the wanted
    // depth.
    for (std::size_t i = 1; i < levels; ++i) v = vesk_json::Value{{"k", std::move(v)}};
    ASSERT_EQ(vesk_json::nesting_depth(v), levels);
    for (std::size_t enclosing = 0; enclosing <= 2; ++enclosing) {
      SCOPED_TRACE(std::to_string(levels) + " levels inside " + std::to_string(enclosing));
      const std::string text = std::string(enclosing, '[') + v.dump() + std::string(enclosing, ']');
      // Compares the prediction with a real read of the same text. The verdict turns between a sum
      // of 127 and 128: 126 levels inside 1 are readable, 126 inside 2 are not.
      EXPECT_EQ(vesk_json::readable_when_nested(v, enclosing), vesk_json::parse_generic(text).has_value());
    }
  }
  // A scalar adds no level of its own, so here the enclosing depth alone decides.
  EXPECT_FALSE(vesk_json::readable_when_nested(vesk_json::Value(1), vesk_json::kMaxDepth));
}

// A value that is already parsed has no line or column, so message() must end after the text,
// while the wording stays the same as for text input.
TEST(JsonReader, ParsedValuePathFollowsTheSameRulesWithoutPosition) {
  auto v = vesk_json::parse_generic(R"({"name":7})");
  ASSERT_TRUE(v);
  auto r = vesk_json::read_value<Plain>(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `7`, expected a string");
  auto missing = vesk_json::read_value<Plain>(vesk_json::Value::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `name`");
  vesk_json::Value deep = vesk_json::Value::array();
  // One array wrapped 127 times makes 128 levels, one more than may be read. skip() has to apply
  // the limit too, although it stores nothing.
  for (int i = 0; i < 127; ++i) deep = vesk_json::Value::array({deep});
  auto limit = vesk_json::parse_value(deep, [](Reader& r) { return r.skip(); });
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().message(), "recursion limit exceeded");
}

// --- Field tables --------------------------------------------------------------------

TEST(JsonReader, FieldTableRules) {
  struct Row {
    std::string input;
    std::string want;
  };
  // An alias counts as the same field, and the duplicate is reported under the main name whichever
  // spelling came second. In the second row the repeated member also has the wrong type, yet the
  // duplicate is what gets reported, so that check comes before the value is read.
  const std::vector<Row> rows = {
      {R"({"name":"a","action":["x"],"actions":["y"]})", "duplicate field `action`"},
      {R"({"actions":["y"],"name":"a","action":"x"})", "duplicate field `action`"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      // Earlier type errors come before the missing-field check at the brace.
      {R"({"max":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"max":1})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","max":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","max":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","max":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","max":28800.0})", "invalid type: floating point `28800.0`, expected u32"},
      {R"({"name":"a","max":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"name":"a","max":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"name":"a","max":{}})", "invalid type: map, expected u32"},
      {R"({"name":"a","action":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","action":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a\n\"q\""} 1)", "trailing characters"},
      {R"("just text")", "invalid type: string \"just text\", expected struct Plain"},
      {R"(5)", "invalid type: integer `5`, expected struct Plain"},
      {R"(null)", "invalid type: null, expected struct Plain"},
      {R"({"name":"a\tb","max":[1]})", "invalid type: sequence, expected u32"},
      {R"({"name":5,"x":"a\"b"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& row : rows) {
    // The integer rows separate two kinds of error. 4294967296 is 2^32, an integer one past the
    // u32 range, and so an invalid value. 28800.0 and 1e2 are whole numbers but written as
    // floating point, and so an invalid type.
    SCOPED_TRACE(row.input);
    expect_refusal(refusal<Plain>(row.input), row.want);
  }
  // Found strings are shown quoted with their escapes.
  expect_refusal(refusal<Plain>(R"({"name":"a","max":"a\"b\n"})"),
                 "invalid type: string \"a\\\"b\\n\", expected u32");
}

// A value or a member's name from outside is quoted up to 1,024 bytes and
// cut past them, marked: an error text never grows with what it quotes.
TEST(JsonReader, RefusalsQuoteALongValueOrNameOnlyInPart) {
  // A string exactly at the bound is quoted in full. One more byte brings the cut and the marker.
  const std::string at_bound(vesk_json::kMaxQuotedBytes, 'q');
  const std::string quotes(vesk_json::kMaxQuotedBytes + 1, '"');
  // Builds the JSON spelling of quotes, two characters for each one. The same text serves as input
  // and, shortened, as the expected output.
  const std::string escaped_quotes = [&] {
    std::string out;
    for (std::size_t i = 0; i < quotes.size(); ++i) out += "\\\"";
    return out;
  }();
  struct Row {
    std::string input;
    std::string want;
  } rows[] = {
      {"\"" + at_bound + "\"", "invalid type: string \"" + at_bound + "\", expected struct Plain"},
      {"\"" + at_bound + "q\"", "invalid type: string \"" + at_bound + "\" [truncated], expected struct Plain"},
      // 1,025 quotes, each shown as \": 1,024 of them.
      {"\"" + escaped_quotes + "\"",
       "invalid type: string \"" + escaped_quotes.substr(0, 2 * vesk_json::kMaxQuotedBytes) +
           "\" [truncated], expected struct Plain"},
      {R"({"name":"a","max":")" + at_bound + "qq\"}",
       "invalid type: string \"" + at_bound + "\" [truncated], expected u32"},
  };
  for (const auto& row : rows) {
    // Only the start of the expected text goes into the trace, which keeps a failure report
    // readable.
    SCOPED_TRACE(row.want.substr(0, 40));
    expect_refusal(refusal<Plain>(row.input), row.want);
  }
  // Names are cut by the same rule as values, and the marker follows the closing backquote.
  expect_refusal(refusal<Cred>(R"({"client_id":"c",")" + at_bound + "x\":1}"),
                 "unknown field `" + at_bound + "` [truncated], expected `client_id` or `secret`");
  expect_refusal(refusal<Cred>(R"({"client_id":"c",")" + at_bound + "\":1}"),
                 "unknown field `" + at_bound + "`, expected `client_id` or `secret`");
}

TEST(JsonReader, AbsentNullAndSkippedMembers) {
  // Names are matched with their case, so "Name" is just an unknown member and its number is no
  // type error. An unknown member may also repeat, as "other" does, since duplicates are refused
  // only for known fields.
  auto a = vesk_json::read_text<Plain>(R"({"Name":1,"name":"n","other":{"x":[1,{"y":null}]},"other":2})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "n");
  EXPECT_TRUE(a->action.empty());
  EXPECT_FALSE(a->max);
  // For an Optional field null reads as absent, and the alias fills action just as the main name
  // would.
  auto b = vesk_json::read_text<Plain>(R"({"name":"n","max":null,"actions":["r"]})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->max);
  EXPECT_EQ(b->action, std::vector<std::string>{"r"});
}

TEST(JsonReader, PositionalForm) {
  auto p = vesk_json::read_text<Plain>(R"(["n",["r","w"],5,"High",{"k":1}])");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->action.size(), 2u);
  EXPECT_EQ(p->max, 5u);
  EXPECT_EQ(p->level, Level::High);
  EXPECT_EQ(p->extra.dump(), R"({"k":1})");
  // An Optional member must be there in the array form; Default ones need not.
  expect_refusal(refusal<Plain>(R"(["n",[]])"), "invalid length 2, expected struct Plain with 5 elements");
  auto three = vesk_json::read_text<Plain>(R"(["n",[],null])");
  ASSERT_TRUE(three) << three.error().message();
  expect_refusal(refusal<Plain>(R"([])"), "invalid length 0, expected struct Plain with 5 elements");
  // A sixth element is refused as trailing characters and not as a wrong length, unlike an array
  // that is too short.
  expect_refusal(refusal<Plain>(R"(["n",[],1,"Low",{},6])"), "trailing characters");
  expect_refusal(refusal<Plain>(R"(["n",[],1,"Low",{},])"), "trailing comma");
}

// Another format's token list (the supervisor's TOML file) under its
// dialect: a missing member is reported where the record opens, and elements
// past the positional form's last field are skipped.
TEST(JsonReader, TokenListsUnderADialect) {
  using vesk_json::Token;
  using vesk_json::TokenKind;
  auto tok = [](TokenKind k, std::uint32_t line, std::uint32_t col, std::string text = {}) {
    Token t;
    t.kind = k;
    t.text = std::move(text);
    t.line = line;
    t.first_column = t.last_column = col;
    return t;
  };
  const std::vector<Token> missing = {tok(TokenKind::BeginObject, 3, 1), tok(TokenKind::Key, 4, 1, "max"),
                                      tok(TokenKind::Unsigned, 4, 7), tok(TokenKind::EndObject, 9, 1)};
  // Returns a callback that keeps a reference to p, so p has to outlive the call to parse_tokens.
  // The same p is reused by the reads below.
  auto read = [](Plain& p) { return [&p](Reader& r) { return vesk_json::read_record(r, p, kPlain); }; };
  Plain p;
  // The first call asks for the position where the object opens. The second uses the default
  // dialect, which reports the closing brace as for JSON text.
  auto at_open = vesk_json::parse_tokens(missing, {.missing_field_at_open = true}, read(p));
  ASSERT_FALSE(at_open);
  EXPECT_EQ(at_open.error().message(), "missing field `name` at line 3 column 1");
  auto at_close = vesk_json::parse_tokens(missing, {}, read(p));
  EXPECT_EQ(at_close.error().message(), "missing field `name` at line 9 column 1");

  // Five elements fill the five fields of Plain: the string, the empty array, the number, "Low"
  // and null. The empty object after them is the surplus element, which one dialect skips and the
  // default one refuses.
  std::vector<Token> longer = {tok(TokenKind::BeginArray, 1, 1), tok(TokenKind::String, 1, 2, "n"),
                               tok(TokenKind::BeginArray, 1, 5), tok(TokenKind::EndArray, 1, 6),
                               tok(TokenKind::Unsigned, 1, 8),   tok(TokenKind::String, 1, 10, "Low"),
                               tok(TokenKind::Null, 1, 16),      tok(TokenKind::BeginObject, 1, 20),
                               tok(TokenKind::EndObject, 1, 21), tok(TokenKind::EndArray, 1, 22)};
  EXPECT_TRUE(vesk_json::parse_tokens(longer, {.extra_elements_ignored = true}, read(p)));
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(vesk_json::parse_tokens(longer, {}, read(p)).error().text, "trailing characters");
}

TEST(JsonReader, UnitEnums) {
  struct Row {
    std::string input;
    std::string want;
  };
  // A variant may be written as its name or as an object with that name and null. Anything else in
  // its place gives "expected value", which includes an empty object and one with two names. A
  // known name with a payload is refused for the payload.
  const std::vector<Row> rows = {
      {R"({"name":"a","level":"Top"})", "unknown variant `Top`, expected one of `Low`, `Mid`, `High`"},
      {R"({"name":"a","level":"low"})", "unknown variant `low`, expected one of `Low`, `Mid`, `High`"},
      {R"({"name":"a","level":7})", "expected value"},
      {R"({"name":"a","level":true})", "expected value"},
      {R"({"name":"a","level":["Low"]})", "expected value"},
      {R"({"name":"a","level":{"Low":null,"Mid":null}})", "expected value"},
      {R"({"name":"a","level":{"Low":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","level":{"Low":{}}})", "invalid type: map, expected unit"},
      {R"({"name":"a","level":{}})", "expected value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    expect_refusal(refusal<Plain>(row.input), row.want);
  }
  auto obj = vesk_json::read_text<Plain>(R"({"name":"a","level":{"Mid":null}})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->level, Level::Mid);

  // The list of names reads differently by length: one stands alone, two are joined with "or", and
  // three, as in the table above, begin with "one of".
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"A", "B"};
  EXPECT_EQ(vesk_json::unknown_variant_text("x", one), "unknown variant `x`, expected `A`");
  EXPECT_EQ(vesk_json::unknown_variant_text("x", two), "unknown variant `x`, expected `A` or `B`");
}

TEST(JsonReader, GenericValuesKeepOrderAndExactIntegers) {
  // The integers lie where a detour through double would show: 2^53 + 1 and both ends of the
  // 64-bit range. Signed and unsigned storage are both needed to keep them.
  auto v = vesk_json::parse_generic(R"({"z":1,"a":[9007199254740993,-9223372036854775808,18446744073709551615],"m":{"b":1,"a":2},"z":3})");
  ASSERT_TRUE(v) << v.error().message();
  auto text = vesk_json::write_value(*v);
  ASSERT_TRUE(text);
  // A repeated member keeps its first place and its last value.
  EXPECT_EQ(*text, R"({"z":3,"a":[9007199254740993,-9223372036854775808,18446744073709551615],"m":{"b":1,"a":2}})");
  // Beyond 64 bits a number is floating point.
  auto big = vesk_json::parse_generic("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
}

TEST(JsonReader, ClosedRecordsRefuseUnknownMembersAndHideCredentials) {
  expect_refusal(refusal<Cred>(R"({"client_id":"c","secret":"s","scope":"x"})"),
                 "unknown field `scope`, expected `client_id` or `secret`");
  // A token in a wrongly typed slot must not be echoed into a log line.
  expect_refusal(refusal<Cred>(R"(["c",["sk-live-123"]])"), "invalid type: sequence, expected a string");
  const auto got = refusal<Cred>(R"({"client_id":"c","secret":{"x":1}})");
  expect_refusal(got, "invalid type: map, expected a string");
  const auto leak = refusal<Cred>(R"("sk-live-123")");
  // Plain quotes the string it finds in this place. Cred must name only the type, even though the
  // fault lies in the outer shape and no field has been reached.
  expect_refusal(leak, "invalid type: string, expected struct Cred");
  EXPECT_EQ(leak.find("sk-live"), std::string::npos);
}

TEST(JsonReader, MapsRefuseOrReplaceDuplicates) {
  std::map<std::string, std::uint64_t> m;
  // The last argument selects the rule: true refuses a repeated key, false lets the later value
  // win, so "a" ends as 3.
  auto strict = vesk_json::parse_text(R"({"a":1,"b":2,"a":3})", [&m](Reader& r) { return vesk_json::read_map(r, m, true); });
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text, "duplicate key: a");
  auto last = vesk_json::parse_text(R"({"a":1,"b":2,"a":3})", [&m](Reader& r) { return vesk_json::read_map(r, m, false); });
  ASSERT_TRUE(last);
  EXPECT_EQ(m.at("a"), 3u);
}

TEST(JsonReader, ByteArraySink) {
  // The array has a fixed size, so the element count must match it. Too few elements are an
  // invalid length and too many are trailing characters. 256 is an integer outside the range of a
  // byte, while 1.0 already has the wrong type.
  std::array<std::uint8_t, 4> key{};
  auto read = [&key](std::string_view text) {
    return vesk_json::parse_text(text, [&key](Reader& r) { return r.read_byte_array(key, "an array of length 4"); });
  };
  ASSERT_TRUE(read("[1,2,3,255]"));
  EXPECT_EQ(key, (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
  expect_refusal(read("[1,2,3]").error().message(), "invalid length 3, expected an array of length 4");
  expect_refusal(read("[1,2,3,4,5]").error().message(), "trailing characters");
  expect_refusal(read("[1,2,3,256]").error().message(), "invalid value: integer `256`, expected u8");
  expect_refusal(read("[1,2,3,1.0]").error().message(), "invalid type: floating point `1.0`, expected u8");
  expect_refusal(read("{}").error().message(), "invalid type: map, expected an array of length 4");
}

// --- Internally tagged enums -------------------------------------------------------

TEST(JsonReader, TaggedEnumsFindTheTagAnywhere) {
  // The tag comes after a member of the variant, so seq has to be held back until the kind is
  // known. The unknown member is skipped, as in a plain record.
  auto a = vesk_json::read_text<Msg>(R"({"seq":5,"kind":"Ping","other":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(std::get<Ping>(*a).seq, 5u);
  // In array form the tag is the first element and the variant's fields follow in table order. The
  // enum object is accepted with {} as its payload here, while the direct read in UnitEnums
  // refuses that. The two paths differ, so a change to one has to be checked against both tests.
  auto b = vesk_json::read_text<Msg>(R"(["Note","hi",{"High":{}}])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(std::get<Note>(*b).text, "hi");
  EXPECT_EQ(std::get<Note>(*b).level, Level::High);

  struct Row {
    std::string input;
    std::string want;
  };
  // The tag is not counted as an element: ["Ping"] has length 0 and ["Ping",1,2,3] has length 3.
  // Faults in level are also worded differently from the direct read, "expected string or map" in
  // place of "expected value". Errors found in held-back members must still carry a position,
  // since expect_refusal demands one.
  const std::vector<Row> rows = {
      {R"({"seq":5})", "missing field `kind`"},
      {R"({"kind":"Ping","seq":1,"kind":"Ping"})", "duplicate field `kind`"},
      {R"({"kind":5,"seq":1})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"Pong"})", "unknown variant `Pong`, expected `Ping` or `Note`"},
      {R"("Ping")", "invalid type: string \"Ping\", expected internally tagged enum Msg"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Ping"})", "missing field `seq`"},
      {R"({"kind":"Ping","seq":1,"seq":2})", "duplicate field `seq`"},
      {R"(["Ping"])", "invalid length 0, expected struct variant Msg::Ping with 1 element"},
      // Extra elements in buffered input are counted, not "trailing".
      {R"(["Ping",1,2,3])", "invalid length 3, expected 1 element in sequence"},
      {R"({"kind":"Note","text":"t","level":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"kind":"Note","text":"t","level":{"Low":null,"Mid":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"Ping","seq":1} x)", "trailing characters"},
      {R"({"kind":"Ping","seq":1,"x":)", "EOF while parsing a value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    expect_refusal(refusal<Msg>(row.input), row.want);
  }
}

TEST(JsonReader, TaggedVariantTextAndCredentialEnums) {
  // The pointers stand in the order of kMsgNames, so that a variant index selects the matching
  // record table.
  constexpr const RecordSpec* kKinds[] = {&kPing, &kNote};
  auto a = vesk_json::read_tagged_text<Msg>(R"({"text":"hi","kind":"Note"})", kMsg, kKinds);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(std::get<Note>(*a).text, "hi");
  EXPECT_FALSE(std::get<Note>(*a).level);

  // The same enum once as a plain and once as a credential-bearing one: only
  // the latter hides the found strings, the outer shape included.
  constexpr vesk_json::TaggedSpec kSecretMsg{"internally tagged enum Msg", "kind", kMsgNames,
                                             /*credential_bearing=*/true};
  struct Row {
    std::string input;
    std::string plain;
    std::string secret;
  };
  // Row two puts a string where Ping wants a number. kPing has no credential flag of its own, so
  // hiding the string there depends on the flag of the enum reaching the variant's fields. Syntax
  // errors quote nothing and are the same for both.
  const std::vector<Row> rows = {
      {R"("s3cr3t")", "invalid type: string \"s3cr3t\", expected internally tagged enum Msg",
       "invalid type: string, expected internally tagged enum Msg"},
      {R"({"kind":"Ping","seq":"s3cr3t"})", "invalid type: string \"s3cr3t\", expected u64",
       "invalid type: string, expected u64"},
      {R"({"kind":"Ping","seq":1} x)", "trailing characters", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto plain = vesk_json::read_tagged_text<Msg>(row.input, kMsg, kKinds);
    ASSERT_FALSE(plain);
    expect_refusal(plain.error().message(), row.plain);
    auto secret = vesk_json::read_tagged_text<Msg>(row.input, kSecretMsg, kKinds);
    ASSERT_FALSE(secret);
    expect_refusal(secret.error().message(), row.secret);
  }
}

// --- Writer --------------------------------------------------------------------------------

TEST(JsonWriter, EscapesAndOrder) {
  vesk_json::Writer w;
  // The calls must nest like the JSON itself, with key() before each member value and an end call
  // for each begin. Commas and colons come from the Writer. The inner empty object checks that
  // opening a container after null still writes the comma in front of it.
  w.begin_object();
  w.key("kind");
  w.string("A");
  w.key("s");
  w.string(std::string("q\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 14));
  w.key("list");
  w.begin_array();
  w.unsigned_int(18446744073709551615u);
  w.signed_int(-5);
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"kind\":\"A\",\"s\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\","
            "\"list\":[18446744073709551615,-5,false,null,{}]}");
}

TEST(JsonWriter, RefusesValuesWithoutJsonForm) {
  vesk_json::Value v = vesk_json::Value::object();
  v["x"] = std::nan("");
  EXPECT_FALSE(vesk_json::write_value(v));
  // v is reused after a refusal. write_value builds a new Writer on each call, so nothing of the
  // failed text can reach the next result.
  v["x"] = std::string("\xff");
  EXPECT_FALSE(vesk_json::write_value(v));
  v["x"] = 1.5;
  EXPECT_EQ(*vesk_json::write_value(v), R"({"x":1.5})");
}

}  // namespace

namespace {

TEST(JsonText, FoundValueRenderings) {
  // 1e15 and 1e16 lie on the two sides of the 16-digit limit for plain text. At the small end
  // 0.001 stays plain, while 1.5e-7 has kk -6 and takes an exponent. Negative zero keeps its sign
  // here, unlike in the canonical form.
  const std::vector<std::pair<double, std::string>> doubles = {
      {28800.0, "28800.0"}, {1.5, "1.5"},       {-0.0, "-0.0"},   {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},   {0.001, "0.001"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {123.456, "123.456"}, {-2.5e20, "-2.5e20"},
  };
  for (const auto& [d, want] : doubles) EXPECT_EQ(vesk_json::shortest_double(d), want) << want;
  EXPECT_EQ(vesk_json::debug_quote(std::string("a\"\\\t\n\r\0\x01\x7f\xc2\x85\xc3\xa9", 13)),
            "\"a\\\"\\\\\\t\\n\\r\\0\\u{1}\\u{7f}\\u{85}\xc3\xa9\"");
}

}  // namespace
