/*
 * Fixes the JSON contract of privilege classifiers and constraints: which spellings are read, what
 * absent or null members become, and the exact wording of refusals and of written text. The
 * reading tests pass raw JSON to the reader and inspect the value or the error; refusal() cuts the
 * position off the message so that the table holds only the reason. The writer test sends one
 * Constraints through text and through a JSON value and expects the same object back.
 */
#include "core/tbac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

using vesk_core::tbac::Constraints;
using vesk_core::tbac::DataClassification;
using vesk_core::tbac::PrivilegeClassifier;
using vesk_core::tbac::read_privilege_classifier;

// Gives "<read>" for accepted input, so a row that should have been refused fails with a readable
// difference. A message without a position trips the EXPECT and is returned whole, because substr
// with npos keeps the full text.
std::string refusal(std::string_view text) {
  auto r = read_privilege_classifier(text);
  if (r) return "<read>";
  const auto m = r.error().message();
  EXPECT_NE(m.find(" at line "), std::string::npos) << m;
  return m.substr(0, m.find(" at line "));
}

TEST(PrivilegeClassifier, EmptyObjectGivesEveryDefault) {
  auto c = read_privilege_classifier("{}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tool, "");
  EXPECT_TRUE(c->action.empty());
  EXPECT_EQ(c->resource, "*");
  EXPECT_EQ(c->constraints, Constraints{});
  EXPECT_FALSE(c->delegation_depth || c->audience || c->parent_token_hash || c->delegation_chain ||
               c->txn_id || c->org_id || c->parent_scope_hash || c->trust_level);
}

TEST(PrivilegeClassifier, ValueFormsAndAliases) {
  auto a = read_privilege_classifier(R"({"tool":"t","action":"read"})");
  auto b = read_privilege_classifier(R"({"tool":"t","actions":["read"]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->action, std::vector<std::string>{"read"});

  // null gives the default for action and resource, aud stands for audience, and names are
  // case-sensitive: Tool counts as unknown and leaves tool empty. Unknown members are skipped,
  // even when repeated as scope is here.
  auto n = read_privilege_classifier(R"({"action":null,"resource":null,"aud":"x","Tool":1,"scope":{},"scope":2})");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_TRUE(n->action.empty());
  EXPECT_EQ(n->resource, "*");
  EXPECT_EQ(n->audience, "x");
  EXPECT_EQ(n->tool, "");

  // The numbers are the maxima of 32-, 8- and 64-bit unsigned fields. The time is kept as text
  // without being parsed, and an enum variant may also be written as an object with one null
  // member.
  auto full = read_privilege_classifier(
      R"({"delegation_depth":4294967295,"trust_level":255,"delegation_chain":["a","b"],"org_id":null,)"
      R"("constraints":{"max_requests":18446744073709551615,"time_window_start":"not a time",)"
      R"("max_data_classification":{"restricted":null},"require_pop":false}})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->delegation_depth, 4294967295u);
  EXPECT_EQ(full->trust_level, 255);
  EXPECT_EQ(full->constraints.max_requests, 18446744073709551615u);
  EXPECT_EQ(full->constraints.time_window_start, "not a time");
  EXPECT_EQ(full->constraints.max_data_classification, DataClassification::Restricted);
  EXPECT_EQ(full->constraints.require_pop, false);
}

TEST(PrivilegeClassifier, Refusals) {
  struct Row {
    std::string input;
    std::string want;
  };
  // Aliases count as the same field, so action with actions is a duplicate. 256 and -1 lie just
  // outside u8 and u32. The twelve members can also come as an array, which is why [1] fails on
  // tool, its first element, and a thirteenth element is trailing input.
  const std::vector<Row> rows = {
      {R"({"action":"a","actions":["b"]})", "duplicate field `action`"},
      {R"({"aud":"a","audience":"b"})", "duplicate field `audience`"},
      {R"({"action":5})", "action must be string or array"},
      {R"({"action":true})", "action must be string or array"},
      {R"({"action":{}})", "action must be string or array"},
      {R"({"action":["a",5]})", "action array must contain strings"},
      {R"({"resource":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tool":null})", "invalid type: null, expected a string"},
      {R"({"constraints":null})", "invalid type: null, expected struct Constraints"},
      {R"({"trust_level":256})", "invalid value: integer `256`, expected u8"},
      {R"({"delegation_depth":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"constraints":{"max_requests":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"constraints":{"max_data_classification":"Restricted"}})",
       "unknown variant `Restricted`, expected one of `public`, `internal`, `confidential`, `restricted`"},
      {R"({"constraints":{"max_data_classification":3}})", "expected value"},
      {R"("x")", "invalid type: string \"x\", expected struct PrivilegeClassifier"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["t","a","*",{},null,null,null,null,null,null,null,null,"extra"])", "trailing characters"},
      {R"({} x)", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(refusal(row.input), row.want);
  }
}

TEST(PrivilegeClassifier, PositionalForm) {
  // Array elements fill the members in order, and those left out at the end get their defaults.
  auto p = read_privilege_classifier(R"(["search","read"])");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->tool, "search");
  EXPECT_EQ(p->action, std::vector<std::string>{"read"});
  EXPECT_EQ(p->resource, "*");
  auto c = vesk_core::tbac::read_constraints(R"([5,null,"z"])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->max_requests, 5u);
  EXPECT_EQ(c->time_window_end, "z");
  // Constraints has five members, so a sixth element is refused.
  EXPECT_FALSE(vesk_core::tbac::read_constraints(R"([1,null,null,null,true,0])"));
}

TEST(Constraints, WriterAlwaysWritesFiveMembers) {
  EXPECT_EQ(vesk_core::tbac::write_constraints(Constraints{}),
            R"({"max_requests":null,"time_window_start":null,"time_window_end":null,"max_data_classification":null,"require_pop":null})");
  Constraints c;
  // An explicit false must stay distinct from null, which is written for a member that is not set.
  c.require_pop = false;
  EXPECT_EQ(vesk_core::tbac::write_constraints(c),
            R"({"max_requests":null,"time_window_start":null,"time_window_end":null,"max_data_classification":null,"require_pop":false})");
  // This is 2^53 + 1, the first integer a double cannot hold; passing through one would give
  // 9007199254740992.
  c.max_requests = 9007199254740993u;
  c.time_window_start = "2026-01-01T00:00:00Z";
  c.max_data_classification = DataClassification::Internal;
  const auto text = vesk_core::tbac::write_constraints(c);
  EXPECT_EQ(text,
            R"({"max_requests":9007199254740993,"time_window_start":"2026-01-01T00:00:00Z","time_window_end":null,"max_data_classification":"internal","require_pop":false})");
  // Written text, written value and reading back all agree.
  EXPECT_EQ(vesk_core::tbac::constraints_to_value(c).dump(), text);
  // Comparing the returned expected with c also fails when the reading itself failed.
  EXPECT_EQ(vesk_core::tbac::read_constraints(text), c);
  EXPECT_EQ(vesk_core::tbac::read_constraints_value(vesk_core::tbac::constraints_to_value(c)), c);
}

}  // namespace
