// Human-approval holds: the scope readers, the resolution of approvals and
// denials with the resumption mint, the approval cache, the sweep and the
// session purge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "jit_test_support.hpp"
#include "tqs_jit/holds.hpp"
#include "tqs_jit/mint_service.hpp"
#include "trust/approval.hpp"

namespace {

using namespace jit_test;
namespace holds = vesk_tqs_jit::holds;
namespace at = vesk_ipc::messages::auth_tqs;
using pt::PendingStatus;

// ---- readers of a scope ------------------------------------------------------

TEST(ScopeReaders, RequestedActionsInDocumentOrder) {
  // Entries of `action` come before those of `actions`, even when the document lists them the
  // other way round. Non-string items are skipped, repeats are kept, and an array at the top level
  // or text that is not JSON gives an empty list instead of an error.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"action":"read"})", {"read"}},
      {R"({"actions":["b","a"],"action":"c"})", {"c", "b", "a"}},
      {R"({"action":["s",1,{"x":"y"}]})", {"s"}},
      {R"({"action":"a","actions":["a"]})", {"a", "a"}},
      {R"({"action":7})", {}},
      {R"(["read"])", {}},
      {"not json", {}},
  };
  for (const auto& [scope, want] : cases) EXPECT_EQ(holds::parse_requested_actions(bytes_of(scope)), want) << scope;
}

