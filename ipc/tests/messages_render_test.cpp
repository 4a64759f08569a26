/*
 * Pins the one-line log text of messages, and above all that key material shows up only as a byte
 * count. Messages are wrapped in their variant type and passed to render(), which prints the
 * alternative's name around the struct's name and fields. Ordinary byte arrays come out as decimal
 * lists, so the secrecy tests fill secret fields with distinctive values and then search the text
 * for those numbers in decimal. A new secret field needs its own value and search here, or a leak
 * of it would go unnoticed.
 */
#include "ipc/messages/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "messages_test_util.hpp"

namespace messages_render_test {

using namespace vesk_ipc::messages;
using namespace msgtest;
namespace at = auth_tqs;
namespace pj = precompute_jit;

TEST(Render, AuthTqsMessages) {
  at::EpochRotation rotation;
  rotation.new_policy_epoch = 7;
  rotation.new_k_priv[0] = 0xAA;
  at::ClearIntent clear{1, std::nullopt, 2, 3, 4};
  // The copy differs only in txn_id, so the two rows show None and Some side by side.
  at::ClearIntent clear_txn = clear;
  clear_txn.txn_id = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  at::MintTokenForAudience mint{"aud", "ag", 60, {"a", "b"}, text("{}"), at::IdpBindingRequirement::Oidc,
                                std::nullopt};
  struct Case {
    std::string got;
    std::string want;
  };
  // The outer name is the variant's and the inner one the struct's, and they can differ, as in
  // UpdateMintPolicy(SetMintPolicy ...). SessionError is printed once, and an ack without fields
  // is just its name. The string with a NUL is built with an explicit length, since a plain
  // literal would end at the NUL. C2 85 is the UTF-8 form of U+0085 and must appear as one escape,
  // not as two bytes.
  const std::vector<Case> cases = {
      {render(at::AuthTqsMessage{at::AuthTqsRequest{std::move(rotation)}}),
       "Request(EpochRotation(EpochRotation { new_policy_epoch: 7, new_k_priv: <redacted: 32 bytes> }))"},
      {render(at::AuthTqsRequest{at::UpdateMintPolicy{at::SetMintPolicy{5, text("{}")}}}),
       "UpdateMintPolicy(SetMintPolicy { policy_seq: 5, policy_json: [123, 125] })"},
      {render(at::AuthTqsRequest{clear}),
       "ClearIntent(ClearIntent { session_id: 1, txn_id: None, policy_epoch: 2, policy_seq: 3, cleared_at: 4 })"},
      {render(at::AuthTqsRequest{clear_txn}),
       "ClearIntent(ClearIntent { session_id: 1, txn_id: Some([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
       "16]), policy_epoch: 2, policy_seq: 3, cleared_at: 4 })"},
      {render(at::AuthTqsRequest{at::CibaDenied{"p\"1", "a\\b", "line\nbreak\ttab\x01", 9}}),
       "CibaDenied(CibaDenied { pending_id: \"p\\\"1\", agent_instance_id: \"a\\\\b\", reason: "
       "\"line\\nbreak\\ttab\\u{1}\", denied_at: 9 })"},
      // NUL and a C1 control (NEL) are escaped too, so the text stays one line.
      {render(at::AuthTqsRequest{at::SuspendSession{std::string("a\0b", 3), "next\xC2\x85line"}}),
       "SuspendSession(SuspendSession { agent_instance_id: \"a\\0b\", reason: \"next\\u{85}line\" })"},
      {render(at::AuthTqsRequest{mint}),
       "MintTokenForAudience(MintTokenForAudience { audience: \"aud\", agent_instance_id: \"ag\", ttl_seconds: 60, "
       "scope: [\"a\", \"b\"], idp_binding: Some([123, 125]), idp_binding_requirement: Oidc, claimed_intent_hash: "
       "None })"},
      {render(at::AuthTqsResponse{at::SetSessionContextAck{}}), "SetSessionContextAck"},
      {render(at::AuthTqsMessage{at::AuthTqsResponse{at::SessionError{3, "no"}}}),
       "Response(SessionError { code: 3, message: \"no\" })"},
      {render(at::AuthTqsResponse{at::MintTokenForAudienceOk{1, 1700000000, fill(200)}}),
       "MintTokenForAudienceOk(MintTokenForAudienceOk { session_id: 1, expires_at: 1700000000, token_bytes: "
       "<redacted: 200 bytes> })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Render, SecretsNeverAppear) {
  at::SetSessionContext ctx;
  ctx.session_id = "s";
  for (std::size_t i = 0; i < 32; ++i) {
    // Each secret gets its own number, so a leaked list would tell which field it came from.
    ctx.k_session_root[i] = 201;
    ctx.verifier_secret[i] = 202;
    ctx.tqs_secret[i] = 203;
  }
  ctx.audience = {1};
  const std::string text = render(at::AuthTqsMessage{at::AuthTqsRequest{std::move(ctx)}});
  // Compares the whole text, so the public sek_public and audience must still be listed while the
  // three secrets give only their length.
  EXPECT_EQ(text,
            "Request(SetSessionContext(SetSessionContext { session_id: \"s\", k_session_root: <redacted: 32 bytes>, "
            "sek_public: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0], sek_id: 0, verifier_secret: <redacted: 32 bytes>, tqs_secret: <redacted: 32 bytes>, "
            "policy_epoch: 0, audience: [1], client_id: [] }))");

  // Each rendering takes a fresh message (they are move-only).
  const auto fill = [](auto& a, auto& b, auto& c, std::uint8_t first) {
    // Fills the three arrays with first, first + 1 and first + 2; a start of 211 leaves 211, 212
    // and 213.
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = first;
      b[i] = static_cast<std::uint8_t>(first + 1);
      c[i] = static_cast<std::uint8_t>(first + 2);
    }
  };
  const auto push = [&] {
    pj::PartialTokenPushMessage m;
    fill(m.k_tok, m.tqs_sk_bytes, m.r_tok_scalar_bytes, 211);
    return pj::PrecomputeToJitMessage{std::move(m)};
  };
  const auto init = [&] {
    pj::SessionInitMessage m;
    fill(m.k_priv, m.verifier_secret, m.pop_priv, 221);
    return pj::PrecomputeToJitMessage{std::move(m)};
  };
  pj::KPrivUpdateMessage kpriv;
  // One byte that is not zero is enough, since a printed list would contain 231.
  kpriv.new_k_priv[0] = 231;
  for (const std::string& r : {render(push()), render(init()), render(pj::PrecomputeToJitMessage{std::move(kpriv)})}) {
    // Plain substring search: the other fields keep their defaults, so these numbers can only come
    // from a secret. A public field given such a value would fail the test without any leak.
    for (const char* secret : {"211", "212", "213", "221", "222", "223", "231"}) {
      EXPECT_EQ(r.find(secret), std::string::npos) << r;
    }
  }
  // 126 characters end just after the first element of tqs_pk_bytes, which proves that the public
  // key is listed while the private fields before it are redacted. Renaming a field or struct in
  // this stretch changes the count.
  EXPECT_EQ(render(push()).substr(0, 126),
            "PartialTokenPush(PartialTokenPushMessage { k_tok: <redacted: 32 bytes>, tqs_sk_bytes: <redacted: 32 "
            "bytes>, tqs_pk_bytes: [0, ");
  const std::string init_text = render(init());
  // These two searches cover the text on both sides of the public key bytes, so the long list need
  // not be spelled out.
  EXPECT_NE(init_text.find("k_priv: <redacted: 32 bytes>, verifier_secret: <redacted: 32 bytes>, sek_public_bytes: "),
            std::string::npos);
  EXPECT_NE(init_text.find("pop_priv: <redacted: 32 bytes>, audience: [], client_id: [], session_id_text: None })"),
            std::string::npos);
}

TEST(Render, PrecomputeJitMessages) {
  // Only two strings are set; the rest show that an unset string prints as empty quotes and an
  // unset optional as None.
  pj::CibaRequestRelay relay;
  relay.pending_id = "p";
  relay.approval_context_digest = "d";
  pj::PolicyUpdateMessage policy{1, true, 2, {"read"}, false, {}, std::nullopt, pj::IdpBindingRequirement::Both};
  struct Case {
    std::string got;
    std::string want;
  };
  // CibaDeniedRelay wraps the auth_tqs struct, so the inner name is CibaDenied without the suffix.
  const std::vector<Case> cases = {
      {render(pj::JitToPrecomputeMessage{relay}),
       "CibaRequestRelay(CibaRequestRelay { pending_id: \"p\", agent_instance_id: \"\", session_id: 0, tool: \"\", "
       "action: \"\", resource: \"\", org_id: \"\", approval_context_digest: \"d\", constraints: None, purpose: None, "
       "txn_id: None, intent_hash: None })"},
      {render(pj::JitToPrecomputeMessage{pj::PoolStateMessage{1, 2, 3}}),
       "PoolState(PoolStateMessage { jit_index: 1, available: 2, capacity: 3 })"},
      {render(pj::PrecomputeToJitMessage{policy}),
       "PolicyUpdate(PolicyUpdateMessage { session_id: 1, require_intent_capture: true, policy_seq: 2, "
       "allowed_actions: [\"read\"], require_ciba: false, ciba_actions: [], idp_binding: None, "
       "idp_binding_requirement: Both })"},
      {render(pj::PrecomputeToJitMessage{pj::CibaDeniedRelay{at::CibaDenied{"p", "a", "r", 1}}}),
       "CibaDeniedRelay(CibaDenied { pending_id: \"p\", agent_instance_id: \"a\", reason: \"r\", denied_at: 1 })"},
      {render(pj::PrecomputeToJitMessage{pj::IntentClearMessage{4, std::nullopt}}),
       "IntentClear(IntentClearMessage { session_id: 4, txn_id: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The table took a copy of relay, so it can be extended here. Constraints must appear as bare
  // JSON inside Some(), while purpose is quoted like other strings.
  relay.constraints = vesk_json::Value::parse(R"({"require_pop":true})");
  relay.purpose = "why";
  const std::string with = render(pj::JitToPrecomputeMessage{relay});
  EXPECT_NE(with.find(R"(constraints: Some({"require_pop":true}), purpose: Some("why"), txn_id: None)"),
            std::string::npos)
      << with;
}

namespace asmb = vesk_ipc::messages::assembler;

// The JIT's frames in a log line: token, key and proof by length only,
// also inside a poll result's bundle.
TEST(Render, TqsToAssemblerMessagesRedactKeyMaterial) {
  // In decimal the fill bytes are 90 for the token, 119 for the key and 102 for the proof, the
  // numbers searched for at the end.
  asmb::TokenDelivery d;
  d.session_id = 42;
  d.token_bytes.assign(184, 0x5A);
  std::ranges::fill(d.response_key.span(), std::uint8_t{0x77});
  d.pop_proof.assign(64, 0x66);
  d.pop_envelope = asmb::PopV2Envelope{{}, {}, {}, "POST", "https://rs.example/x"};
  asmb::PollResult poll{vesk_trust::PendingStatus::Approved, std::move(d), std::nullopt};
  const std::string text = vesk_ipc::messages::render(asmb::TqsToAssemblerMessage{std::move(poll)});
  // The cut at 70 characters falls inside the name TokenDelivery; it only has to show that the
  // bundle is rendered in place within Some().
  EXPECT_EQ(text.substr(0, 70), "PollResult(PollResult { status: Approved, ready_bundle: Some(TokenDeli");
  EXPECT_NE(text.find("token_bytes: <redacted: 184 bytes>, response_key: <redacted: 32 bytes>"), std::string::npos) << text;
  EXPECT_NE(text.find("pop_proof: <redacted: 64 bytes>"), std::string::npos) << text;
  // The envelope is not secret as a whole: its URL must stay readable in the log.
  EXPECT_NE(text.find("canonical_url: \"https://rs.example/x\""), std::string::npos) << text;
  // Pairs are searched because a single 90 could also be part of an unrelated number, whereas a
  // printed list would repeat the value.
  for (const char* leaked : {"90, 90", "119, 119", "102, 102"}) EXPECT_EQ(text.find(leaked), std::string::npos) << leaked;

  // Enum values are rendered by name, not by number.
  EXPECT_EQ(vesk_ipc::messages::render(asmb::TqsToAssemblerMessage{asmb::ModeSignal{asmb::AssemblerMode::Draining}}),
            "ModeSignal(ModeSignal { mode: Draining })");
  EXPECT_EQ(vesk_ipc::messages::render(asmb::TqsToAssemblerMessage{asmb::RequestRejected{"r1", "no"}}),
            "RequestRejected(RequestRejected { request_id: \"r1\", reason: \"no\" })");
}

}  // namespace messages_render_test
