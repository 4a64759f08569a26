/*
 * Checks whether a requested scope stays within a ceiling, first for resource paths, then for
 * whole scope templates, then for the constraints on their own. Rows hold both sides as JSON text,
 * which the readers under test turn into typed values before the comparison. The later tests run
 * bad input through the two ways of reading a template, from text and from a parsed value, and
 * compare a ceiling digest with one computed by OpenSSL.
 */
#include "core/delegation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "openssl_digest.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "core/canonical.hpp"
#include "json/reader.hpp"

namespace {

using vesk_core::delegation::ScopeTemplate;
using vesk_core::delegation::read_scope_template;
using vesk_core::delegation::scope_ceiling_subset;
using vesk_core::tbac::Constraints;
using vesk_core::tbac::DataClassification;
using vesk_core::tbac::is_resource_subset;

TEST(ResourceSubset, SegmentWalk) {
  struct Row {
    std::string requested;
    std::string ceiling;
    bool within;
  };
  const std::vector<Row> rows = {
      {"a/b", "a/*", true},        {"a/b/c", "a/*", false},   {"a", "a/*", false},
      {"a/", "a/*", true},         {"a", "a/**", true},       {"a/b/c", "a/**", true},
      {"a/x/y", "a/**/c", true},   {"a", "a/**/c", false},    {"", "*", true},
      {"", "", true},              {"x", "", false},          {"/a", "a", false},
      {"a/*", "a/*", true},        {"a/*", "a/b", false},     {"a/**", "a/*", false},
      {"a/**", "a/**", true},      {"A/b", "a/*", false},
      // Dot segments are never admitted by a wildcard, so a request cannot
      // climb out of the ceiling's subtree.
      {"a/../etc/x", "a/**", false}, {"a/../x", "a/*/*", false}, {"a/./b", "a/*/b", false},
      {"a/b/..", "a/**", false},     {"..", "*", false},          {"..", "**", false},
      {"a/../x", "a/../x", true},    {"a/./b", "a/./*", true},    {"a/.../b", "a/*/b", true},
      {"a/..b", "a/*", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_resource_subset(row.requested, row.ceiling), row.within)
        << row.requested << " within " << row.ceiling;
  }
}

// ASSERT macros need a void function, so a bad row is reported with EXPECT and an empty template
// is returned to let the caller go on. The message is built just on failure, when error() may be
// read.
ScopeTemplate scope(std::string_view json) {
  auto s = read_scope_template(json);
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(ScopeTemplate{});
}

TEST(ScopeCeiling, ToolsActionsAndTrust) {
  struct Row {
    std::string requested;
    std::string ceiling;
    bool within;
  };
  // A ceiling without actions admits no named action, yet a request without actions passes. Order
  // and repeats in the action list do not matter, and a requested "*" is not covered by a list of
  // named actions. A trust level of 3 exceeds a ceiling of 2, while leaving it out on either side
  // passes. An absent resource is the empty path, which "**" covers and "a" does not.
  const std::vector<Row> rows = {
      {R"({})", R"({"resource":"*"})", false},  // an empty ceiling tool admits nothing
      {R"({"tool":"x"})", R"({"tool":"*"})", true},
      {R"({})", R"({"tool":"*"})", true},
      {R"({"tool":"Search"})", R"({"tool":"search"})", false},
      {R"({"tool":"t","action":["read"]})", R"({"tool":"t"})", false},
      {R"({"tool":"t"})", R"({"tool":"t"})", true},
      {R"({"tool":"t","action":["x","y"]})", R"({"tool":"t","action":["*"]})", true},
      {R"({"tool":"t","action":["x"]})", R"({"tool":"t","action":["read","*"]})", true},
      {R"({"tool":"t","action":["write","read","read"]})", R"({"tool":"t","action":["read","write"]})", true},
      {R"({"tool":"t","action":["delete"]})", R"({"tool":"t","action":["read","write"]})", false},
      {R"({"tool":"t","action":["*"]})", R"({"tool":"t","action":["read","write"]})", false},
      {R"({"tool":"t","action":[]})", R"({"tool":"t","action":["read","write"]})", true},
      {R"({"tool":"t","trust_level":3})", R"({"tool":"t","trust_level":2})", false},
      {R"({"tool":"t","trust_level":2})", R"({"tool":"t","trust_level":2})", true},
      {R"({"tool":"t"})", R"({"tool":"t","trust_level":2})", true},
      {R"({"tool":"t","trust_level":200})", R"({"tool":"t"})", true},
      {R"({"tool":"t"})", R"({"tool":"t","resource":"**"})", true},
      {R"({"tool":"t"})", R"({"tool":"t","resource":"a"})", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(scope_ceiling_subset(scope(row.requested), scope(row.ceiling)), row.within)
        << row.requested << " within " << row.ceiling;
  }
}

TEST(ScopeCeiling, ConstraintsTighterOrEqual) {
  struct Row {
    std::string requested;
    std::string ceiling;
    bool within;
  };
  const std::vector<Row> rows = {
      {R"({"max_requests":10})", R"({"max_requests":10})", true},
      {R"({"max_requests":11})", R"({"max_requests":10})", false},
      {R"({})", R"({"max_requests":10})", false},
      {R"({"max_requests":18446744073709551615})", R"({})", true},
      {R"({"time_window_start":"2026-01-02","time_window_end":"2026-01-03"})",
       R"({"time_window_start":"2026-01-01","time_window_end":"2026-01-04"})", true},
      {R"({"time_window_start":"2026-01-01","time_window_end":"2026-01-04"})",
       R"({"time_window_start":"2026-01-01","time_window_end":"2026-01-04"})", true},
      {R"({})", R"({"time_window_start":"a","time_window_end":"b"})", false},
      {R"({"time_window_start":"a"})", R"({"time_window_start":"a","time_window_end":"b"})", false},
      {R"({"time_window_start":"0"})", R"({"time_window_start":"5"})", true},
      // Byte order, not time: a prefix is smaller, high bytes are large.
      {R"({"time_window_start":"2026","time_window_end":"2026-01"})",
       R"({"time_window_start":"2026","time_window_end":"2026-01-"})", true},
      {R"({"time_window_start":"a","time_window_end":"b"})",
       R"({"time_window_start":"\u00e9","time_window_end":"\u00ff"})", false},
      {R"({"time_window_start":"\u00e9","time_window_end":"\u00e9"})",
       R"({"time_window_start":"a","time_window_end":"\u00ff"})", true},
      {R"({"max_data_classification":"public"})", R"({"max_data_classification":"internal"})", true},
      {R"({"max_data_classification":"internal"})", R"({"max_data_classification":"internal"})", true},
      {R"({"max_data_classification":"confidential"})", R"({"max_data_classification":"internal"})", false},
      {R"({})", R"({"max_data_classification":"internal"})", false},
      {R"({"require_pop":false})", R"({"require_pop":true})", false},
      {R"({})", R"({"require_pop":true})", false},
      {R"({})", R"({"require_pop":false})", true},
  };
  for (const auto& row : rows) {
    auto r = vesk_core::tbac::read_constraints(row.requested);
    auto c = vesk_core::tbac::read_constraints(row.ceiling);
    // Both sides must read first, or a mistyped row could pass for a refusal.
    ASSERT_TRUE(r && c) << row.requested << " / " << row.ceiling;
    EXPECT_EQ(vesk_core::tbac::constraints_tighter_or_equal(*r, *c), row.within)
        << row.requested << " within " << row.ceiling;
  }
}

TEST(ScopeTemplate, ReadingRulesOnBothPaths) {
  // Unknown members such as note are skipped, and an absent resource reads as an empty string.
  auto s = read_scope_template(R"({"tool":"t","note":[1,2]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->resource, "");
  struct Row {
    std::string input;
    std::string want;
  };
  // The marker "<read>" means that both readers accept the input. A trust level must fit 8 bits,
  // so 256 is one too many. In array form the members go by position, and the sixth element of the
  // last row is one more than the template takes.
  const std::vector<Row> rows = {
      {R"({"action":"read"})", "invalid type: string \"read\", expected a sequence"},
      {R"({"actions":["read"]})", "<read>"},
      {R"({"resource":null})", "invalid type: null, expected a string"},
      {R"({"action":null})", "invalid type: null, expected a sequence"},
      {R"({"action":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tool":"a","tool":"a"})", "duplicate field `tool`"},
      {R"({"trust_level":256})", "invalid value: integer `256`, expected u8"},
      {R"(true)", "invalid type: boolean `true`, expected struct ScopeTemplate"},
      {R"(["t",["r"],"x",{},1,2])", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    // The same input goes through both readers: straight from text here, and below from a generic
    // value parsed beforehand.
    auto text = read_scope_template(row.input);
    auto parsed = vesk_json::parse_generic(row.input);
    // The generic parse must succeed even for the row with a repeated tool, so that refusal can be
    // tested on the text path alone.
    ASSERT_TRUE(parsed);
    auto value = vesk_core::delegation::read_scope_template_value(*parsed);
    if (row.want == "<read>") {
      EXPECT_TRUE(text && value);
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text, row.want);
    EXPECT_NE(text.error().line, 0u);
    // A parsed value has no trailing text and no repeated member.
    if (row.want == "trailing characters" || row.want.starts_with("duplicate")) continue;
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), row.want);  // no position on the parsed path
  }
  // The array form may stop early: the third element is the resource and the members after it are
  // left out.
  auto positional = read_scope_template(R"(["t",["r"],"a/b"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->resource, "a/b");
}

using test_support::sha256_by_openssl;

TEST(CeilingDigest, CanonicalFormIsHashed) {
  // The first two inputs differ in spacing and member order and must give one digest. The third
  // swaps two array elements, which changes the meaning, so its digest must differ.
  auto a = vesk_json::parse_generic(R"({ "tool" : "t", "n": 9007199254740993, "action":["b","a"] })");
  auto b = vesk_json::parse_generic(R"({"action":["b","a"],"n":9007199254740993,"tool":"t"})");
  auto swapped = vesk_json::parse_generic(R"({"action":["a","b"],"n":9007199254740993,"tool":"t"})");
  ASSERT_TRUE(a && b && swapped);
  const auto da = vesk_core::canonical::ceiling_digest_hex(*a);
  EXPECT_EQ(da, vesk_core::canonical::ceiling_digest_hex(*b));
  EXPECT_NE(da, vesk_core::canonical::ceiling_digest_hex(*swapped));
  // 2^53+1 keeps every digit in the hashed text.
  EXPECT_EQ(da, sha256_by_openssl(R"({"action":["b","a"],"n":9007199254740993,"tool":"t"})"));
  // SHA-256 gives 32 bytes, hence 64 hex digits, and the lower-case spelling is part of what is
  // expected.
  EXPECT_EQ(da.size(), 64u);
  EXPECT_EQ(da.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Members a scope template would skip are covered too.
  auto extra = vesk_json::parse_generic(R"({"action":["b","a"],"n":9007199254740993,"tool":"t","x":null})");
  // Even a null member changes the digest, because the whole JSON value is hashed and not the
  // template read from it.
  EXPECT_NE(da, vesk_core::canonical::ceiling_digest_hex(*extra));
}

}  // namespace
