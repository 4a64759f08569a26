// The assembler mint service through a connected socket pair: refusals in
// their order with what becomes of the partial token, the scope ceiling and
// the approval gate on scopes that name no action or more than one, holds
// and polls.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "ipc/framing.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/tool_call.hpp"
#include "jit_test_support.hpp"
#include "tqs_jit/holds.hpp"
#include "tqs_jit/mint_service.hpp"

namespace {

using namespace jit_test;
namespace as = vesk_ipc::messages::assembler;
namespace ms = vesk_tqs_jit::mint_service;
using vesk_ipc::timed_write::SharedTimedWriter;
using vesk_tqs_jit::state::Socket;

struct MintTest : JitFixture {
  std::shared_ptr<Socket> ours = std::make_shared<Socket>(io);
  Socket theirs{io};
  SharedTimedWriter writer{ours, vesk_tqs_jit::state::kLinkWriteLimit, vesk_ipc::timed_write::OnExpiry::ShutdownWrite};

  MintTest() {
    boost::asio::local::connect_pair(*ours, theirs);
    st->require_intent_capture = false;  // unbound tokens: the opt-out
    st->mint_policy_known = true;        // the defaults below are a policy's
  }

  static as::PrepareInvocation request(std::string scope = kReadScope) {
    as::PrepareInvocation r;
    r.agent_instance_id = "agent-1";
    r.scope_json = bytes_of(scope);
    r.http_method = "post";
    r.target_rs_url = "https://rs.example/x";
    r.aud_hash.fill(0xa5);
    return r;
  }

  // Serves one request and returns the frame it answered with.
  vesk_ipc::framing::Frame serve(as::PrepareInvocation r) {
    auto served = run(ms::handle_prepare(*st, writer, std::move(r)));
    EXPECT_TRUE(served) << served.error().message();
    return std::move(*run(vesk_ipc::framing::read_frame(theirs)));
  }

  std::string rejection(as::PrepareInvocation r) {
    auto f = serve(std::move(r));
    if (f.type != as::type::kRequestRejected) return "<type " + std::to_string(f.type) + ">";
    return as::RequestRejected::decode(f.payload.span())->reason;
  }

