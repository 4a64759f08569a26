/*
 * Pins the JSON text of policy decisions and mint policies, the exact refusals for bad input, and
 * the names and byte values of the trust enums. Most decision cases start from one default text in
 * which a single member is replaced, so a failure points at that member. The last test ties
 * writing to reading: for nesting just below and at the reader's limit, a policy is either written
 * and readable or refused before it is written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "trust/mint_policy.hpp"
#include "trust/policy_decision.hpp"
#include "trust/trust_level.hpp"

namespace {

using vesk_trust::PolicyDecision;
using vesk_trust::PolicyResult;
using vesk_trust::TrustLevel;

// Serves both as the expected output for the default decision and as the template that with()
// edits, so member order and the lack of spaces matter.
constexpr std::string_view kDefaultText =
    R"({"result":"Permit","trust_level":"Enrolled","scope_ceiling":{},"require_ciba":false,"ciba_actions":[],"max_calls":null,"purpose_required":false})";

// Returns the refusal without its position, so the rows need not count columns; that a position is
// present is still checked. An accepted text gives "<read>", which matches no expected refusal.
std::string refusal(std::string_view text) {
  auto r = vesk_trust::read_policy_decision(text);
  if (r) return "<read>";
  const auto m = r.error().message();
  EXPECT_NE(m.find(" at line "), std::string::npos) << m;
  return m.substr(0, m.find(" at line "));
}

std::string with(std::string_view member, std::string_view value) {
  // The default decision with one member's value replaced.
  std::string text(kDefaultText);
  const auto key = "\"" + std::string(member) + "\":";
  const auto at = text.find(key) + key.size();
  // The value ends at the next comma followed by a quote, which works because no default value
  // contains that pair. The last member has none after it and ends before the closing brace:
  // with("purpose_required", "true") replaces just the "false".
  auto end = text.find(",\"", at);
  if (end == std::string::npos) end = text.size() - 1;
  return text.replace(at, end - at, value);
}

TEST(PolicyDecision, DefaultDecisionRoundTrips) {
  const auto text = vesk_trust::write_policy_decision(vesk_trust::default_policy_decision());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
  auto back = vesk_trust::read_policy_decision(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, vesk_trust::default_policy_decision());
}

TEST(PolicyDecision, ReadsFormsAndKeepsCeilingOrder) {
  // Members in reverse order, max_calls missing and an unknown "note" still give the default
  // decision: order is free in the object form and unknown members are skipped.
  auto no_max = vesk_trust::read_policy_decision(
      R"({"purpose_required":false,"ciba_actions":[],"require_ciba":false,"scope_ceiling":{},"trust_level":"Enrolled","result":"Permit","note":[1,2,3]})");
  ASSERT_TRUE(no_max) << no_max.error().message();
  EXPECT_EQ(*no_max, vesk_trust::default_policy_decision());

  auto obj = vesk_trust::read_policy_decision(with("trust_level", R"({"Enrolled":null})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->trust_level, TrustLevel::Enrolled);
  auto deny = vesk_trust::read_policy_decision(with("result", R"({"Deny":null})"));
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->result, PolicyResult::Deny);

  // A null ceiling is kept as null and not replaced by the default empty object.
  auto null_ceiling = vesk_trust::read_policy_decision(with("scope_ceiling", "null"));
  ASSERT_TRUE(null_ceiling);
  EXPECT_TRUE(null_ceiling->scope_ceiling.is_null());

  // The keys are deliberately unsorted and the number is 2^53 + 1, so sorting on the way or a
  // conversion to double would change the text written back.
  const std::string ceiling = R"({"z":1,"actions":["read"],"a":{"y":2,"b":9007199254740993}})";
  auto ordered = vesk_trust::read_policy_decision(with("scope_ceiling", ceiling));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*vesk_trust::write_policy_decision(*ordered), with("scope_ceiling", ceiling));

  // The largest u32 is accepted; the refusals below take the next number, 4294967296.
  auto max = vesk_trust::read_policy_decision(with("max_calls", "4294967295"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->max_calls, 4294967295u);

  // In the array form the position alone decides the member, so each of the seven values must be
  // there, max_calls included.
  auto positional = vesk_trust::read_policy_decision(R"(["Permit","PolicyBound",{},true,["delete"],5,false])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->trust_level, TrustLevel::PolicyBound);
  EXPECT_TRUE(positional->require_ciba);
  EXPECT_EQ(positional->ciba_actions, std::vector<std::string>{"delete"});
  EXPECT_EQ(positional->max_calls, 5u);

  // 127 levels inside the ceiling are read.
  auto deep = vesk_trust::read_policy_decision(with("scope_ceiling", std::string(126, '[') + std::string(126, ']')));
  // The 126 arrays and the decision's own object make 127 open levels. One more array is refused
  // in the table below.
  EXPECT_TRUE(deep) << deep.error().message();
}

TEST(PolicyDecision, Refusals) {
  struct Row {
    std::string input;
    std::string want;
  };
  // The second row lacks max_calls as well, yet only purpose_required is reported, because
  // max_calls may be missing in an object. In an array it may not, hence the rows with lengths 5
  // and 6. An object naming a variant must have exactly one member, and its value must be null.
  const std::vector<Row> rows = {
      {R"({})", "missing field `result`"},
      {R"({"result":"Permit","trust_level":"Enrolled","scope_ceiling":{},"require_ciba":false,"ciba_actions":[]})",
       "missing field `purpose_required`"},
      {with("trust_level", R"("enrolled")"),
       "unknown variant `enrolled`, expected one of `Ephemeral`, `Enrolled`, `PolicyBound`, `HumanConfirmed`"},
      {with("result", R"("Allow")"), "unknown variant `Allow`, expected `Permit` or `Deny`"},
      {with("trust_level", "7"), "expected value"},
      {with("trust_level", "null"), "expected value"},
      {with("result", "[]"), "expected value"},
      {with("trust_level", R"({"Enrolled":null,"Ephemeral":null})"), "expected value"},
      {with("trust_level", R"({"Enrolled":1})"), "invalid type: integer `1`, expected unit"},
      {"5", "invalid type: integer `5`, expected struct PolicyDecision"},
      {R"("Permit")", "invalid type: string \"Permit\", expected struct PolicyDecision"},
      {R"(["Permit","PolicyBound",{},true,["delete"],5])",
       "invalid length 6, expected struct PolicyDecision with 7 elements"},
      {R"(["Permit","PolicyBound",{},true,["delete"]])",
       "invalid length 5, expected struct PolicyDecision with 7 elements"},
      {R"(["Permit","PolicyBound",{},true,["delete"],5,false,1])", "trailing characters"},
      {std::string(kDefaultText) + " {}", "trailing characters"},
      {with("require_ciba", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {with("ciba_actions", "null"), "invalid type: null, expected a sequence"},
      {with("ciba_actions", "[1]"), "invalid type: integer `1`, expected a string"},
      {with("max_calls", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("max_calls", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("max_calls", "2.5"), "invalid type: floating point `2.5`, expected u32"},
      {R"({"require_ciba":false,"require_ciba":false})", "duplicate field `require_ciba`"},
      {with("scope_ceiling", std::string(127, '[') + std::string(127, ']')), "recursion limit exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(refusal(row.input), row.want);
  }
}

TEST(TrustVocabulary, NamesAndBytes) {
  EXPECT_EQ(vesk_trust::trust_level_name(TrustLevel::HumanConfirmed), "HumanConfirmed");
  EXPECT_EQ(vesk_trust::pending_status_name(vesk_trust::PendingStatus::Expired), "Expired");
  // Each byte mapping is tried at its last valid value and at the one after it.
  EXPECT_EQ(vesk_trust::pending_status_from_byte(5), vesk_trust::PendingStatus::Error);
  EXPECT_FALSE(vesk_trust::pending_status_from_byte(6));
  EXPECT_EQ(vesk_trust::trust_level_from_byte(3), TrustLevel::HumanConfirmed);
  EXPECT_FALSE(vesk_trust::trust_level_from_byte(4));
}

TEST(MintPolicy, DefaultRegistrationText) {
  auto p = vesk_trust::mint_policy_from_decision("agent-1", vesk_trust::default_policy_decision(), std::nullopt);
  auto text = vesk_trust::write_mint_policy(p);
  ASSERT_TRUE(text);
  // Neither session_bootstrap nor idp_binding appears, not even as null, while the absent
  // max_calls is written as null.
  EXPECT_EQ(*text,
            R"({"agent_instance_id":"agent-1","session_id":0,"trust_level":"Enrolled","scope_ceiling":{},"require_ciba":false,"ciba_actions":[],"max_calls":null,"ephemeral":false,"purpose_required":false,"require_intent_capture":true})");
}

TEST(MintPolicy, IntentCaptureOnlyOffByExplicitBoolean) {
  struct Row {
    std::string ceiling;
    bool capture;
  };
  // Only the first row turns capture off. The array row hides the same member inside an element,
  // which must not count, since the lookup is made only in a ceiling that is itself an object.
  const std::vector<Row> rows = {
      {R"({"require_intent_capture":false})", false},
      {R"({"require_intent_capture":true})", true},
      {R"({"require_intent_capture":"false"})", true},
      {R"({"require_intent_capture":null})", true},
      {"null", true},
      {R"([{"require_intent_capture":false}])", true},
      {"{}", true},
  };
  for (const auto& row : rows) {
    PolicyDecision d;
    d.scope_ceiling = *vesk_json::parse_generic(row.ceiling);
    EXPECT_EQ(vesk_trust::mint_policy_from_decision("a", d, std::nullopt).require_intent_capture, row.capture)
        << row.ceiling;
  }
}

TEST(MintPolicy, OptionalTailMembers) {
  PolicyDecision d;
  d.trust_level = TrustLevel::PolicyBound;
  // The control character must come out escaped and the slash plain, with "b" still ahead of "a".
  d.scope_ceiling = *vesk_json::parse_generic(R"({"b":1,"a":"\u0001/"})");
  d.require_ciba = true;
  d.ciba_actions = {"delete", "write"};
  d.max_calls = 7;
  // The quote in the agent id checks that plain strings are escaped on writing too.
  auto p = vesk_trust::mint_policy_from_decision("x\"y", d, *vesk_json::parse_generic(R"({"oidc":{"sub":"s"}})"));
  EXPECT_EQ(*vesk_trust::write_mint_policy(p),
            R"({"agent_instance_id":"x\"y","session_id":0,"trust_level":"PolicyBound","scope_ceiling":{"b":1,"a":"\u0001/"},"require_ciba":true,"ciba_actions":["delete","write"],"max_calls":7,"ephemeral":false,"purpose_required":false,"require_intent_capture":true,"idp_binding":{"oidc":{"sub":"s"}}})");

  vesk_trust::SessionBootstrap b;
  b.tqs_secret[0] = 255;
  b.audience = "aud";
  b.session_created_at = 1;
  // The largest 64-bit value must be written digit for digit, which a double could not do.
  b.session_expires_at = 18446744073709551615u;
  // With the binding gone the bootstrap is the last member, so the text searched for below can end
  // in both closing braces.
  p.idp_binding.reset();
  p.session_bootstrap = std::move(b);
  const auto text = *vesk_trust::write_mint_policy(p);
  // Two searches cover the start and the end of the secret's array, which avoids spelling out its
  // 32 numbers.
  EXPECT_NE(text.find(R"("require_intent_capture":true,"session_bootstrap":{"tqs_secret":[255,0,0,)"), std::string::npos);
  EXPECT_NE(text.find(R"(,0],"audience":"aud","session_created_at":1,"session_expires_at":18446744073709551615}})"),
            std::string::npos);

  // A held value without JSON text is reported, never written half.
  p.scope_ceiling = vesk_json::Value(std::nan(""));
  // NaN has no JSON form, so the writer fails at the ceiling after earlier members were already
  // written, and the caller gets only the error.
  EXPECT_FALSE(vesk_trust::write_mint_policy(p));
}

// What is written, the TQS's reader takes: a ceiling or binding one level
// short of the reader's bound is written and reads back; at the bound the
// policy is refused here instead of reaching the TQS unreadable.
TEST(MintPolicy, NothingIsWrittenThatTheReaderRefuses) {
  // Builds a value of exactly the given depth: the inner array is level 1 and each pass wraps one
  // object around it, so deep(126) is 125 objects around one array.
  auto deep = [](std::size_t levels) {
    vesk_json::Value v = vesk_json::Value::array({"read"});
    for (std::size_t i = 1; i < levels; ++i) v = vesk_json::Value{{"actions", std::move(v)}};
    return v;
  };
  for (bool in_binding : {false, true}) {
    SCOPED_TRACE(in_binding ? "idp_binding" : "scope_ceiling");
    // The policy's own object adds one level, so 126 comes to 127 in the document and is still
    // readable, while 127 comes to 128 and is not.
    for (std::size_t levels : {126u, 127u}) {
      auto p = vesk_trust::mint_policy_from_decision("a", vesk_trust::default_policy_decision(), std::nullopt);
      (in_binding ? p.idp_binding.emplace() : p.scope_ceiling) = deep(levels);
      // The ceiling check is asked directly in both rounds, whichever member holds the deep value,
      // and has to agree with what the writer does.
      EXPECT_EQ(vesk_trust::scope_ceiling_fits(deep(levels)), levels == 126);
      auto text = vesk_trust::write_mint_policy(p);
      if (levels == 126) {
        ASSERT_TRUE(text) << text.error().message;
        // Parsing the text again shows that the limit used for writing is not looser than the
        // reader's own.
        EXPECT_TRUE(vesk_json::parse_generic(*text));
      } else {
        ASSERT_FALSE(text);
        // The message has to name the member that was too deep, so the two checks cannot stand in
        // for each other.
        EXPECT_EQ(text.error().message, std::string(in_binding ? "idp_binding" : "scope_ceiling") +
                                            " nests too deep for the TQS to read the mint policy");
      }
    }
  }
}

}  // namespace
