// The scope a token carries: what is inserted, where, and when the request's
// bytes pass through untouched.
#include <gtest/gtest.h>

#include "core/canonical.hpp"
#include "tqs_common/finalize.hpp"

namespace {

using namespace vesk_tqs_common::finalize;

// Hex text of 32 bytes of 0xab, the form in which the stamp's digest is expected in the rewritten
// scope.
std::string ab64() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}

TEST(RewriteScope, InsertsInOrderAndKeepsMembersAndExactIntegers) {
  CibaApprovalStamp stamp{"agent-1", "write", 1700000000, {}};
  stamp.approval_digest.fill(0xab);
  // Just one leg is filled in; the expected output has no member for a leg that is absent.
  IdpBinding b;
  b.bound_at = 5;
  b.spiffe = vesk_core::idp_binding::SpiffeLeg{"spiffe://d/w", 9};
  OrgMandateReference ref{1, "m-1", 2, "org", "ff"};
  const auto ceiling = vesk_json::Value::parse(R"({"tool":"t","action":["read"]})");
  // The expected digest comes from the shared helper, so these rows check where it is placed and
  // how it is labelled, not its value.
  const std::string digest = vesk_core::canonical::ceiling_digest_hex(ceiling);
  const struct {
    const char* name;
    std::string scope;
    std::optional<vesk_json::Value> ceiling;
    CeilingEmbed embed;
    std::optional<CibaApprovalStamp> stamp;
    std::optional<IdpBinding> binding;
    std::optional<OrgMandateReference> reference;
    // Compared as text, so member order and spacing count as much as the values. The
    // 9007199254740993 in one row is 2^53 + 1, which a pass through a double would turn into
    // 9007199254740992.
    std::string want;
  } rows[] = {
      {"nothing to add: bytes kept", R"({ "b" : 1, "a":18446744073709551615 })", ceiling, CeilingEmbed::Digest,
       std::nullopt, std::nullopt, std::nullopt, R"({ "b" : 1, "a":18446744073709551615 })"},
      {"not an object", R"(["x"])", std::nullopt, CeilingEmbed::Digest, stamp, b, ref, R"(["x"])"},
      {"not JSON", "{oops", std::nullopt, CeilingEmbed::Digest, stamp, b, ref, "{oops"},
      {"per-rs block with digest", R"({"brelk_per_rs":{},"n":9007199254740993})", ceiling, CeilingEmbed::Digest,
       std::nullopt, std::nullopt, std::nullopt,
       R"({"brelk_per_rs":{"policy_epoch":7,"ceiling":{"enc":"digest","value":")" + digest +
           R"("}},"n":9007199254740993})"},
      {"per-rs block in full", R"({"brelk_per_rs":{"policy_epoch":1,"x":true}})", ceiling, CeilingEmbed::Full,
       std::nullopt, std::nullopt, std::nullopt,
       R"({"brelk_per_rs":{"policy_epoch":7,"x":true,"ceiling":{"enc":"full","value":{"tool":"t","action":["read"]}}}})"},
      {"per-rs not an object", R"({"brelk_per_rs":[]})", ceiling, CeilingEmbed::Full, std::nullopt, std::nullopt,
       std::nullopt, R"({"brelk_per_rs":[]})"},
      {"all three, action replaced in place", R"({"action":"read","tool":"t"})", std::nullopt, CeilingEmbed::Digest,
       stamp, b, ref,
       R"({"action":"write","tool":"t","idp_binding":{"bound_at":5,"spiffe":{"exp":9,"id":"spiffe://d/w"},"v":1},)"
       R"("org_mandate":{"v":1,"mandate_id":"m-1","mandate_version":2,"org_id":"org","mandate_sha256":"ff"},)"
       R"("agent_instance_id":"agent-1","trust_level":3,"human_confirmed_at":1700000000,"approval_digest":")" +
           ab64() + R"("})"},
  };
  // Having a ceiling is not enough to change a scope: the first row passes one, but without a
  // brelk_per_rs member its bytes come back with their odd spacing. An existing block that is an
  // array is likewise left alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The epoch argument is 7 in each row, so the block that arrives with policy_epoch 1 shows
    // replacement in place, while the empty block shows insertion. In the last row the stamp's
    // "write" takes over the position of "read", and the new members follow the existing ones:
    // binding, mandate, then the approval fields. The trust_level of 3 there is in none of the
    // inputs; the rewrite supplies it along with the stamp.
    EXPECT_EQ(rewrite_per_rs_block(row.scope, 7, row.ceiling, row.embed, row.stamp, row.binding, row.reference),
              row.want);
  }
}

}  // namespace
