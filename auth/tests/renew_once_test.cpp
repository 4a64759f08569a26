// One renewal end to end: the independent fake AS over HTTPS (test CA) and
// over the supervisor relay, the new session handed to the fake precompute
// on a real socket, and the step texts of a renewal that stops early.
#include <gtest/gtest.h>

#include "../../as-client/tests/support.hpp"
#include "auth/channel.hpp"
#include "auth/renewal_loop.hpp"
#include "fake_tqs.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "keystore/memory.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace auth_test;
using namespace test_support;
using as_client_test::hex;
using vesk_auth::renewal_loop::RenewalLoopConfig;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using vesk_ipc::messages::auth_tqs::SetSessionContext;

const std::array<std::uint8_t, 16> kKid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const std::array<std::uint8_t, 16> kOrgId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kInstance = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                                0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

class RenewOnce : public ::testing::Test {
 protected:
  Rt rt;
  as_client_test::TempDir dir;
  as_client_test::FakeRenewalAs fake;
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> store = vesk_keystore::memory::MemoryKeyStore::create();
  vesk_http::Client client = vesk_auth::renewal_client::make_renewal_http_client(as_client_test::trusting_test_ca());

  RenewOnce() {
    fake.org_id_hex = hex(kOrgId);
    rt.run(store->generate_ik("ik-1"));
  }
  RenewalLoopConfig config(std::string url, std::string tqs_path) {
    RenewalLoopConfig c;
    c.auth_server_url = std::move(url);
    c.keystore = store;
    c.renewal_cell = std::make_shared<vesk_auth::renewal_loop::RenewalCell>();
    rt.run(c.renewal_cell->set("ik-1"));
    c.tqs = vesk_auth::channel::UnixTqsIpc::create(std::move(tqs_path));
    c.metadata = store;
    c.pinned_ik_sp = as_client_test::server_ik_sp();
    c.rex3dh_kid = kKid;
    c.org_id = kOrgId;
    c.agent_instance_id = kInstance;
    return c;
  }
  std::expected<vesk_auth::renewal_loop::InstalledSession, vesk_auth::renewal_loop::RenewFailure> renew(
      const RenewalLoopConfig& c, std::string key = "ik-1") {
    return rt.run(vesk_auth::renewal_loop::renew_once(client, c, std::move(key)));
  }
  // The session context a restart would hand over again.
  std::optional<Bytes> persisted_context() {
    auto blob = rt.run(store->load_key("ik-1-session-ctx", vesk_keystore::KeyPurpose::SessionContext));
    if (!blob) return std::nullopt;
    return Bytes(blob->span().begin(), blob->span().end());
  }
  // The hand-over the precompute saw carries exactly the session the fake
  // AS made.
  void expect_handed_over(const RawFrame& frame) {
    ASSERT_EQ(frame.type, 16);
    auto ctx = SetSessionContext::decode(frame.payload);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->session_id, "sess-2");
    EXPECT_EQ(hex(ctx->k_session_root.span()), fake.last["k_session_root"].get<std::string>());
    EXPECT_EQ(hex(ctx->sek_public), std::string(64, 'b'));
    EXPECT_EQ(hex(ctx->verifier_secret.span()), std::string(64, 'a'));
    EXPECT_EQ(hex(ctx->tqs_secret.span()), std::string(64, '0'));
    EXPECT_EQ(ctx->sek_id, 0u);
    EXPECT_EQ(ctx->policy_epoch, static_cast<std::uint64_t>(fake.now) / 300);
    EXPECT_EQ(std::string(ctx->audience.begin(), ctx->audience.end()), "scope-2");
    EXPECT_EQ(std::string(ctx->client_id.begin(), ctx->client_id.end()), "ik-1");
  }
};

TEST_F(RenewOnce, HttpsThenRelayEachHandTheNewSessionToThePrecompute) {
  AutoTqs precompute(dir.file("tqs.sock"));
  TestServer server(as_client_test::pki().localhost);
  fake.serve(server);
  auto c = config(server.base_url(), precompute.path());

  auto direct = renew(c);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(fake.last["pop_ok"].get<bool>());
  EXPECT_EQ(hex(direct->k_session_root.span()), fake.last["k_session_root"].get<std::string>());
  auto frames = precompute.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(precompute.hello(), (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 2}));
  expect_handed_over(frames[0]);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(persisted_context(), frames[0].payload);

  // The same renewal through the relay: nothing more reaches the direct
  // server, and the second session goes over the same TQS connection.
  as_client_test::FakeRelay relay(dir.file("sup.sock"),
                                  [&](const as_client_test::FakeRelay::Request& r) { return fake.relayed(r); });
  c.relay_socket = dir.file("sup.sock");
  auto relayed = renew(c);
  ASSERT_TRUE(relayed.has_value()) << relayed.error().message();
  EXPECT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
  frames = precompute.wait_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  expect_handed_over(frames[1]);
  // Each acknowledged renewal replaces the kept context.
  EXPECT_EQ(persisted_context(), frames[1].payload);
}

// A renewal that stops early names its step and sends nothing to the TQS.
TEST_F(RenewOnce, FailedStepsNameTheStepAndSendNothing) {
  AutoTqs precompute(dir.file("tqs.sock"));
  TestServer server(as_client_test::pki().localhost);
  fake.serve(server);
  TestServer busy(as_client_test::pki().localhost);
  busy.route("POST", "/v1/agent/x3dh/prekey", [](const RecordedRequest&) { return Reply{503, {}, "busy"}; });

  auto ok = config(server.base_url(), precompute.path());
  auto busy_as = config(busy.base_url(), precompute.path());
  auto wrong_pin = ok;
  wrong_pin.pinned_ik_sp = as_client_test::other_ik_sp();
  const struct {
    const RenewalLoopConfig* config;
    std::string key;
    std::string want;  // a prefix
  } cases[] = {
      {&ok, "nope", "load_ik_public(nope): "},
      {&busy_as, "ik-1", "fetch_prekey: agent re-X3DH endpoint returned status 503"},
      {&wrong_pin, "ik-1", "install_renewed_session_ks: "},
  };
  for (const auto& c : cases) {
    auto r = renew(*c.config, c.key);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
  }
  EXPECT_TRUE(precompute.frames().empty());

  // The TQS gone: the session was installed but the hand-over fails.
  auto no_tqs = config(server.base_url(), dir.file("absent.sock"));
  auto r = renew(no_tqs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("send_session_context: ", 0), 0u) << r.error().message();
  // The server has superseded the previous session all the same: the
  // renewed one is what a restart must hand over, and it is kept.
  EXPECT_TRUE(persisted_context().has_value());
}

}  // namespace
