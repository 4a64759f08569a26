// The session IdP-binding producer: the decisions that need no identity
// provider (no settings, no tokens, missing or unusable credentials), and a
// real OIDC leg against a key set served over TLS. Only the reject code
// reaches the refusal text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string_view>

#include "../../as-client/tests/support.hpp"
#include "auth/idp_binding.hpp"
#include "common/log.hpp"
#include "http/testing.hpp"
#include "jwt/minted.hpp"
#include "runtime_fixture.hpp"

namespace {

using R = vesk_core::idp_binding::IdpBindingRequirement;
using vesk_auth::idp_authn::IdpAuthnConfig;
using vesk_auth::idp_authn::MandateIdpPolicy;

IdpAuthnConfig settings(std::optional<std::string> token) {
  IdpAuthnConfig c;
  c.org.issuers.push_back({"https://issuer.invalid", std::string("https://issuer.invalid/keys"), false});
  c.org.audiences = {"aud"};
  c.token_source = std::make_shared<vesk_auth::idp_token_source::EnvTokenSource>(std::move(token));
  return c;
}

MandateIdpPolicy requiring(R r) {
  MandateIdpPolicy p;
  p.binding_requirement = r;
  return p;
}

TEST(SessionIdpBinding, Outcomes) {
  auth_test::Rt rt;
  auto produce = [&](const std::optional<IdpAuthnConfig>& c, R r) {
    return rt.run(vesk_auth::idp_authn::produce_session_idp_binding(c, "user", requiring(r), 1700000000));
  };
  auto none = produce(std::nullopt, R::Both);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto no_tokens = produce(settings(std::nullopt), R::None);
  ASSERT_TRUE(no_tokens.has_value());
  EXPECT_FALSE(no_tokens->has_value());

  const struct {
    std::optional<std::string> token;
    R requirement;
  } refused[] = {
      {std::nullopt, R::Oidc},      // missing credential
      {std::nullopt, R::Spiffe},    // the authenticator has no SPIFFE source
      {"not-a-jwt", R::None},       // a present token is validated anyway
  };
  for (const auto& c : refused) {
    brelk::log::Capture logs;
    auto r = produce(settings(c.token), c.requirement);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "admin request invalid: Pattern-X idp_binding rejected (0x0037)");
    auto events = logs.find("idp_binding production rejected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("reject_code"), std::optional<std::string>("0x0037"));
    EXPECT_EQ(events[0].get("requirement"),
              std::optional<std::string>(std::string(vesk_core::idp_binding::debug_name(c.requirement))));
  }
}

// True when `text` still stands anywhere in the bytes of `object` (short
// texts live inside the optional that holds them, so the bytes a dropped
// text occupied stay readable there).
template <class T>
bool still_holds(const T& object, std::string_view text) {
  const auto* bytes = reinterpret_cast<const char*>(&object);
  return std::string_view(bytes, sizeof(T)).find(text) != std::string_view::npos;
}

// Both credentials are overwritten, not merely dropped, when production
// ends (here refused at the OIDC leg): the bytes they occupied no longer
// hold them.
TEST(SessionIdpBinding, InputsWipedAfterProduction) {
  auth_test::Rt rt;
  auto resolver = vesk_idp_authn::jwks::HttpJwksResolver::create();
  ASSERT_TRUE(resolver.has_value());
  vesk_idp_authn::IdpInputs inputs;
  inputs.oidc_id_token = "tok.en.oidc";
  inputs.spiffe_jwt_svid = "svid-spiffe";
  ASSERT_TRUE(still_holds(inputs, "tok.en.oidc") && still_holds(inputs, "svid-spiffe"));
  auto cfg = settings(std::nullopt);
  auto r = rt.run(vesk_idp_authn::produce_binding(**resolver, inputs, cfg.org, nullptr, requiring(R::Both), "user", 5));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(inputs.oidc_id_token.has_value());
  EXPECT_FALSE(inputs.spiffe_jwt_svid.has_value());
  EXPECT_FALSE(still_holds(inputs, "tok.en.oidc"));
  EXPECT_FALSE(still_holds(inputs, "svid-spiffe"));
}

// A real identity provider on a TLS test server: discovery and key set,
// and one token minted by an independent signer for subject "user-7".
TEST(SessionIdpBinding, ValidOidcTokenBindsAndASubjectMismatchIsRejected) {
  auth_test::Rt rt;
  const auto& pki = as_client_test::pki();
  vesk_http::testing::TestServer idp(pki.localhost);
  const std::string issuer = idp.base_url() + "/t";
  constexpr std::int64_t kNow = 1'700'000'000;
  const auto minted = vesk_jwt::testing::mint_all(
      {{{{"iss", issuer}, {"sub", "user-7"}, {"aud", "aud"}, {"exp", kNow + 600}}, "--kid=k1 ES256"}});
  const std::string jwks = minted.at(0).jwks;
  // Copies: what the handlers read goes before the server stops.
  idp.route("GET", "/t/.well-known/openid-configuration", [keys = idp.base_url() + "/keys"](const auto&) {
    return vesk_http::testing::Reply{200, {}, R"({"jwks_uri":")" + keys + R"("})"};
  });
  idp.route("GET", "/keys", [jwks](const auto&) { return vesk_http::testing::Reply{200, {}, jwks}; });

  IdpAuthnConfig c;
  c.org.issuers.push_back({issuer, std::nullopt, false});
  c.org.audiences = {"aud"};
  c.token_source = std::make_shared<vesk_auth::idp_token_source::EnvTokenSource>(minted.at(0).tokens.at("ES256"));
  vesk_http::ClientOptions trust;
  trust.extra_root_pems = {pki.ca.cert_pem};
  auto produce = [&](std::string subject) {
    return rt.run(vesk_auth::idp_authn::produce_session_idp_binding(c, std::move(subject), requiring(R::Oidc), kNow,
                                                                    trust));
  };

  brelk::log::Capture logs;
  auto bound = produce("user-7");
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  ASSERT_TRUE(bound->has_value());
  const auto& b = **bound;
  EXPECT_EQ(b.v, 1u);
  EXPECT_EQ(b.bound_at, kNow);
  ASSERT_TRUE(b.oidc.has_value());
  EXPECT_EQ(b.oidc->iss, issuer);
  EXPECT_EQ(b.oidc->sub, "user-7");
  EXPECT_FALSE(b.spiffe.has_value());
  auto produced = logs.find("idp_binding produced");
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].get("requirement"), std::optional<std::string>("Oidc"));

  auto mismatch = produce("someone-else");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "admin request invalid: Pattern-X idp_binding rejected (0x0038)");
  auto rejected = logs.find("idp_binding production rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].get("reject_code"), std::optional<std::string>("0x0038"));
  // Each production has its own key cache: both fetched the key set.
  std::size_t key_fetches = 0;
  for (const auto& r : idp.requests()) key_fetches += r.target == "/keys";
  EXPECT_EQ(key_fetches, 2u);
}

}  // namespace
