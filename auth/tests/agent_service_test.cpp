// The agent service: status records, the registration flow end to end (fake
// supervisor relay, independent fake AS, fake precompute on real sockets),
// the refusals that must come before the authorization server is asked, the
// mint-policy re-push and revocation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../as-client/tests/support.hpp"
#include "as_client/metadata.hpp"
#include "auth/agent_service.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "fake_tqs.hpp"
#include "keystore/memory.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace auth_test;
using namespace test_support;
using vesk_auth::agent_service::AgentService;
using vesk_auth::agent_service::AgentState;
using vesk_auth::agent_service::RegisterAgentRequest;
using vesk_auth::agent_service::RegistrationConfig;
using vesk_auth::agent_service::RetryOutcome;
using vesk_auth::channel::AgentRecord;
using vesk_auth::channel::UnixTqsIpc;
using vesk_keystore::KeyPurpose;

// 36 characters, four of them hyphens, so the 32 hex digits the UUID check asks for. The length
// enters the over-long class name below, and the text ends each expected instance id.
constexpr const char* kUser = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";

// The fixture token in the form register_agent takes as its second argument: encoded bytes as
// base64url text. Passing it spares a test the fetch from the admin endpoint.
std::string provided_token() {
  auto bytes = as_client_test::org_token().encode();
  return brelk::codec::base64url_encode(bytes);
}

// Gives back whatever the test last put in `answer`, whichever class and user are asked about.
// Each evaluation returns a copy, so one engine can serve a whole table of cases by assigning
// `answer` between registrations.
class StubEngine final : public vesk_auth::policy::PolicyEngine {
 public:
  std::expected<vesk_trust::PolicyDecision, vesk_auth::policy::PolicyError> answer;
  boost::asio::awaitable<std::expected<vesk_trust::PolicyDecision, vesk_auth::policy::PolicyError>> evaluate(
      std::string, std::string) override {
    co_return answer;
  }
  // Hands out no stream: the tests here set states and decisions themselves, and none is driven by
  // a policy directive.
  boost::asio::awaitable<std::expected<vesk_auth::policy::DirectiveStream, vesk_auth::policy::PolicyError>>
  subscribe_directives() override {
    co_return std::unexpected(vesk_auth::policy::PolicyError{vesk_auth::policy::PolicyError::Kind::AlreadySubscribed, {}});
  }
  boost::asio::awaitable<std::expected<std::uint64_t, vesk_auth::policy::PolicyError>> current_epoch() override {
    co_return 0;
  }
};

// The retry tests lean on "key-1": the service looks up the stored decision under the record's
// client_id, which is why they store it as "key-1-policy". The id is a parameter with "c-u" as the
// default the retries name.
AgentRecord record(std::string id = "c-u") {
  return AgentRecord{std::move(id), "key-1", "ab", vesk_trust::TrustLevel::Enrolled, vesk_json::Value::object(), "s-1"};
}

// Whole strings are compared, so member order counts as well as content. An unregistered status
// has neither record nor reason, a registered one has no reason, and quotes inside a reason must
// come out escaped.
TEST(AgentStatus, JsonPerState) {
  using vesk_auth::agent_service::AgentStatus;
  const std::string rec =
      R"({"agent_instance_id":"c-u","client_id":"key-1","ik_fingerprint":"ab","trust_level":"Enrolled","scope_ceiling":{},"session_id":"s-1"})";
  EXPECT_EQ(*AgentStatus{AgentState{}}.to_json(), R"({"status":"unregistered"})");
  EXPECT_EQ(*AgentStatus{AgentState::registered(record())}.to_json(), R"({"status":"registered","record":)" + rec + "}");
  EXPECT_EQ(*AgentStatus{AgentState::degraded(record(), "why \"x\"")}.to_json(),
            R"({"status":"degraded","record":)" + rec + R"(,"reason":"why \"x\""})");
  EXPECT_EQ(*AgentStatus{AgentState::revoked(record(), "r")}.to_json(),
            R"({"status":"revoked","record":)" + rec + R"(,"reason":"r"})");
}