TEST(ScopeReaders, DigestInputsOnlyForOneShownAction) {
  // Exactly one action must remain after both keys are read, and the tool must be a string. An
  // empty `actions` array adds nothing, so the last row still counts one action.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kReadScope, true},
      {R"({"tool":"t","action":["read"],"resource":"r","constraints":{"n":1}})", true},
      {R"({"tool":"t","action":["read","x"],"resource":"r"})", false},
      {R"({"tool":"t","resource":"r"})", false},
      {R"({"tool":1,"action":"read","resource":"r"})", false},
      // The person would see "read" while "delete" is authorised too.
      {R"({"tool":"t","action":"read","actions":["delete"],"resource":"r"})", false},
      {R"({"tool":"t","action":"read","actions":[],"resource":"r"})", true},
  };
  for (const auto& [scope, present] : cases) {
    EXPECT_EQ(holds::extract_ciba_digest_inputs(bytes_of(scope)).has_value(), present) << scope;
    // An approval key must exist exactly when digest inputs do; otherwise a scope that cannot be
    // shown as one action could still find a cached approval.
    EXPECT_EQ(holds::build_approval_key(42, "a", bytes_of(scope)).has_value(), present) << scope;
  }
  // A one-element action array is unwrapped to its string, while constraints keep their JSON form,
  // here an array instead of an object.
  auto in = holds::extract_ciba_digest_inputs(bytes_of(R"({"tool":"t","action":["w"],"resource":"r","constraints":[1]})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->action, "w");
  EXPECT_EQ(*in->constraints, vesk_json::Value::parse("[1]"));
}

TEST(ScopeReaders, StoredDigestAndSmallTexts) {
  // A stored digest is exactly 64 lowercase hex characters. The last case has the right length, so
  // only the check on its characters can refuse it.
  const std::string lower(64, 'a');
  EXPECT_TRUE(holds::decode_stored_digest(lower));
  EXPECT_FALSE(holds::decode_stored_digest(std::string(64, 'A')));
  EXPECT_FALSE(holds::decode_stored_digest(std::string(63, 'a')));
  EXPECT_FALSE(holds::decode_stored_digest(std::string(63, 'a') + "g"));
  // Only ASCII letters change case; the bytes of é pass through as they are.
  EXPECT_EQ(holds::method_upper("pOst-é"), "POST-é");
  // The input is longer than the eight bytes to_hex_8 reads, so a 77 in the result would show it
  // read too far. The bytes 00 and 01 prove that leading zeros are kept.
  std::vector<std::uint8_t> d(32, 0x77);
  const std::uint8_t head[] = {0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40};
  std::copy(std::begin(head), std::end(head), d.begin());
  EXPECT_EQ(vesk_tqs_jit::state::to_hex_8(d), "0001abff10203040");
  // A request without a body and one with an empty body hash alike, both as zero bytes.
  EXPECT_EQ(holds::request_body_hash(std::nullopt), brelk::sha256(std::string_view()));
  EXPECT_EQ(holds::request_body_hash(std::vector<std::uint8_t>{}), brelk::sha256(std::string_view()));
}

TEST(ScopeReaders, ApprovalDigestOfTheSingleActionModel) {
  auto in = holds::extract_ciba_digest_inputs(bytes_of(kReadScope));
  ASSERT_TRUE(in);
  // The four optional inputs are left out, just as HoldTest::hold leaves them out.
  auto d = vesk_trust::compute_approval_context_digest("agent-1", in->tool, in->action, in->resource, in->constraints,
                                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  // A fixed value catches a change in the digest's input format that would go unseen if both sides
  // were computed by the same code. Changing the agent name or kReadScope changes it too.
  EXPECT_EQ(*d, "81fe6add0502316b9fb5a1eee763a4f9dde6ecb5a24be53d786b48a382eb5c10");
}

TEST(ScopeReaders, IntentRevalidation) {
  vesk_tqs_common::session::CachedIntent cached;
  // Filling with 0x11 makes the hex form 64 ones, so h11 is the claim that matches `cached`.
  cached.intent_hash.fill(0x11);
  vesk_tqs_common::session::CachedIntent zero;
  const std::string h11(64, '1'), h00(64, '0');
  struct Case {
    std::optional<std::string> claimed;
    std::optional<vesk_tqs_common::session::CachedIntent> cached;
    bool optional;
    std::string error;  // empty: success
  };
  // `optional` only matters when nothing is claimed: a claim that is malformed, not cached or
  // different fails even with the flag on. The row with `zero` is refused under its own error, not
  // as a mismatch, so an unbound hash cannot pass as a match.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, ""},
      {std::nullopt, cached, false, "IntentCaptureRequired"},
      {"xyz", cached, true, "IntentHashMalformed: expected 64-char hex intent hash, got 3 chars"},
      {h11, std::nullopt, true, "IntentClaimedButNotCached"},
      {h00, cached, true, "IntentHashMismatch"},
      {h00, zero, true, "IntentHashSentinelCollision: intent hash equals the unbound sentinel"},
      {h11, cached, false, ""},
  };
  for (const auto& c : cases) {
    // Success maps to the empty string, so one comparison covers both outcomes.
    auto r = holds::revalidate_intent(c.claimed, c.cached, c.optional);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.claimed.value_or("<none>");
  }
}

// ---- resolutions -------------------------------------------------------------------

struct HoldTest : JitFixture {
  // A hold of kReadScope by "agent-1" in the current session, made at
  // `created_at`, with its real digest.
  std::string hold(std::uint64_t created_at, std::string scope = kReadScope) {
    pt::PendingEntry e;
    e.pending_id = pt::new_pending_id();
    e.agent_instance_id = "agent-1";
    e.requested_scope = bytes_of(scope);
    e.target_rs_url = "https://rs.example/x";
    e.http_method = "post";
    // A scope without digest inputs gets 64 zeros, which still has the shape approval() needs to
    // decode it.
    auto in = holds::extract_ciba_digest_inputs(e.requested_scope);
    e.approval_context_digest = in ? *vesk_trust::compute_approval_context_digest(
                                         "agent-1", in->tool, in->action, in->resource, in->constraints, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt)
                                   : std::string(64, '0');
    // The session is read when the hold is made, so a test that changes the session must do so
    // after this call.
    e.session_id = st->material.value.session_id;
    e.created_at = created_at;
    // The tests below count on a hold of 120 seconds: one made at 1000 expires at 1120.
    e.expires_at = created_at + pt::kPendingHoldSecs;
    e.partial = partial();
    // Copied first, because moving the entry into the map may leave its pending_id empty.
    const auto id = e.pending_id;
    st->pending->map.emplace(id, std::move(e));
    return id;
  }

  // Builds an answer that matches its hold, so a test can spoil one field and know what caused the
  // refusal. The hold must already be in the map, since at() throws for an unknown id.
  at::CibaApproval approval(const std::string& id, std::uint64_t approved_at = 1000, std::uint64_t expires_at = 1300) {
    at::CibaApproval a;
    a.pending_id = id;
    a.agent_instance_id = "agent-1";
    a.approved_digest = *holds::decode_stored_digest(st->pending->map.at(id).approval_context_digest);
    a.approved_at = approved_at;
    a.expires_at = expires_at;
    return a;
  }

  // The time is an argument, so the tests can stand on an exact second without a real clock.
  void approve(const at::CibaApproval& a, std::uint64_t now, bool require_intent = false) {
    run(holds::resolve_ciba_approval(*st, a, require_intent, now));
  }

  // Throws once the hold has been removed, so tests of removal ask the map with contains instead.
  const pt::PendingEntry& entry(const std::string& id) { return st->pending->map.at(id); }
  // Only for settled holds: an open one has no resolution to dereference.
  std::optional<std::string> reason(const std::string& id) { return entry(id).resolution->reason; }
};

TEST_F(HoldTest, AnApprovalAtTheExpiryMintsAndASecondLaterExpires) {
  const auto on_time = hold(1000);
  // 1120 is the expiry itself and still counts as in time.
  approve(approval(on_time), 1120);
  ASSERT_EQ(entry(on_time).status, PendingStatus::Approved);
  const auto& res = *entry(on_time).resolution;
  ASSERT_TRUE(res.delivery);
  // Minting does not mark the token delivered; that is left to the poll that hands it over.
  EXPECT_FALSE(res.delivered);
  EXPECT_EQ(res.delivery->session_id, 42u);
  // The hold was stored with "post", so the upper case comes from the resumption.
  EXPECT_EQ(res.delivery->pop_envelope->method_upper, "POST");
  EXPECT_EQ(st->approval_cache->map.size(), 1u);
  EXPECT_EQ(events("tqs.ciba.resumption_minted"), 1u);

  const auto late = hold(1000);
  // One second past 1120 the hold ends as Expired, not Denied, and is logged as a late approval.
  approve(approval(late), 1121);
  EXPECT_EQ(entry(late).status, PendingStatus::Expired);
  EXPECT_EQ(reason(late), "expired");
  EXPECT_EQ(events("tqs.ciba.late_approval"), 1u);

  // A second approval of the approved hold changes nothing.
  approve(approval(on_time), 1121);
  EXPECT_EQ(events("tqs.ciba.approval_duplicate"), 1u);
  // The count is still 1, so the duplicate did not mint or count a second token.
  EXPECT_EQ(st->approval_cache->map.begin()->second.minted, 1u);
}

TEST_F(HoldTest, ADigestOneBitOffDeniesAndAnotherAgentLeavesTheHoldOpen) {
  const auto id = hold(1000);
  // Only the agent differs here; the digest is right. The hold stays open so that the proper
  // agent's answer can still arrive.
  auto wrong_agent = approval(id);
  wrong_agent.agent_instance_id = "agent-2";
  approve(wrong_agent, 1001);
  EXPECT_EQ(entry(id).status, PendingStatus::Pending);
  EXPECT_EQ(events("tqs.ciba.approval_agent_mismatch"), 1u);

  auto flipped = approval(id);
  // Flipping the lowest bit of the last byte shows that the comparison reaches the digest's end.
  // Unlike a wrong agent, a wrong digest settles the hold for good.
  flipped.approved_digest[31] ^= 0x01;
  approve(flipped, 1001);
  EXPECT_EQ(entry(id).status, PendingStatus::Denied);
  EXPECT_EQ(reason(id), "approval_digest_mismatch");
  EXPECT_FALSE(entry(id).resolution->delivery);

  // The denial touched only its own hold: a second one with the same scope can still be approved.
  const auto other = hold(1000);
  approve(approval(other), 1001);
  EXPECT_EQ(entry(other).status, PendingStatus::Approved);
}

TEST_F(HoldTest, ResumptionRechecksIntentAndSession) {
  // hold() sets no claimed intent hash, so requiring one makes the recheck fail although the
  // approval itself is valid.
  const auto unclaimed = hold(1000);
  approve(approval(unclaimed), 1001, /*require_intent=*/true);
  EXPECT_EQ(reason(unclaimed), "intent_revalidation_failed");
  // The hold keeps only the general reason; the specific error is found in the audit event.
  bool found = false;
  for (const auto& e : cap.events())
    if (e.get("event") == "tqs.ciba.intent_revalidation_failed") found = e.get("reason") == "IntentCaptureRequired";
  EXPECT_TRUE(found);

  // The session changed without the purge marking the hold: removed, so the
  // assembler's poll finds nothing.
  const auto rotated = hold(1000);
  // Changed after hold() has recorded session 42, so the entry and the current material now
  // disagree.
  st->material.value.session_id = 43;
  approve(approval(rotated), 1001);
  EXPECT_FALSE(st->pending->map.contains(rotated));
  EXPECT_EQ(events("tqs.ciba.session_rotated_before_resume"), 1u);
}

TEST_F(HoldTest, ABindingRequirementIsMetByTheBindingTheHoldKept) {
  // The requirement stays on for the whole test, so the two holds differ only in their binding.
  st->idp_binding_requirement.value = vesk_core::idp_binding::IdpBindingRequirement::Oidc;
  const auto without = hold(1000);
  approve(approval(without), 1001);
  // The approval was accepted, but the mint was refused, which is why the reason is not a digest
  // or intent failure.
  EXPECT_EQ(reason(without), "mint_failed");

  const auto with = hold(1000);
  vesk_core::idp_binding::IdpBinding binding;
  binding.oidc = vesk_core::idp_binding::OidcLeg{"iss", "sub", "aud", 1, std::nullopt, std::nullopt};
  // Set on the stored entry before the approval, because the resumption mint takes the binding
  // from the hold.
  st->pending->map.at(with).idp_binding = binding;
  approve(approval(with), 1001);
  EXPECT_EQ(entry(with).status, PendingStatus::Approved);
}

// The approved token travels inside the poll's answer: one that answer
// could not carry is refused before the held partial token is spent, and
// the poll then reports the hold settled instead of failing to write it.
TEST_F(HoldTest, AnApprovedTokenItsPollResultCouldNotCarryIsRefusedBeforeTheMint) {
  // The `pad` key is not one of the digest's inputs, so the approval still matches and size is the
  // only ground for refusal.
  const std::string scope =
      R"({"tool":"t","action":"read","resource":"r","pad":")" + std::string(65000, 'p') + R"("})";
  const auto id = hold(1000, scope);
  approve(approval(id), 1001);
  EXPECT_EQ(entry(id).status, PendingStatus::Denied);
  EXPECT_EQ(reason(id), "mint_failed");
  std::string why;
  for (const auto& e : cap.events())
    if (e.get("event") == "tqs.ciba.resumption_mint_failed") why = e.get("reason").value_or("");
  // Only the start is compared, since the rest of the message goes on to give the size.
  EXPECT_TRUE(why.starts_with("TokenTooLarge: the token would be ")) << why;
}

TEST_F(HoldTest, PurgedHoldsDenyLateAnswersAndAnEmptyPurgeIsSilent) {
  // No holds or cached approvals exist yet, so this purge has nothing to report.
  run(vesk_tqs_jit::state::purge_session(*st, 42));
  EXPECT_EQ(events("tqs.ciba.session_replaced_purge"), 0u);

  const auto pending = hold(1000);
  const auto approved = hold(1000);
  approve(approval(approved), 1001);
  // Made in session 42 like the others and then moved to 7, so the purge must pass it over by its
  // session id.
  const auto other_session = hold(1000);
  st->pending->map.at(other_session).session_id = 7;
  run(vesk_tqs_jit::state::purge_session(*st, 42));
  EXPECT_EQ(reason(pending), "session_replaced");
  EXPECT_EQ(entry(approved).status, PendingStatus::Approved);
  EXPECT_EQ(entry(other_session).status, PendingStatus::Pending);
  // Approving the second hold cached an approval for session 42; the purge drops it although that
  // hold stays Approved.
  EXPECT_TRUE(st->approval_cache->map.empty());
  EXPECT_EQ(events("tqs.ciba.session_replaced_purge"), 1u);

  approve(approval(pending), 1002);
  at::CibaDenied denied{pending, "agent-1", "timeout", 1002};
  run(holds::resolve_ciba_denial(*st, denied));
  // The late approval and the late denial are each logged once, and neither replaces the reason
  // the purge stored.
  EXPECT_EQ(events("pending_late_resolution_session_replaced"), 2u);
  EXPECT_EQ(reason(pending), "session_replaced");
}

TEST_F(HoldTest, DenialReasonsOutsideTheClosedSetBecomePolicy) {
  // Matching is exact, so a different case or an empty reason falls back to "policy".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user_rejected", "user_rejected"}, {"timeout", "timeout"}, {"policy", "policy"},
      {"USER_REJECTED", "policy"},        {"", "policy"}};
  std::size_t unknown = 0;
  for (const auto& [raw, stored] : cases) {
    // Each row needs a new hold because a denial settles the one it answers.
    const auto id = hold(1000);
    run(holds::resolve_ciba_denial(*st, at::CibaDenied{id, "agent-1", raw, 1}));
    EXPECT_EQ(entry(id).status, PendingStatus::Denied) << raw;
    EXPECT_EQ(reason(id), stored) << raw;
    if (raw != stored) ++unknown;
    // Compared on each row, so the three known reasons are shown to log nothing; the count ends at
    // 2.
    EXPECT_EQ(events("tqs.ciba.denial_reason_unknown"), unknown) << raw;
  }
  // An id that matches no hold is logged and otherwise ignored.
  run(holds::resolve_ciba_denial(*st, at::CibaDenied{"nope", "agent-1", "timeout", 1}));
  EXPECT_EQ(events("tqs.ciba.denied_unknown_pending"), 1u);
}

