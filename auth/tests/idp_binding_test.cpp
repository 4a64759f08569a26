// The session IdP-binding producer's decisions that need no identity
// provider: no settings, no tokens, missing or unusable credentials. Only
// the reject code reaches the refusal text.
#include <gtest/gtest.h>

#include "auth/idp_binding.hpp"
#include "common/log.hpp"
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

TEST(SessionIdpBinding, InputsWipedAfterProduction) {
  auth_test::Rt rt;
  auto resolver = vesk_idp_authn::jwks::HttpJwksResolver::create();
  ASSERT_TRUE(resolver.has_value());
  vesk_idp_authn::IdpInputs inputs;
  inputs.oidc_id_token = "a.b.c";
  inputs.spiffe_jwt_svid = "x";
  auto cfg = settings(std::nullopt);
  auto r = rt.run(vesk_idp_authn::produce_binding(**resolver, inputs, cfg.org, nullptr, requiring(R::Both), "user", 5));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(inputs.oidc_id_token.has_value());
  EXPECT_FALSE(inputs.spiffe_jwt_svid.has_value());
}

}  // namespace
