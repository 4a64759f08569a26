// Records written by the tables that read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>  // the held generic values

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace record_writer_test {

using vesk_json::Absent;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::Value;
using vesk_json::Writer;

// Serves twice: as the element of Full::inner and as the third alternative of the tagged enum
// further down. Both members are Required in its table, unlike most of Full's.
struct Inner {
  std::string id;
  std::uint8_t n = 0;
};
const Field kInnerFields[] = {
    {"id", {}, Presence::Required, vesk_json::member<&Inner::id>},
    {"n", {}, Presence::Required, vesk_json::member<&Inner::n>},
};
// The text given here opens error messages: the refusal test below expects "struct Odd: member
// ..." from a spec named "struct Odd".
constexpr RecordSpec kInner{"struct Inner", kInnerFields};
// This and json_write go through the same kInner, so a member added to the table is picked up in
// both directions.
bool json_read(Reader& r, Inner& out) { return vesk_json::read_record(r, out, kInner); }
std::expected<void, vesk_json::WriteError> json_write(Writer& w, const Inner& v) {
  return vesk_json::write_record(w, v, kInner);
}

// Every kind of member the writer knows, with both ways of leaving out an
// absent optional one.
struct Full {
  std::string name;
  bool flag = false;
  std::uint64_t big = 0;
  std::int64_t delta = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;       // left out when absent
  std::optional<std::uint32_t> limit;    // null when absent
  std::vector<Inner> inner;
  std::optional<Value> extra;
  brelk::SecretBytes secret;
};
// Row order is output order, which the first test pins as text. Only limit asks for Absent::Null,
// so an empty note vanishes while an empty limit appears as null.
const Field kFullFields[] = {
    {"name", {}, Presence::Required, vesk_json::member<&Full::name>},
    {"flag", {}, Presence::Default, vesk_json::member<&Full::flag>},
    {"big", {}, Presence::Default, vesk_json::member<&Full::big>},
    {"delta", {}, Presence::Default, vesk_json::member<&Full::delta>},
    {"tags", {}, Presence::Default, vesk_json::member<&Full::tags>},
    {"note", {}, Presence::Default, vesk_json::member<&Full::note>},
    {"limit", {}, Presence::Default, vesk_json::member<&Full::limit>, Absent::Null},
    {"inner", {}, Presence::Default, vesk_json::member<&Full::inner>},
    {"extra", {}, Presence::Default, vesk_json::member<&Full::extra>},
    {"secret", {}, Presence::Default, vesk_json::member<&Full::secret>},
};
constexpr RecordSpec kFull{"struct Full", kFullFields};

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. The conditional
// keeps error() from being called on a success.
std::string written(const Full& f) {
  Writer w;
  auto ok = vesk_json::write_record(w, f, kFull);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
  return std::move(w).take();
}

// The lambda fills out by reference, so out must outlive parse_text. On a failed parse the test is
// marked failed, but whatever was filled so far is still returned.
Full read_full(std::string_view text) {
  Full out;
  auto done = vesk_json::parse_text(text, [&out](Reader& r) { return vesk_json::read_record(r, out, kFull); });
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
  return out;
}

// Checks a record with only its name set, then one with every member set, then the round trip of
// the second.
TEST(RecordWriter, MembersInTableOrderAbsentOptionalsOmittedOrNull) {
  Full bare;
  bare.name = "a";
  EXPECT_EQ(written(bare),
            R"({"name":"a","flag":false,"big":0,"delta":0,"tags":[],"limit":null,"inner":[],"secret":""})");

  Full full;
  full.name = "q\"\n";
  full.flag = true;
  // The largest 64-bit unsigned value, 2^64 - 1. A detour through double would round it and change
  // the digits.
  full.big = 18446744073709551615u;
  // Spelled as a subtraction because 9223372036854775808 alone does not fit a signed 64-bit
  // literal.
  full.delta = -9223372036854775807 - 1;
  full.tags = {"x", "y"};
  // Present but empty, so it must be written as "" and not dropped like an absent note.
  full.note = "";
  full.limit = 7;
  // 255 is the top of uint8_t and must come out as a number, not as a character.
  full.inner = {{"i", 255}};
  full.extra = Value::object();
  (*full.extra)["k"] = Value(nullptr);
  full.secret = brelk::SecretBytes::from_string("s3");
  const std::string text = written(full);
  EXPECT_EQ(text,
            R"({"name":"q\"\n","flag":true,"big":18446744073709551615,"delta":-9223372036854775808,)"
            R"("tags":["x","y"],"note":"","limit":7,"inner":[{"id":"i","n":255}],"extra":{"k":null},"secret":"s3"})");

  // What the table writes, the same table reads back to the same record.
  const Full again = read_full(text);
  // Full has no equality operator, so the two records are compared through their written text.
  EXPECT_EQ(written(again), text);
  EXPECT_EQ(again.note, std::optional<std::string>(""));
  EXPECT_EQ(again.secret.view(), "s3");
}