TEST_F(HoldTest, TheSweepExpiresAfterTheTtlAndRemovesAfterTheKeep) {
  const auto id = hold(1000);
  // The sweep treats the expiry second as the approval does: 1120 is still open and 1121 is not.
  // Its result counts the holds it expired in that pass.
  EXPECT_EQ(run(holds::sweep_once(st->pending, 1120)), 0u);
  EXPECT_EQ(entry(id).status, PendingStatus::Pending);
  EXPECT_EQ(run(holds::sweep_once(st->pending, 1121)), 1u);
  EXPECT_EQ(reason(id), "expired");
  // The expired hold stays through 1240, so a poll or late answer can still find its outcome, and
  // is gone at 1241.
  EXPECT_EQ(run(holds::sweep_once(st->pending, 1240)), 0u);
  EXPECT_TRUE(st->pending->map.contains(id));
  run(holds::sweep_once(st->pending, 1241));
  EXPECT_FALSE(st->pending->map.contains(id));
  // Four passes ran but only the one that expired a hold logged an event; the removal is silent.
  EXPECT_EQ(events("tqs.ciba.expiry_sweep"), 1u);

  // A delivered token leaves at the next pass, whatever its age.
  const auto taken = hold(2000);
  approve(approval(taken), 2001);
  // The poll hands the token over, which lets the sweep at 2002 remove the hold long before its
  // expiry at 2120.
  auto poll = run(vesk_tqs_jit::mint_service::handle_token_status_poll(*st, taken));
  EXPECT_TRUE(poll.ready_bundle);
  run(holds::sweep_once(st->pending, 2002));
  EXPECT_FALSE(st->pending->map.contains(taken));
}

