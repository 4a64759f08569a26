/*
 * Checks the indented writer against exact text: nested and empty containers, scalars at top
 * level, and refusal of values without a JSON form.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using vesk_json::Value;
using vesk_json::write_pretty;

// The members come out in input order, not sorted. Empty containers stay on one line at whatever
// depth they stand, and the text ends at the last brace.
TEST(PrettyWriter, NestedContainersEscapesAndNoFinalLineFeed) {
  auto v = vesk_json::parse_generic(
      R"({"b":[1,{"x":null,"y":[]},{}],"a":"q\"\\\n\u0001é","n":-5,"u":18446744073709551615,"t":true})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_pretty(*v).value(),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n"
            "  \"n\": -5,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"t\": true\n"
            "}");
}

TEST(PrettyWriter, ScalarsAndEmptyContainersAtTopLevel) {
  EXPECT_EQ(write_pretty(Value::object()).value(), "{}");
  EXPECT_EQ(write_pretty(Value::array()).value(), "[]");
  EXPECT_EQ(write_pretty(Value("s")).value(), "\"s\"");
  EXPECT_EQ(write_pretty(Value(1.5)).value(), "1.5");
}

TEST(PrettyWriter, RefusesWhatHasNoJsonForm) {
  Value bad = Value::object();
  // The bad string sits two levels down, so the error has to travel back through the array and the
  // object.
  bad["k"] = Value::array({std::string("\xFF")});
  EXPECT_FALSE(write_pretty(bad).has_value());
  // A top-level scalar skips the indenting code and is refused by the compact writer.
  EXPECT_FALSE(write_pretty(Value(std::nan(""))).has_value());
}

}  // namespace