// Each test gets its own runtime, directory and empty key store, so sockets and records do not
// carry over from one test to the next. Within a test, several services built by config() share
// the one store.
class Service : public ::testing::Test {
 protected:
  Rt rt;
  as_client_test::TempDir dir;
  // The settings the daemon's entry would have read.
  std::optional<std::string> relay_socket;
  // Copied by config() when it is called, like relay_socket: a test has to set it before it builds
  // the service, and a later change does not reach a service already built.
  std::optional<std::string> rs_allowlist_verified;
  // Serves as both the key store and the secure store of the service, so a test can read back
  // through it what a registration stored, or plant a record for a retry to find.
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> store = vesk_keystore::memory::MemoryKeyStore::create();

  // The two URLs use the reserved .invalid domain, which does not resolve: a test that reaches
  // either by mistake fails instead of talking to a real host. Tests that go direct replace them
  // with a local server's address, the others set relay_socket first.
  RegistrationConfig config(std::shared_ptr<vesk_auth::channel::TqsIpc> tqs) {
    RegistrationConfig c;
    c.as_url = "https://unused.invalid";
    c.pinned_ik_sp = {as_client_test::server_ik_sp()};
    c.admin_auth_url = "https://admin.invalid";
    c.as_client = vesk_as_client::ASClient(as_client_test::trusting_test_ca());
    c.tqs = std::move(tqs);
    c.keystore = store;
    c.secure_store = store;
    c.as_relay_socket = relay_socket;
    c.rs_allowlist_verified = rs_allowlist_verified;
    return c;
  }
  std::expected<RetryOutcome, vesk_auth::error::AdminError> retry(AgentService& s, std::string id) {
    return rt.run(s.retry_mint_policy_push(std::move(id)));
  }
  // Success becomes the text "ok", so a registration that should have been refused shows up as a
  // plain mismatch against the expected message.
  std::string register_error(AgentService& s, RegisterAgentRequest req, std::optional<std::string> token) {
    auto r = rt.run(s.register_agent(std::move(req), std::move(token)));
    return r ? std::string("ok") : r.error().message();
  }
};