// ---- the approval cache -------------------------------------------------------------

TEST_F(HoldTest, CachedApprovalsLastAtMost600SecondsAndNeverResetTheirCount) {
  // Clearing the cache first makes begin() the entry this call creates. The approval time also
  // serves as the hold's start and as the current time, so the hold cannot have expired.
  auto cached_expiry = [&](std::uint64_t approved_at, std::uint64_t expires_at) {
    st->approval_cache->map.clear();
    const auto id = hold(approved_at);
    approve(approval(id, approved_at, expires_at), approved_at);
    return st->approval_cache->map.begin()->second.expires_at;
  };
  // The limit is 1000 + 600 = 1600: an expiry of 1300 lies below it and stays, while 1900 is cut
  // to 1600.
  EXPECT_EQ(cached_expiry(1000, 1300), 1300u);
  EXPECT_EQ(cached_expiry(1000, 1900), 1600u);

  // A later approval of the same request extends up to the first one's
  // confirmation + 600 and leaves the count alone.
  st->approval_cache->map.clear();
  const auto first = hold(1000);
  approve(approval(first, 1000, 1100), 1000);
  // The reference is used again after the second approval, which works because that approval
  // updates this entry in place.
  auto& cached = st->approval_cache->map.begin()->second;
  // A value the mints would not produce here, so a reset by the second approval would show.
  cached.minted = 4;
  const auto second = hold(1050);
  approve(approval(second, 1050, 5000), 1050);
  // 5000 is cut to the first confirmation plus 600, so 1600. Counting from the second approval
  // would give 1650 and let repeated approvals stretch the window without end.
  EXPECT_EQ(cached.expires_at, 1600u);
  EXPECT_EQ(cached.minted, 4u);
  EXPECT_EQ(cached.human_confirmed_at, 1000u);
}

