/*
 * Tests enrollment from reading token claims up to a whole run. The claim readers are fed
 * hand-made JWTs whose signature is never checked, with environment variables as fallbacks. The
 * full run joins a scripted identity provider, a TLS test server for the enrollment request and a
 * scripted authenticator on a Unix socket. It enrolls twice over one state directory, so the
 * second round must find the tokens the first one stored. At the end the session and the token
 * store are read back from disk.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/async_runtime.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "http/testing.hpp"
#include "manager/mgr/commands.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"
#include "scripted_authenticator.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"
#include "typed_frame.hpp"

namespace brelk_manager::subcommands::manager::commands {
namespace {

using test_support::typed_frame;
using vesk_http::testing::Reply;

// Builds a three-part token whose last part is plain filler, which is enough for readers that do
// not verify signatures.
std::string jwt(const std::string& payload) {
  auto b64 = [](std::string_view s) {
    return brelk::codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  return b64(R"({"alg":"none"})") + "." + b64(payload) + ".sig";
}

TEST(JwtClaims, UnverifiedReaders) {
  EXPECT_EQ(parse_jwt_exp(jwt(R"({"exp":1893456000})")), 1893456000);
  EXPECT_EQ(parse_jwt_exp(jwt(R"({"exp":1.5})")), std::nullopt);
  // This is 2^64 - 1, beyond a signed 64-bit time, so it reads as no expiry and does not wrap to a
  // negative one.
  EXPECT_EQ(parse_jwt_exp(jwt(R"({"exp":18446744073709551615})")), std::nullopt);
  EXPECT_EQ(parse_jwt_iss_sub(jwt(R"({"iss":"i","sub":"s"})")), (std::pair<std::string, std::string>("i", "s")));
  EXPECT_EQ(parse_jwt_iss_sub(jwt(R"({"iss":"i","sub":5})")), std::nullopt);
  // Each case gets one step further than the one before: splitting, Base64url, JSON, then the
  // claim. The second fails over its "=" padding, and a null `sub` counts as no claim.
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"nodots", "reading sub from the supplied id_token: id_token is not a three-part JWS"},
      {"a.eyJzdWIiOiJzIn0=.c", "reading sub from the supplied id_token: id_token payload is not base64url"},
      {"a.bm90IGpzb24.c", "reading sub from the supplied id_token: id_token payload is not JSON"},
      {jwt(R"({"sub":null})"), "reading sub from the supplied id_token: id_token has no `sub` claim"},
  };
  for (const auto& c : cases) EXPECT_EQ(enroll::subject_from_unverified_id_token(c.token).error().chain(), c.error);

  test_support::EnvGuard env;
  env.set("VESK_MANAGER_CAA_ORG_ID", " fallback ");
  // The first audience with the prefix decides, even with nothing after it, so the result is empty
  // and neither "b" nor the variable. The number in the list is passed over.
  EXPECT_EQ(enroll::resolve_caa_org_id(jwt(R"({"aud":[1,"x","urn:brelk:caa:","urn:brelk:caa:b"]})")), "");
  EXPECT_EQ(enroll::resolve_caa_org_id(jwt(R"({"aud":"urn:brelk:caa:a"})")), "a");
  // With no matching audience the variable is used, stripped of its surrounding spaces.
  EXPECT_EQ(enroll::resolve_caa_org_id(jwt(R"({"aud":"other"})")), "fallback");
  // A variable of spaces alone counts as unset, so a token that cannot be read either leaves no
  // source and gives the error.
  env.set("VESK_MANAGER_CAA_ORG_ID", "   ");
  EXPECT_EQ(enroll::resolve_caa_org_id("x").error().chain(),
            "resolving the CAA org_id for the enrollment PoP: cannot determine the CAA org_id for the enrollment PoP: "
            "the id_token has no `urn:brelk:caa:<org_id>` audience and VESK_MANAGER_CAA_ORG_ID is unset");

  env.set("VESK_MANAGER_SUBJECT_USER_ID", " var ");
  EXPECT_EQ(enroll::resolve_subject_user_id(std::string("  flag ")), "flag");
  // A blank flag gives way to the variable, whose value is kept with its spaces, while a flag's
  // value is trimmed.
  EXPECT_EQ(enroll::resolve_subject_user_id(std::string("  ")), " var ");
  env.unset("VESK_MANAGER_SUBJECT_USER_ID");
  brelk::log::Capture logs;
  // With neither source the result is an empty id and one warning, not an error.
  EXPECT_EQ(enroll::resolve_subject_user_id(std::nullopt), "");
  EXPECT_EQ(logs.count(brelk::log::Level::Warn), 1u);
}

// A provider that approves at the first poll, counting what it is asked.
class ApprovingIdp final : public device_flow::IdpClient {
 public:
  explicit ApprovingIdp(std::string id_token) : id_token_(std::move(id_token)) {}
  // Discovery is the first step of a device flow, so this counts how many flows were started.
  int discoveries = 0;
  device_flow::Task<device_flow::OidcDiscovery> discover(std::string_view) override {
    ++discoveries;
    co_return device_flow::OidcDiscovery{"https://idp.example", "https://idp.example/device", "https://idp.example/token"};
  }
  device_flow::Task<device_flow::DeviceAuthorizationResponse> request_device_code(std::string_view, std::string_view,
                                                                                  std::string_view) override {
    // Interval 0 makes the flow wait 1 s before its single poll, well within the 60 s lifetime.
    co_return device_flow::DeviceAuthorizationResponse{"dc", "CODE", "https://idp.example/activate", std::nullopt, 0, 60};
  }
  device_flow::Task<device_flow::PollOutcome> poll_token(std::string_view, std::string_view, std::string_view) override {
    device_flow::TokenSuccess t;
    t.id_token = id_token_;
    t.refresh_token = "refresh-1";
    co_return device_flow::PollOutcome(device_flow::poll::Ready{std::move(t)});
  }

 private:
  std::string id_token_;
};

// Runs enrollment twice with the same state directory and provider. The first round signs in and
// stores the tokens; the second must reuse them without asking the provider again.
TEST(EnrollCommand, DeviceFlowTokensAreCachedThenReused) {
  test_support::SocketRoot sockets;
  if (!sockets.ok()) GTEST_SKIP() << "no private directory chain for test sockets";
  static auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer caa(pki.localhost);
  caa.route("POST", "/v1/enroll", [](const auto&) {
    return Reply(200, {}, R"({"org_token":"OT","registration_nonce":"rn","expires_at":99999999999999999,"audit_id":5})");
  });
  test_support::TempDir tmp("mgr-enroll");
  std::ofstream(tmp.path() / "ca.pem") << pki.ca.cert_pem;
  config::ManagerConfig cfg;
  cfg.caa_enrollment_url = caa.base_url() + "/v1/enroll";
  cfg.caa_trust_anchor_path = tmp.path() / "ca.pem";
  cfg.credential_mode = {"https://idp.example/.well-known/openid-configuration", "cli", "openid"};
  cfg.state_dir = tmp.path() / "state";
  const std::string sock = sockets / "auth-control.sock";
  test_support::EnvGuard env;
  // Chooses the encrypted file, so the tokens land under the test's own directory and not in the
  // user's keyring.
  env.set("VESK_MANAGER_TOKEN_STORE", "file");
  env.set("VESK_MANAGER_AGENT_CONTROL_SOCK", sock);
  env.set("VESK_MANAGER_SUBJECT_USER_ID", "alice");
  // The expiry lies in the year 2100, so the cached token is still good in the second round. The
  // audience supplies the organisation id, so its variable is not needed.
  const std::string token = jwt(R"({"iss":"https://idp.example","sub":"alice","aud":"urn:brelk:caa:org1","exp":4102444800})");
  ApprovingIdp idp(token);
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt.has_value());
  enroll::EnrollArgs args;
  args.agent_class = "crewai-worker";
  args.hostname = "h1";
  args.id_token = "   ";  // blank: ignored

  for (int round = 0; round < 2; ++round) {
    const std::string prepared = typed_frame(
        0x0D, R"({"agent_public_key":")" + std::string(64, 'a') + R"(","pop_signature":")" + std::string(128, 'b') + "\"}");
    const std::string registered =
        typed_frame(0x08, R"({"type":"Degraded","client_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","reason":"tqs"})");
    // Made anew each round because its script holds just the two replies of one enrollment, first
    // the prepared key and signature, then the registration.
    test_support::ScriptedAuthenticator auth(sock, {prepared, registered});
    ASSERT_TRUE(auth.ok());
    brelk::log::Capture logs;
    auto out = rt->block_on(enroll::run_with_idp(cfg, args, &idp));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->subject, "alice");
    EXPECT_TRUE(out->ipc_delivered);
    EXPECT_EQ(out->degraded_reason, "tqs");
    // An expiry past the clock's range falls back to the enrollment time.
    EXPECT_LT(out->expires_at, std::chrono::system_clock::now() + std::chrono::hours(1));
    // Still 1 after the second round, which together with the log line below shows that the cached
    // token was used.
    EXPECT_EQ(idp.discoveries, 1);
    EXPECT_EQ(logs.find("reusing cached id_token").size(), round == 0 ? 0u : 1u);
    EXPECT_NE(enroll::outcome_lines(*out).find("\nWARNING: registered but DEGRADED - the TQS policy push failed (tqs)."),
              std::string::npos);
  }
  auto dir = state::StateDir::open(cfg.state_dir);
  auto session = dir->read_session();
  // Two checks: the read succeeded, and there was a session to read. The same holds for the token
  // load below.
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ((*session)->idp_issuer, "https://idp.example");
  EXPECT_EQ((*session)->id_token_exp, state::Time(std::chrono::seconds(4102444800)));
  EXPECT_TRUE((*session)->has_refresh_token);
  // Opens the store by its path with a separate object, so what is checked is what reached the
  // disk, filed under the issuer and subject from the token.
  keystore::EncryptedFileStore store(cfg.state_dir / ".keystore");
  auto tokens = store.load("https://idp.example", "alice");
  ASSERT_TRUE(tokens.has_value() && tokens->has_value());
  EXPECT_EQ((*tokens)->id_token, token);
  EXPECT_EQ((*tokens)->refresh_token, "refresh-1");
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::commands
