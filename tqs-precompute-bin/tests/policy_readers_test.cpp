// The mint-policy readers and the PolicyUpdate the JITs get.
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "tqs_precompute_bin/policy_readers.hpp"

namespace {

using namespace vesk_tqs_precompute_bin::runtime;
using vesk_core::idp_binding::IdpBindingRequirement;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Also the search key for the refused policies further down, where finding nothing is the pass.
// The test that expects exactly one match keeps this wording in step with the real warning.
const char* kOptOutWarning =
    "MintPolicy EXPLICITLY sets require_intent_capture=false — JITs will mint EXPLICITLY-UNBOUND tokens when no intent "
    "is claimed; flights on those tokens run with NO intent check (F-2 audited opt-out).";

TEST(MintPolicy, PolicyUpdateIsByteExact) {
  vesk_ipc::messages::auth_tqs::SetMintPolicy p;
  p.policy_seq = 5;
  p.policy_json = bytes(R"({"require_intent_capture":false,"scope_ceiling":{"actions":["read",7,"write"]},)"
                        R"("require_ciba":true,"ciba_actions":["pay"]})");
  // Must exist before policy_update runs, because the opt-out warning is logged during that call.
  brelk::log::Capture cap;
  const auto encoded = policy_update(42, p)->encode();
  EXPECT_EQ(encoded.type, 122);
  // Numbers are big-endian, so session 42 is 2a in the last of eight bytes. A list is a two-byte
  // count followed by strings, each with a two-byte length: 0002 for two actions, then 0004 and
  // the four letters of "read".
  EXPECT_EQ(brelk::codec::hex_encode(encoded.body.span()),
            "000000000000002a"  // session
            "00"                // require_intent_capture
            "0000000000000005"  // policy_seq
            "0002" "0004" "72656164" "0005" "7772697465"  // ["read","write"], the number skipped
            "01"                                       // require_ciba
            "0001" "0003" "706179");                   // ["pay"]; no binding, no requirement: no tail
  const auto warned = cap.find(kOptOutWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vesk.audit.security");
  EXPECT_EQ(warned[0].get("event"), "tqs.policy.intent_binding_opt_out");
}

TEST(MintPolicy, ReadersFallBackOnWhatTheyCannotUse) {
  brelk::log::Capture cap;
  // None of these sets a usable value: broken text, a non-object, missing keys, a string where a
  // boolean belongs, the default spelled out, and a repeated key. The string "false" does not
  // switch intent capture off.
  for (const char* doc : {"not json", "[]", "{}", R"({"require_intent_capture":"false"})",
                          R"({"require_intent_capture":true})", R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(doc);
    EXPECT_TRUE(parse_require_intent_capture(bytes(doc)));
    const auto ciba = parse_ciba_policy(bytes(doc));
    EXPECT_FALSE(ciba.require_ciba);
    EXPECT_TRUE(ciba.ciba_actions.empty());
    EXPECT_FALSE(extract_idp_binding_bytes(bytes(doc)));
    EXPECT_EQ(extract_idp_binding_requirement(bytes(doc)), IdpBindingRequirement::None);
    EXPECT_TRUE(allowed_actions(bytes(doc)).empty());
  }
  EXPECT_TRUE(cap.events().empty());  // only an explicit false is an opt-out
  // A bare string is not taken as a list of one action. The next two checks show that require_ciba
  // must be a real boolean, and that a bad value there does not discard the ciba_actions beside
  // it.
  EXPECT_TRUE(allowed_actions(bytes(R"({"scope_ceiling":{"actions":"read"}})")).empty());
  EXPECT_TRUE(parse_ciba_policy(bytes(R"({"require_ciba":1,"ciba_actions":["a"]})")).ciba_actions.size() == 1);
  EXPECT_FALSE(parse_ciba_policy(bytes(R"({"require_ciba":1})")).require_ciba);
  EXPECT_FALSE(extract_idp_binding_bytes(bytes(R"({"idp_binding":null})")));
}

// A policy the reader cannot take changes nothing: the readers' defaults
// (no action ceiling, no approval gate, no binding) are never read into a
// whole document. At the reader's depth edge a ceiling one level short of the
// bound still carries its limits.
TEST(MintPolicy, AnUnreadablePolicyIsRefusedWholeNotReadAsDefaults) {
  // Nests levels - 1 arrays inside two objects, the document and its ceiling. For 126 that is 125
  // + 2 = 127 levels, which is read; for 127 it is 128, which is refused. Use at least 2, since 1
  // leaves "deep" without a value.
  auto with_ceiling = [](std::size_t levels) {
    const std::string deep = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return R"({"require_ciba":true,"require_intent_capture":false,"scope_ceiling":{"actions":["read"],"deep":)" +
           deep + "}}";
  };
  vesk_ipc::messages::auth_tqs::SetMintPolicy p;
  p.policy_json = bytes(with_ceiling(126));
  auto edge = policy_update(7, p);
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->allowed_actions, (std::vector<std::string>{"read"}));
  EXPECT_TRUE(edge->require_ciba);

  // Starts after the edge policy, which was accepted with require_intent_capture false. An earlier
  // capture could pick up that policy's warning and spoil the final check.
  brelk::log::Capture cap;
  const struct {
    std::string doc;
    // Only the start of each error is compared. Text that does not parse carries the parser's
    // position, while "[]" and "null" parse well and are refused for not being objects.
    std::string error;
  } refused[] = {
      {with_ceiling(127), "the mint policy cannot be read: recursion limit exceeded at line 1 column "},
      {"not json", "the mint policy cannot be read: expected ident at line 1 column 2"},
      {R"({"require_ciba":true)", "the mint policy cannot be read: EOF while parsing an object at line 1 column 21"},
      {"[]", "the mint policy is not a JSON object"},
      {"null", "the mint policy is not a JSON object"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    p.policy_json = bytes(c.doc);
    auto r = policy_update(7, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // The first refused document does ask for the opt-out, so this shows that the warning waits
  // until the whole policy has been accepted.
  EXPECT_TRUE(cap.find(kOptOutWarning).empty());  // nothing of a refused policy is acted on
}

TEST(MintPolicy, BindingKeptInItsOrderAndRequirementFromTheCeiling) {
  const auto doc = bytes(R"({"idp_binding": { "z" : 1, "a" : [ "x\u0041" ], "big": 18446744073709551615 },)"
                         R"( "scope_ceiling": {"idp_binding_requirement":"both"}})");
  EXPECT_EQ(extract_idp_binding_bytes(doc), bytes(R"({"z":1,"a":["xA"],"big":18446744073709551615})"));
  EXPECT_EQ(extract_idp_binding_requirement(doc), IdpBindingRequirement::Both);
  // The requirement is matched by exact case: "both" is recognised, while "Both" counts as no
  // requirement.
  EXPECT_EQ(extract_idp_binding_requirement(bytes(R"({"scope_ceiling":{"idp_binding_requirement":"Both"}})")),
            IdpBindingRequirement::None);
}

}  // namespace