TEST_F(HoldTest, ACachedApprovalCoversTenTokensUntilItsExpiry) {
  const auto id = hold(1000);
  approve(approval(id, 1000, 1300), 1000);
  // Must equal the key the approval was stored under, since the at() on the next line throws
  // otherwise.
  auto key = *holds::build_approval_key(42, "agent-1", bytes_of(kReadScope));
  auto& cached = st->approval_cache->map.at(key);
  // Nine used leaves one token of the ten, and the expiry second 1300 is still valid, so the next
  // call succeeds on both limits at once.
  cached.minted = 9;
  auto stamp = run(vesk_tqs_jit::mint_service::consume_cached_approval(*st, key, 1300));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->action, "read");
  EXPECT_EQ(stamp->human_confirmed_at, 1000u);
  EXPECT_EQ(cached.minted, 10u);
  EXPECT_FALSE(run(vesk_tqs_jit::mint_service::consume_cached_approval(*st, key, 1300)));
  EXPECT_EQ(events("tqs.ciba.cached_approval_budget_exhausted"), 1u);
  // A spent approval stays in the cache, so further requests keep meeting the used-up budget.
  EXPECT_TRUE(st->approval_cache->map.contains(key));

  // Puts the count back under the limit, so that expiry alone can refuse the next call.
  cached.minted = 1;
  EXPECT_FALSE(run(vesk_tqs_jit::mint_service::consume_cached_approval(*st, key, 1301)));
  // An expired approval is erased, unlike a spent one, so `cached` refers to nothing from here on.
  EXPECT_FALSE(st->approval_cache->map.contains(key));
  EXPECT_EQ(events("tqs.ciba.cached_approval_expired"), 1u);
}

}  // namespace
