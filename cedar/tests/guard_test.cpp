// The two construction-time guards: the bracket-depth scan of the raw text
// and the scan of parsed rules for principal attribute reads.
#include <gtest/gtest.h>

#include "cedar/parser.hpp"
#include "cedar/policy_guard.hpp"
#include "common/log.hpp"

namespace vesk_cedar {
namespace {

using policy_guard::max_nesting_depth;

TEST(Guard, DepthScan) {
  struct C {
    std::string text;
    std::size_t depth;
  };
  const C cases[] = {
      {"", 0},
      {std::string(32, '('), 32},
      {std::string(40, '(') + "x", 40},
      {"\"" + std::string(40, '(') + "\"", 0},
      {"\"a\\\"((((\" (", 1},           // escaped quote keeps the brackets inside the literal
      {")))]]}((", 2},                  // never below zero
      {"([{", 3},                       // the three kinds share one depth
      {"(\"((( ", 1},                   // a literal left open runs to the end
      {"// \"\n((((\"\n(", 1},          // comments are not recognised: the quote opens a literal
      {"\"\\\\\"((", 2},                // an escaped backslash does not escape the quote
  };
  for (const auto& c : cases) EXPECT_EQ(max_nesting_depth(c.text), c.depth) << c.text;
}

TEST(Guard, SourceLimit) {
  brelk::log::Capture cap;
  EXPECT_TRUE(guard_policy_source(std::string(32, '(')));
  EXPECT_TRUE(cap.events().empty());
  auto r = guard_policy_source(std::string(33, '(') + std::string(33, ')'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "policy source too complex to parse safely: nesting depth 33 exceeds limit 32");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, brelk::log::Level::Error);
  EXPECT_EQ(ev[0].target, "vesk.audit.security");
  EXPECT_EQ(ev[0].get("event"), "policy.load.refused_nesting_depth");
  EXPECT_EQ(ev[0].get("depth"), "33");
  EXPECT_EQ(ev[0].get("limit"), "32");
}

TEST(Guard, PrincipalAttrReads) {
  auto set = parse_policy_set(R"(
    permit(principal, action, resource) when { resource.x == 1 && context has y };
    permit(principal, action, resource)
      when { principal has dept && principal.dept == "x" && principal["level"] > 1 && principal.manager.level == 2 };
    forbid(principal, action, resource) when { principal.grade_level >= 5 };
    permit(principal, action, resource);
    permit(principal, action, resource) when { principal.a == 1 && principal.b == 1 && principal.a == 1 };
  )");
  ASSERT_TRUE(set) << set.error().message;
  auto reads = policy_guard::find_unresolvable_principal_attr_reads(*set);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].policy_id, "policy1");
  EXPECT_EQ(reads[0].attrs, (std::vector<std::string>{"dept", "level", "manager"}));
  EXPECT_EQ(reads[0].effect, Effect::Permit);
  EXPECT_EQ(reads[1].policy_id, "policy2");
  EXPECT_EQ(reads[1].attrs, (std::vector<std::string>{"grade_level"}));
  EXPECT_EQ(reads[1].effect, Effect::Forbid);
  // Only repeats standing next to each other are removed.
  EXPECT_EQ(reads[2].attrs, (std::vector<std::string>{"a", "b", "a"}));

  // The forbid's WARN comes before every permit's INFO, whatever the order.
  brelk::log::Capture cap;
  EXPECT_TRUE(guard_policy_set(*set));
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(ev[0].get("event"), "policy.load.forbid_reads_principal_attrs");
  EXPECT_EQ(ev[0].get("policy_id"), "policy2");
  EXPECT_EQ(ev[1].level, brelk::log::Level::Info);
  EXPECT_EQ(ev[1].get("event"), "policy.load.permit_requires_principal_attrs");
  EXPECT_EQ(ev[1].get("attrs"), "dept/level/manager");

  auto plain = parse_policy_set("permit(principal, action, resource); permit(principal, action, resource) when { resource.a };");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(guard_policy_set(*plain));
}

}  // namespace
}  // namespace vesk_cedar