// Walks the refusals in the order the service meets them and shows that none reaches the
// authorization server. The evidence is the counter in the relay, the empty renewal cell and the
// unregistered status at the end.
TEST_F(Service, RefusalsBeforeTheAuthorizationServer) {
  auto tqs = UnixTqsIpc::create(dir.file("none.sock"));
  AgentService bare(tqs, std::nullopt, nullptr);
  brelk::log::Capture logs;
  EXPECT_EQ(register_error(bare, {"c", kUser, std::nullopt, std::nullopt}, std::nullopt),
            "admin backend error: registration requires v6.3.0 RegistrationConfig");
  // The warning is logged although the registration fails for want of a configuration: the policy
  // check runs first, and without an engine it permits the agent.
  EXPECT_EQ(logs.find("check_registration: no policy engine configured — DEV STUB ACTIVE. All registrations "
                      "permitted with default TrustLevel::Enrolled.")
                .size(),
            1u);
  EXPECT_EQ(*rt.run(bare.status()).to_json(), R"({"status":"unregistered"})");

  auto engine = std::make_shared<StubEngine>();
  relay_socket = dir.file("sup.sock");
  AgentService s(tqs, config(tqs), engine);
  using PE = vesk_auth::policy::PolicyError;
  vesk_trust::PolicyDecision deny;
  // Denied and at the unsupported trust level at once. The case expects the denial text, so this
  // pins that the policy result is looked at before the trust level.
  deny.result = vesk_trust::PolicyResult::Deny;
  deny.trust_level = vesk_trust::TrustLevel::HumanConfirmed;
  // Only the trust level is changed here; the result keeps its default, so the refusal can come
  // from the level alone.
  vesk_trust::PolicyDecision t3;
  t3.trust_level = vesk_trust::TrustLevel::HumanConfirmed;
  // Every relayed call would reach this relay; none may.
  std::atomic<int> relayed{0};
  // Answers 500 so that a call that does slip through ends quickly; the count, not the reply, is
  // what the test judges at the end.
  as_client_test::FakeRelay relay(dir.file("sup.sock"), [&](const as_client_test::FakeRelay::Request&) {
    ++relayed;
    return as_client_test::FakeRelay::status(500);
  });

  // The instance id is class, hyphen, user. 200 - 1 - 36 + 1 gives 164 letters, and 164 + 1 + 36
  // is one more than the limit of 200, so the case sits exactly on the first refused length.
  const std::string long_class(200 - 1 - std::string(kUser).size() + 1, 'k');  // 201 bytes in all
  // Starts from the default decision and replaces the ceiling only, so whatever refusal a case
  // gets is due to the ceiling text it names.
  auto with_ceiling = [](const char* ceiling) {
    auto d = vesk_trust::default_policy_decision();
    d.scope_ceiling = vesk_json::Value::parse(ceiling);
    return d;
  };
  // Closes the ceiling refusals. Cases that leave it off stop earlier in the message and pin only
  // its beginning.
  const std::string fix = " — correct the agent class's scope_ceiling";
  // Each row is one registration and the start of the message it must give. The user "5a5a"
  // doubles as a marker: the UUID is checked after the ceiling, so a row with that user and an
  // acceptable ceiling proves the ceiling passed by failing on the UUID instead. The token "a+b"
  // is refused because "+" belongs to the standard base64 alphabet, not the URL one.
  const struct {
    std::expected<vesk_trust::PolicyDecision, PE> answer;
    RegisterAgentRequest req;
    std::optional<std::string> token;
    // Compared as a prefix, so a row can leave out a tail it does not want to fix, such as the
    // decoder's own words after "not base64url: ".
    std::string want;
  } cases[] = {
      {std::unexpected(PE{PE::Kind::EntityLookupFailed, "gold"}), {"c", kUser, {}, {}}, provided_token(),
       "admin backend error: policy evaluation failed: entity lookup failed: gold"},
      {deny, {"c", kUser, {}, {}}, provided_token(),
       std::string("admin request invalid: registration denied by policy for class=c user=") + kUser},
      {t3, {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: T3 trust level not supported at launch — see deferred-features tracker"},
      {vesk_trust::default_policy_decision(), {"c", kUser, {}, {}}, "a+b",
       "admin request invalid: provided org_token not base64url: "},
      {vesk_trust::default_policy_decision(), {"c", "5a5a", {}, {}}, provided_token(),
       "admin request invalid: invalid subject_user_id UUID: expected 32 hex chars, got 4"},
      {vesk_trust::default_policy_decision(), {long_class, kUser, {}, {}}, provided_token(),
       "admin request invalid: agent_instance_id exceeds 200 character limit (named pipe constraint)"},
      // A limit its readers would take for none: no identity binding, no
      // ceiling on actions or audiences.
      {with_ceiling(R"({"idp_binding_requirement":"OIDC"})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.idp_binding_requirement \"OIDC\" is not one of \"oidc\", \"spiffe\", "
       "\"both\" (exact, lower case)" + fix},
      {with_ceiling(R"({"idp_binding_requirement":"oidc "})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.idp_binding_requirement \"oidc \" is not one of"},
      {with_ceiling(R"({"idp_binding_requirement":null})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.idp_binding_requirement must be one of \"oidc\", \"spiffe\", "
       "\"both\", not a JSON null" + fix},
      {with_ceiling(R"({"actions":"read"})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.actions must be an array of strings" + fix},
      {with_ceiling(R"({"actions":["read"],"audiences":{"0":"rs"}})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.audiences must be an array of strings" + fix},
      {with_ceiling(R"({"audiences":["rs",1]})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.audiences must be an array of strings" + fix},
      {with_ceiling(R"({"actions":[],"audiences":["rs"]})"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling.actions lists no action, which the JIT would read as no action "
       "ceiling"},
      // A ceiling that is no object reads downstream as no ceiling at all;
      // refused in the token request's words, whatever its kind.
      {with_ceiling(R"(["read"])"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON array" + fix},
      {with_ceiling(R"([{"actions":["read"]}])"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON array" + fix},
      {with_ceiling(R"("read")"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON string" + fix},
      {with_ceiling("true"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON boolean" + fix},
      {with_ceiling("7"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON number" + fix},
      {with_ceiling("-1.5e3"), {"c", kUser, {}, {}}, provided_token(),
       "admin request invalid: scope_ceiling has unexpected shape (expected null or object), not a JSON number" + fix},
      // Null states no limit, as an empty object does: on to the next step.
      {with_ceiling("null"), {"c", "5a5a", {}, {}}, provided_token(), "admin request invalid: invalid subject_user_id UUID: "},
      // The three texts and well-formed lists pass on to the next step.
      {with_ceiling(R"({"idp_binding_requirement":"spiffe","actions":["read"],"audiences":["rs"]})"), {"c", "5a5a", {}, {}},
       provided_token(), "admin request invalid: invalid subject_user_id UUID: "},
  };
  // One service takes all the rows in turn, so a refusal must also leave nothing behind that would
  // change the outcome of the next row.
  for (const auto& c : cases) {
    engine->answer = c.answer;
    auto got = register_error(s, c.req, c.token);
    // An answer shorter than the expected text fails too, since substr then returns all of it and
    // the two differ. The full answer is printed on failure, because the comparison shows only its
    // beginning.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  // A refused IdP binding comes before the AS too.
  vesk_auth::idp_authn::IdpAuthnConfig idp;
  // One issuer with a key URL and without the Entra profile is enough to turn identity binding on
  // for this service.
  idp.org.issuers.push_back({"https://issuer.invalid", std::string("https://issuer.invalid/keys"), false});
  // A JWT has parts separated by dots; this text has none, so it is refused by its form, with no
  // key to fetch first.
  idp.token_source = std::make_shared<vesk_auth::idp_token_source::EnvTokenSource>("not-a-jwt");
  // The last row left a decision that demands a "spiffe" binding. Going back to the default makes
  // the configured token the only thing that can be refused here.
  engine->answer = vesk_trust::default_policy_decision();
  AgentService with_idp = AgentService(tqs, config(tqs), engine).with_idp_authn_config(std::move(idp));
  EXPECT_EQ(register_error(with_idp, {"c", kUser, {}, {}}, provided_token()),
            "admin request invalid: Pattern-X idp_binding rejected (0x0037)");
  // Covers the service with identity settings as well: both were built by config() after
  // relay_socket was set, so both would have called this relay.
  EXPECT_EQ(relayed.load(), 0);
  EXPECT_FALSE(rt.run(s.registered_key_id()->get()).has_value());
  EXPECT_EQ(*rt.run(s.status()).to_json(), R"({"status":"unregistered"})");
}

// One relayed registration end to end: the precompute sees the hand-over,
// then the destination policy, then the mint policy with sequence 0.
TEST_F(Service, RelayedRegistrationReachesThePrecompute) {
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  // Filled by the relay's handler with the fake server's answer and read below for the session
  // root the server derived. It is declared before the relay, which refers to it, so it is
  // destroyed after it.
  nlohmann::json last;
  as_client_test::FakeRelay relay(dir.file("sup.sock"), [&](const as_client_test::FakeRelay::Request& req) {
    last = as_client_test::register_via_fake_as(req);
    return as_client_test::relayed_registration_reply(last);
  });
  // Has to come before config() on the next line, which copies it; otherwise the service would be
  // built without a relay and try the unusable direct URL.
  relay_socket = dir.file("sup.sock");
  AgentService s(tqs, config(tqs), nullptr);

  auto r = rt.run(s.register_agent({"c", kUser, std::nullopt, std::nullopt}, provided_token()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Any other reply kind makes std::get throw, which ends the test as a failure rather than
  // reading a wrong alternative.
  auto& enrolled = std::get<vesk_ipc::messages::v070::Enrolled>(r->value);
  const std::string instance = std::string("c-") + kUser;
  EXPECT_EQ(enrolled.agent_instance_id, instance);
  EXPECT_EQ(enrolled.session_id, "sess-1");

  // Stops the test unless exactly three frames came, as the checks below index all three.
  auto frames = precompute.wait_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(precompute.hello(), (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 2}));
  EXPECT_EQ(frames[0].type, 16);
  auto handed = vesk_ipc::messages::auth_tqs::SetSessionContext::decode(frames[0].payload);
  ASSERT_TRUE(handed.has_value());
  // Client and server each derive the session root on their own, and it is compared here across
  // the two: equal values show that the precompute was handed the very session the server holds.
  EXPECT_EQ(as_client_test::hex(handed->k_session_root.span()), last["k_session_root"].get<std::string>());
  // No verified list is set, so the list is empty, yet it is still sent as a frame of its own. It
  // must arrive before the mint policy, so the destinations are settled by the time minting is
  // allowed.
  EXPECT_EQ(frames[1].type, 87);
  EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), R"({"rs_allowlist":[]})");
  EXPECT_EQ(frames[2].type, 20);
  auto pushed = vesk_ipc::messages::auth_tqs::SetMintPolicy::decode(frames[2].payload);
  EXPECT_EQ(pushed->policy_seq, 0u);
  // The whole text is compared, member order included. Its session_id is the number 0, not the
  // "sess-1" of the enrolment, and require_intent_capture is true by default; the re-push test
  // relies on that default to tell a stored decision from a fresh one.
  EXPECT_EQ(std::string(pushed->policy_json.begin(), pushed->policy_json.end()),
            R"({"agent_instance_id":")" + instance +
                R"(","session_id":0,"trust_level":"Enrolled","scope_ceiling":{},"require_ciba":false,)"
                R"("ciba_actions":[],"max_calls":null,"ephemeral":false,"purpose_required":false,)"
                R"("require_intent_capture":true})");

  // The renewal cell names the registered key; the three records are kept.
  auto key_id = rt.run(s.registered_key_id()->get());
  ASSERT_TRUE(key_id.has_value());
  EXPECT_EQ(*key_id, enrolled.client_id);
  namespace mp = vesk_auth::metadata_persistence;
  auto ctx = rt.run(store->load_key(mp::session_ctx_key_id(*key_id), KeyPurpose::SessionContext));
  ASSERT_TRUE(ctx.has_value());
  // The stored context is byte for byte the payload that was handed over, so a restart can give
  // the precompute the same session again.
  EXPECT_EQ(Bytes(ctx->begin(), ctx->end()), frames[0].payload);
  auto identity = rt.run(store->load_key(mp::identity_key_id(*key_id), KeyPurpose::IdentityMetadata));
  EXPECT_EQ(identity->view(), std::string(R"({"agent_class":"c","subject_user_id":")") + kUser + "\"}");
  EXPECT_TRUE(rt.run(store->load_key(mp::policy_key_id(*key_id), KeyPurpose::PolicyMetadata)).has_value());

  // The client id and fingerprint are taken from the enrolment reply, so this also checks that the
  // status reports the same key the caller was told about.
  auto status = *rt.run(s.status()).to_json();
  EXPECT_EQ(status, R"({"status":"registered","record":{"agent_instance_id":")" + instance + R"(","client_id":")" +
                        enrolled.client_id + R"(","ik_fingerprint":")" + enrolled.ik_fingerprint +
                        R"(","trust_level":"Enrolled","scope_ceiling":{},"session_id":"sess-1"}})");

  // Revoking empties the renewal cell and deletes the session context, so
  // the revoked key is not renewed, nor resumed after a restart.
  EXPECT_TRUE(rt.run(s.revoke("operator")).revoked);
  EXPECT_FALSE(rt.run(s.registered_key_id()->get()).has_value());
  EXPECT_EQ(rt.run(store->load_key(mp::session_ctx_key_id(*key_id), KeyPurpose::SessionContext)).error().kind,
            vesk_keystore::KeyStoreError::Kind::NotFound);
  // The policy record outlives the revocation: it is the session context whose removal keeps the
  // agent from being resumed.
  EXPECT_TRUE(rt.run(store->load_key(mp::policy_key_id(*key_id), KeyPurpose::PolicyMetadata)).has_value());
  EXPECT_EQ(rt.run(s.status()).state.kind, AgentState::Kind::Revoked);
  // A second revoke is refused and keeps the first reason.
  EXPECT_FALSE(rt.run(s.revoke("again")).revoked);
  EXPECT_EQ(rt.run(s.status()).state.reason, "operator");
}

// Direct HTTPS to the AS and an org token fetched from the admin endpoint
// (both on one TLS test server): a blank provided token counts as none, the
// fetch sends exactly the three members, and the fetched token is the one
// the AS derives the session from.
TEST_F(Service, DirectRegistrationWithAFetchedOrgToken) {
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  auto fetched = as_client_test::org_token();
  // Gives this token a salt of its own, so that it differs from the one provided_token() encodes
  // and a mix-up of the two would not go unnoticed.
  fetched.salt_key.fill(0x5c);
  nlohmann::json last;
  vesk_http::testing::TestServer server(as_client_test::pki().localhost);
  server.route("POST", "/v1/admin/org-token/issue", [&](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply{
        200, {}, R"({"org_token_b64":")" + brelk::codec::base64url_encode(fetched.encode()) + "\"}"};
  });
  // Passes the request body to the fake server as hex and turns its hex answer back into bytes.
  // The whole answer is kept in `last`, because the session root compared below is not read from
  // the HTTP reply.
  server.route("POST", "/v3/register_agent", [&](const vesk_http::testing::RecordedRequest& req) {
    last = as_client_test::FakeAsPeer::instance().ask({{"op", "register"},
                                                       {"server", as_client_test::server_secrets()},
                                                       {"request", as_client_test::hex(Bytes(req.body.begin(), req.body.end()))},
                                                       {"session", as_client_test::session_plain()},
                                                       {"faults", nlohmann::json::object()}});
    auto body = as_client_test::unhex(last["response"].get<std::string>());
    return vesk_http::testing::Reply{200, {}, std::string(body.begin(), body.end())};
  });
  // relay_socket is unset in this test, so the service connects to as_url itself.
  auto cfg = config(tqs);
  cfg.as_url = server.base_url();
  cfg.admin_auth_url = server.base_url();
  // The token fetch has TLS settings apart from those of as_client, so the test CA must be trusted
  // here too or the fetch would fail on the server's certificate.
  cfg.admin_tls = as_client_test::trusting_test_ca();
  AgentService s(tqs, std::move(cfg), nullptr);

  auto r = rt.run(s.register_agent({"c", kUser, std::nullopt, std::nullopt}, std::string(" \t\n")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(std::holds_alternative<vesk_ipc::messages::v070::Enrolled>(r->value));
  auto seen = server.requests();
  // Exactly one request to each route, the token first: the registration is built from the token,
  // so the server cannot be asked before the fetch has answered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/admin/org-token/issue");
  EXPECT_EQ(seen[0].body, std::string(R"({"subject_user_id":")") + kUser + R"(","agent_class":"c","requested_trust":0})");
  EXPECT_EQ(seen[1].target, "/v3/register_agent");
  auto frames = precompute.wait_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  auto ctx = vesk_ipc::messages::auth_tqs::SetSessionContext::decode(frames[0].payload);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(as_client_test::hex(ctx->k_session_root.span()), last["k_session_root"].get<std::string>());

  // A refused fetch ends the registration before the AS is asked.
  vesk_http::testing::TestServer refusing(as_client_test::pki().localhost);
  refusing.route("POST", "/v1/admin/org-token/issue",
                 [](const vesk_http::testing::RecordedRequest&) { return vesk_http::testing::Reply{403, {}, "no"}; });
  // as_url still names the first server, which works. Had the registration gone on after the
  // refused fetch, that server would have recorded a third request.
  auto cfg2 = config(tqs);
  cfg2.as_url = server.base_url();
  cfg2.admin_auth_url = refusing.base_url();
  cfg2.admin_tls = as_client_test::trusting_test_ca();
  AgentService s2(tqs, std::move(cfg2), nullptr);
  EXPECT_EQ(register_error(s2, {"c", kUser, std::nullopt, std::nullopt}, std::nullopt),
            "admin backend error: org_token fetch failed: admin auth returned error 403: no");
  // Still the two requests of the first registration.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A verified allowlist that does not parse refuses the registration with
// the other checks: no org token is fetched, the authorization server is
// not asked, the TQS hears nothing and nothing is stored. A retry can never
// make an agent Registered past it either: pushing the mint policy alone
// would leave the TQS minting for destinations nobody checked.
TEST_F(Service, UnusableVerifiedAllowlistRefusesRegistrationAndRetry) {
  // Unlike AutoTqs in the tests above, this peer is driven by hand: the test accepts the
  // connection and answers each frame itself, so it can also watch for silence.
  FakeTqs tqs_peer(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(tqs_peer.path());
  std::atomic<int> relayed{0};
  // Would complete a registration properly. If the allowlist check let one through, it would
  // succeed and fail the test plainly, not be hidden by some later error.
  as_client_test::FakeRelay relay(dir.file("sup.sock"), [&](const as_client_test::FakeRelay::Request& req) {
    ++relayed;
    return as_client_test::relayed_registration_reply(as_client_test::register_via_fake_as(req));
  });
  relay_socket = dir.file("sup.sock");
  // An object cut off after its opening brace: it cannot be parsed at all, which differs from an
  // empty list, a valid setting that allows no destination.
  rs_allowlist_verified = "{";
  AgentService s(tqs, config(tqs), nullptr);
  // Only the beginning is fixed; the parser's own words follow it. The rfind(..., 0) == 0 checks
  // below mean "starts with".
  const std::string refused = "admin backend error: VESK_RS_ALLOWLIST_VERIFIED: ";
  brelk::log::Capture logs;
  // With a provided org token, and without one (the admin endpoint,
  // admin.invalid, would fail differently had it been asked first).
  for (std::optional<std::string> token : {std::optional<std::string>(provided_token()), std::optional<std::string>()}) {
    const std::string got = register_error(s, {"c", kUser, std::nullopt, std::nullopt}, token);
    EXPECT_EQ(got.rfind(refused, 0), 0u) << got;
  }
  // The capture spans both attempts, so two records mean one for each attempt.
  const auto refusals = logs.find("verified RS allowlist unparseable — refusing to register");
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& e : refusals) {
    EXPECT_EQ(e.level, brelk::log::Level::Error);
    EXPECT_EQ(e.get("agent_instance_id"), std::string("c-") + kUser);
    EXPECT_EQ(e.get("reason").value_or("").rfind("VESK_RS_ALLOWLIST_VERIFIED: ", 0), 0u);
    // The class is not logged as a field of its own; the instance id already begins with it.
    EXPECT_FALSE(e.get("agent_class").has_value());
  }
  EXPECT_EQ(relayed.load(), 0);
  EXPECT_FALSE(rt.run(s.registered_key_id()->get()).has_value());
  EXPECT_EQ(*rt.run(s.status()).to_json(), R"({"status":"unregistered"})");
  // The refused registrations left no record behind, so the retry finds no agent, not a degraded
  // one.
  EXPECT_EQ(retry(s, std::string("c-") + kUser).error().message(), std::string("agent not found: c-") + kUser);

  // A Degraded agent with its decision stored and a live TQS session (as a
  // recovery under the same settings leaves it) stays Degraded on retry,
  // and no mint policy reaches the TQS.
  rt.run(s.set_state(AgentState::degraded(record(), "old")));
  // Stored under the record's client id so that the retry cannot stop at missing policy metadata,
  // and the allowlist is what holds it back.
  rt.run(store->store_key("key-1-policy", KeyPurpose::PolicyMetadata,
                          brelk::SecretBytes::from_string(
                              *vesk_trust::write_policy_decision(vesk_trust::default_policy_decision()))));
  vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
  ctx.session_id = "s";
  // Spawned, not run, because this thread also plays the precompute: it must accept, read the
  // context (16) and answer it (17) before it can wait for the send to finish. A blocking run here
  // would leave nobody to answer.
  auto connected = rt.spawn(tqs->send_session_context(ctx));
  Peer p = tqs_peer.accept();
  EXPECT_EQ(p.read_frame().type, 16);
  p.send_typed(17);
  ASSERT_TRUE(Rt::get(std::move(connected)).has_value());
  auto again = retry(s, "c-u");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, RetryOutcome::Kind::StillDegraded);
  // The renewal cell is empty too, which the re-push test shows to be a refusal of its own. That
  // the allowlist is named here pins it as the earlier check.
  EXPECT_EQ(again->reason.rfind("VESK_RS_ALLOWLIST_VERIFIED: ", 0), 0u) << again->reason;
  // Silence can only be seen over a stretch of time, so the open connection is watched for 200 ms
  // after the retry has already returned.
  EXPECT_TRUE(p.quiet_for(std::chrono::milliseconds(200)));
  const auto after = rt.run(s.status());
  EXPECT_EQ(after.state.kind, AgentState::Kind::Degraded);
  // The new reason goes to the caller only; the stored state keeps the one it was degraded with.
  EXPECT_EQ(after.state.reason, "old");
}

// Removes one obstacle at a time between a degraded agent and a successful push: the state, the
// stored decision, the renewal, the connection. The steps build on each other, so their order
// matters.
TEST_F(Service, MintPolicyRePush) {
  FakeTqs tqs_peer(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(tqs_peer.path());
  AgentService s(tqs, config(tqs), nullptr);
  // Hides the fixture's helper of the same name and always asks this test's one service.
  auto retry = [&](std::string id) { return rt.run(s.retry_mint_policy_push(std::move(id))); };

  EXPECT_EQ(retry("c-u").error().message(), "agent not found: c-u");
  rt.run(s.set_state(AgentState::registered(record())));
  // An agent that needs no push is an ordinary outcome, not an error, while an unknown id and a
  // revoked agent are errors.
  EXPECT_EQ(retry("c-u")->kind, RetryOutcome::Kind::NotDegraded);
  EXPECT_EQ(retry("c-v").error().message(), "agent not found: c-v");
  rt.run(s.set_state(AgentState::revoked(record(), "r")));
  EXPECT_EQ(retry("c-u").error().message(), "invalid state for c-u: Revoked");

  rt.run(s.set_state(AgentState::degraded(record(), "old")));
  const std::string missing =
      "authoritative policy metadata not found — cannot recover without re-registration or Cedar re-evaluation";
  EXPECT_EQ(retry("c-u")->reason, missing);
  rt.run(store->store_key("key-1-policy", KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("not json")));
  // A decision that cannot be read gets the same answer as one that is absent; the service does
  // not fall back to a default policy.
  EXPECT_EQ(retry("c-u")->reason, missing);

  vesk_trust::PolicyDecision d = vesk_trust::default_policy_decision();
  // The opposite of the default, so that the frame read at the end can only have been built from
  // this stored decision.
  d.scope_ceiling = *vesk_json::parse_generic(R"({"require_intent_capture":false})");
  rt.run(store->store_key("key-1-policy", KeyPurpose::PolicyMetadata,
                          brelk::SecretBytes::from_string(*vesk_trust::write_policy_decision(d))));
  // Nothing renews a session for the agent: a mint policy alone brings none back.
  const auto unrenewed = retry("c-u");
  EXPECT_EQ(unrenewed->kind, RetryOutcome::Kind::StillDegraded);
  EXPECT_EQ(unrenewed->reason.rfind("no session of this agent is being renewed", 0), 0u) << unrenewed->reason;
  // Names the record's client id, as a registration would, so the retry now takes the session as
  // being renewed and goes on to the push.
  rt.run(s.registered_key_id()->set(std::string("key-1")));
  auto no_tqs = retry("c-u");
  EXPECT_EQ(no_tqs->kind, RetryOutcome::Kind::StillDegraded);
  EXPECT_EQ(no_tqs->reason,
            "TQS policy push failed: ipc protocol error: auth-tqs connection not established (call "
            "send_session_context first)");
  // None of the failed retries above has changed the stored reason.
  EXPECT_EQ(rt.run(s.status()).state.reason, "old");

  vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
  ctx.session_id = "s";
  auto connected = rt.spawn(tqs->send_session_context(ctx));
  Peer p = tqs_peer.accept();
  p.read_frame();
  p.send_typed(17);
  ASSERT_TRUE(Rt::get(std::move(connected)).has_value());
  // The retry returns before the test reads the frame and without a reply from the peer, so Pushed
  // means the policy was sent, not that the TQS has acknowledged it.
  auto ok = retry("c-u");
  EXPECT_EQ(ok->kind, RetryOutcome::Kind::Pushed);
  auto frame = p.read_frame();
  EXPECT_EQ(frame.type, 20);
  auto json = vesk_ipc::messages::auth_tqs::SetMintPolicy::decode(frame.payload)->policy_json;
  EXPECT_NE(std::string(json.begin(), json.end()).find(R"("require_intent_capture":false)"), std::string::npos);
  auto after = rt.run(s.status());
  EXPECT_EQ(after.state.kind, AgentState::Kind::Registered);
  // Recovery changes the state around the record and leaves the record itself as it was.
  EXPECT_EQ(after.state.record, record());
}

TEST_F(Service, IdpSettingsReplacedAndSdkStatusEmpty) {
  // Nothing listens on this path. Creating the channel does not connect, so tests that send
  // nothing can do without a precompute.
  auto tqs = UnixTqsIpc::create(dir.file("none.sock"));
  vesk_auth::idp_authn::IdpAuthnConfig idp;
  AgentService s = AgentService(tqs, std::nullopt, nullptr).with_idp_authn_config(idp);
  EXPECT_TRUE(s.idp_authn().has_value());
  // The setter works on a moved-from service and returns it, so the result has to be assigned
  // back. Passing nullopt removes earlier settings instead of keeping them.
  s = std::move(s).with_idp_authn_config(std::nullopt);
  EXPECT_FALSE(s.idp_authn().has_value());
  // Built on the empty store, so there is no enrolment to report and no channel to call healthy.
  vesk_auth::sdk_enroll::SdkService sdk(store);
  auto st = rt.run(sdk.sdk_status());
  EXPECT_FALSE(st.enrolled.has_value());
  EXPECT_FALSE(st.channel_healthy);
}

}  // namespace