  void set_policy(std::vector<std::string> allowed, bool require_ciba, std::vector<std::string> gated) {
    st->allowed_actions.value = std::move(allowed);
    st->require_ciba = require_ciba;
    st->ciba_actions.value = std::move(gated);
  }
};

TEST_F(MintTest, RefusalsInOrderAndWhereThePartialTokenGoes) {
  // Suspension comes first, even before an empty pool.
  st->minting_suspended = true;
  st->mint_policy_known = false;
  EXPECT_EQ(rejection(request()), "SessionSuspended");
  st->minting_suspended = false;
  // Without a mint policy nothing is minted: no ceiling and no approval
  // gate are known yet. Before the pool is looked at.
  EXPECT_EQ(rejection(request()), ms::kNoMintPolicy);
  st->mint_policy_known = true;
  EXPECT_EQ(rejection(request()), "JIT pool empty");

  fill_pool(3);
  st->idp_binding.value = bytes_of("{not json");
  EXPECT_EQ(rejection(request()), "IdpTokenInvalid: staged idp_binding rejected by strict parser");
  st->idp_binding.value = bytes_of(R"({"v":1,"unknown":true})");
  EXPECT_EQ(rejection(request()), "IdpTokenInvalid: staged idp_binding rejected by strict parser");
  EXPECT_EQ(pool_size(), 3u);
  st->idp_binding.value.reset();

  set_policy({}, true, {});
  EXPECT_EQ(rejection(request()), "CibaGate: policy requires CIBA but runtime CIBA is disabled");
  EXPECT_EQ(pool_size(), 3u);
  EXPECT_EQ(events("tqs.ciba.required_but_flag_disabled"), 1u);
  set_policy({}, false, {});

  // A pre-crypto refusal of the finalize step hands the token back.
  st->require_intent_capture = true;
  EXPECT_EQ(rejection(request()), "IntentCaptureRequired");
  EXPECT_EQ(pool_size(), 3u);
  st->require_intent_capture = false;

  auto f = serve(request());
  ASSERT_EQ(f.type, as::type::kTokenDelivery);
  auto d = *as::TokenDelivery::decode(f.payload.span());
  EXPECT_EQ(d.session_id, 42u);
  EXPECT_EQ(d.pop_proof.size(), 64u);
  EXPECT_EQ(d.pop_envelope->method_upper, "POST");
  EXPECT_EQ(d.pop_envelope->tool_args_hash, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(pool_size(), 2u);
}

TEST_F(MintTest, TheCeilingRefusesActionsOutsideItAndScopesNamingNone) {
  set_policy({"read"}, false, {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"write"})", "ScopeExceedsCeiling: write"},
      {R"({"actions":["read","write"]})", "ScopeExceedsCeiling: write"},
      {R"({"tool":"t"})", "ScopeExceedsCeiling: requested scope names no action"},
      {"not json", "ScopeExceedsCeiling: requested scope names no action"},
  };
  fill_pool(1);
  for (const auto& [scope, reason] : cases) EXPECT_EQ(rejection(request(scope)), reason) << scope;
  EXPECT_EQ(pool_size(), 1u);
  EXPECT_EQ(serve(request(R"({"action":["read",3]})")).type, as::type::kTokenDelivery);
}

TEST_F(MintTest, TheGateHoldsScopesItCannotClearAndRefusesThoseItCannotShow) {
  st->ciba_enabled = true;
  set_policy({}, true, {"delete"});
  fill_pool(4);
  // Not gated: minted at once.
  EXPECT_EQ(serve(request()).type, as::type::kTokenDelivery);
  // No action named: the gate fires; nothing single to approve, so refused
  // with the token returned.
  EXPECT_EQ(rejection(request(R"({"tool":"t","resource":"r"})")), "CibaGate: unverifiable scope for approval digest");
  // The person would be shown "read" while "delete" rides along.
  EXPECT_EQ(rejection(request(R"({"tool":"t","action":"read","actions":["delete"],"resource":"r"})")),
            "CibaGate: unverifiable scope for approval digest");
  EXPECT_EQ(pool_size(), 3u);

  // A gated action is held: no precompute link here, so the relay is only
  // logged, and the assembler is told to poll.
  auto f = serve(request(R"({"tool":"t","action":"delete","resource":"r"})"));
  ASSERT_EQ(f.type, as::type::kPendingReply);
  auto reply = *as::PendingReply::decode(f.payload.span());
  EXPECT_EQ(reply.poll_interval_ms, 1000u);
  EXPECT_EQ(reply.reason, "awaiting_ciba");
  const auto& entry = st->pending->map.at(reply.pending_id);
  EXPECT_EQ(reply.expires_at, entry.created_at + 120);
  EXPECT_EQ(events("tqs.ciba.relay_no_channel"), 1u);
  EXPECT_EQ(pool_size(), 2u);

  auto poll = run(ms::handle_token_status_poll(*st, reply.pending_id));
  EXPECT_EQ(poll.status, pt::PendingStatus::Pending);
  EXPECT_FALSE(poll.reason);
  // Another session's hold is answered exactly like an unknown one.
  st->material.value.session_id = 43;
  poll = run(ms::handle_token_status_poll(*st, reply.pending_id));
  EXPECT_EQ(poll.status, pt::PendingStatus::Error);
  EXPECT_EQ(poll.reason, "unknown_pending_id");
  EXPECT_EQ(events("tqs.ciba.poll_session_mismatch"), 1u);
}

// A drain while a request waits between its ceiling check and its token:
// here it waits for the session material, which the test holds as the loop
// would while it replaces the session. Meanwhile the session is drained,
// replaced, stocked, given a narrower ceiling and resumed. The request
// checked "write" against the drained session's ceiling; it must not mint
// that for the new session: it is refused and the token it took dropped.
TEST_F(MintTest, ADrainWhileARequestWaitsRefusesItAndDropsItsToken) {
  set_policy({"write", "read"}, false, {});
  fill_pool(1);
  auto held = st->material.mutex.try_lock();
  ASSERT_TRUE(held);
  auto served = asio::co_spawn(io, ms::handle_prepare(*st, writer, request(R"({"action":"write"})")), asio::use_future);
  io.restart();
  io.poll();
  ASSERT_NE(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto drained = asio::co_spawn(io, vesk_tqs_jit::state::drain_pool_and_suspend(*st), asio::use_future);
  io.poll();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto next = brelk_test::known_tqs_material();
  next.session_id = 43;
  next.session_id_text = "43";
  st->material.value = std::move(next);
  fill_pool(1);
  set_policy({"read"}, false, {});
  st->minting_suspended = false;
  held->unlock();
  io.poll();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  auto f = std::move(*run(vesk_ipc::framing::read_frame(theirs)));
  ASSERT_EQ(f.type, as::type::kRequestRejected);
  EXPECT_EQ(as::RequestRejected::decode(f.payload.span())->reason, "SessionSuspended");
  EXPECT_EQ(pool_size(), 0u);
  // The next request sees the new session's ceiling.
  fill_pool(1);
  EXPECT_EQ(rejection(request(R"({"action":"write"})")), "ScopeExceedsCeiling: write");
}

TEST_F(MintTest, AFullPendingTableRefusesAndWipesTheToken) {
  st->ciba_enabled = true;
  set_policy({}, true, {});
  fill_pool(3);
  for (int i = 0; i < 99; ++i) {
    pt::PendingEntry e;
    e.pending_id = pt::new_pending_id();
    st->pending->map.emplace(e.pending_id, std::move(e));
  }
  EXPECT_EQ(serve(request()).type, as::type::kPendingReply);  // the 100th
  EXPECT_EQ(rejection(request()), "pending capacity exceeded");
  EXPECT_EQ(pool_size(), 1u);
  EXPECT_EQ(st->pending->map.size(), 100u);
}

}  // namespace