// Consumes the value and stores nothing. It exists so that a custom member can have a reader
// without a writer.
bool read_anything(Reader& r, Full&) { return r.skip(); }

// Both failures must come back as an error result: one caused by the table, the other by the value
// held.
TEST(RecordWriter, RefusesWhatItCannotWrite) {
  // A member read by its own rules and given no writer.
  const Field fields[] = {
      {"name", {}, Presence::Required, vesk_json::member<&Full::name>},
      {"odd", {}, Presence::Default, vesk_json::custom<&read_anything>},
  };
  const RecordSpec spec{"struct Odd", fields};
  Writer w;
  auto no_writer = vesk_json::write_record(w, Full{}, spec);
  ASSERT_FALSE(no_writer);
  EXPECT_EQ(no_writer.error().message, "struct Odd: member `odd` has no JSON writer");

  // A held value without a JSON form fails with the writer's own message.
  Full nan;
  // NaN has no representation in JSON.
  nan.extra = Value(std::nan(""));
  Writer w2;
  auto bad = vesk_json::write_record(w2, nan, kFull);
  ASSERT_FALSE(bad);
  Writer w3;
  // The expected text is taken from a fresh Writer given the same value, so the wording can change
  // without breaking this test.
  EXPECT_EQ(bad.error().message, w3.value(Value(std::nan(""))).error().message);
}

// A custom member writes its own name and value, or leaves itself out.
struct Pair {
  int hidden = 0;
};
bool read_hidden(Reader& r, Pair& p) {
  std::uint64_t v = 0;
  // The bound of 100 is what lets the value fit the int it is cast to below.
  if (!r.read_unsigned(v, 100, "0..100")) return false;
  p.hidden = static_cast<int>(v);
  return true;
}
// Returning before key() matters: a key written first would be left without a value. Returning {}
// there reports success with nothing written.
std::expected<void, vesk_json::WriteError> write_hidden(Writer& w, std::string_view name, Absent, const Pair& p) {
  if (p.hidden == 0) return {};
  w.key(name);
  w.unsigned_int(static_cast<std::uint64_t>(p.hidden));
  return {};
}
const Field kPairFields[] = {{"hidden", {}, Presence::Default, vesk_json::custom<&read_hidden, &write_hidden>}};
constexpr RecordSpec kPair{"struct Pair", kPairFields};

struct Ping {};
// No fields, so the tag is the whole object: {"kind":"Ping"}.
constexpr RecordSpec kPing{"unit variant Msg::Ping", {}};
// These names, kMsgSpecs and the alternatives of Msg run in parallel: index 0 is Pair, 1 is Ping,
// 2 is Inner. Reordering one means reordering all three.
constexpr std::string_view kMsgNames[] = {"Pair", "Ping", "Inner"};
constexpr vesk_json::TaggedSpec kMsg{"internally tagged enum Msg", "kind", kMsgNames};
constexpr const RecordSpec* kMsgSpecs[] = {&kPair, &kPing, &kInner};

TEST(RecordWriter, TaggedEnumsTagFirstThenTheAlternativesMembers) {
  using Msg = std::variant<Pair, Ping, Inner>;
  // Pair{0} covers a custom member that leaves itself out right after the tag.
  const struct {
    Msg value;
    std::string text;
  } cases[] = {
      {Pair{3}, R"({"kind":"Pair","hidden":3})"},
      {Pair{0}, R"({"kind":"Pair"})"},
      {Ping{}, R"({"kind":"Ping"})"},
      {Inner{"z", 1}, R"({"kind":"Inner","id":"z","n":1})"},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_TRUE(vesk_json::write_tagged_variant(w, kMsg, kMsgSpecs, c.value));
    EXPECT_EQ(w.text(), c.text);
    auto back = vesk_json::read_tagged_text<Msg>(c.text, kMsg, kMsgSpecs);
    ASSERT_TRUE(back) << back.error().message();
    // Compares only which alternative was read back, not its members.
    EXPECT_EQ(back->index(), c.value.index());
  }
}

}  // namespace record_writer_test
