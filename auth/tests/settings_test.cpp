// Settings from the environment as captured at start-up, the mandate readers and the resource-server
// allowlist.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/mandate.hpp"
#include "auth/rs_allowlist.hpp"
#include "auth/settings.hpp"
#include "common/log.hpp"
#include "json/reader.hpp"
#include "runtime_fixture.hpp"

namespace {

using brelk::env::Snapshot;
using vesk_auth::config::AuthConfig;
using vesk_auth::idp_authn::IdpAuthnConfig;

// Unset and empty are different inputs here: with nothing in the snapshot, from() returns an
// error, while an empty control socket value is accepted and kept as it is. The remaining
// expectations pin the defaults that apply when no other variable is present.
TEST(AuthConfig, OnlyTheControlSocketSet) {
  Snapshot env;
  EXPECT_EQ(AuthConfig::from(env).error().message(),
            "VESK_AUTH_CONTROL_SOCK must be set; per-agent Authenticators cannot share a fixed control socket path");
  env.set("VESK_AUTH_CONTROL_SOCK", "");
  auto c = AuthConfig::from(env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->control_socket, "");
  EXPECT_EQ(c->admin_bind, "127.0.0.1:8443");
  EXPECT_EQ(c->tqs_socket, "/var/run/vesk/auth-tqs.sock");
  EXPECT_FALSE(c->tqs_secret.has_value());
  EXPECT_FALSE(c->default_audience.has_value());
  EXPECT_EQ(c->session_ttl_secs, 3600u);
  // defaults() reads the snapshot too and does not demand a control socket. The directory replaces
  // only the leading part of the path: "/run/a" gives "/run/a/auth-tqs.sock".
  env.set("VESK_TQS_SOCKET_DIR", "/run/a");
  EXPECT_EQ(AuthConfig::defaults(env).tqs_socket, "/run/a/auth-tqs.sock");
}

// The socket variables are added from weakest to strongest and none is removed in between, so each
// expectation shows the newest one winning over those still set: directory, then
// VESK_TQS_AUTH_SOCKET, then VESK_AUTH_TQS_SOCK.
TEST(AuthConfig, TqsSocketPrecedenceAndSecret) {
  Snapshot env;
  env.set("VESK_AUTH_CONTROL_SOCK", "/c.sock");
  env.set("VESK_TQS_SOCKET_DIR", "/d");
  EXPECT_EQ(AuthConfig::from(env)->tqs_socket, "/d/auth-tqs.sock");
  env.set("VESK_TQS_AUTH_SOCKET", "/alt.sock");
  EXPECT_EQ(AuthConfig::from(env)->tqs_socket, "/alt.sock");
  env.set("VESK_AUTH_TQS_SOCK", "/main.sock");
  EXPECT_EQ(AuthConfig::from(env)->tqs_socket, "/main.sock");
  // A secret that is set but empty yields an engaged optional holding an empty string, so callers
  // can tell it from the unset case, which gives no value.
  env.set("VESK_TQS_SECRET", "");
  auto c = AuthConfig::from(env);
  ASSERT_TRUE(c->tqs_secret.has_value());
  EXPECT_TRUE(c->tqs_secret->empty());
  // The byte 0xff cannot occur in UTF-8. Both stronger names have to be unset as well, or they
  // would hide the directory and the fallback to the built-in path would not be exercised.
  env.set("VESK_TQS_SOCKET_DIR", "/x\xff");  // not UTF-8: as unset
  env.unset("VESK_AUTH_TQS_SOCK");
  env.unset("VESK_TQS_AUTH_SOCKET");
  EXPECT_EQ(AuthConfig::from(env)->tqs_socket, "/var/run/vesk/auth-tqs.sock");
}

// VESK_TQS_AUTH_SOCKET is the TQS precompute's current name for the same
// socket, so reading it here is no deprecation and logs nothing.
TEST(AuthConfig, PrecomputeSocketNameIsReadWithoutAWarning) {
  Snapshot env;
  env.set("VESK_AUTH_CONTROL_SOCK", "/c.sock");
  env.set("VESK_TQS_AUTH_SOCKET", "/alt.sock");
  // The capture has to exist before from() runs, since the check below is about what that call
  // logs.
  brelk::log::Capture cap;
  EXPECT_EQ(AuthConfig::from(env)->tqs_socket, "/alt.sock");
  EXPECT_TRUE(cap.events().empty());
}

TEST(AuthConfig, SessionTtlValues) {
  Snapshot env;
  env.set("VESK_AUTH_CONTROL_SOCK", "/c.sock");
  // Digits with an optional plus sign are taken, and zero is a real value, not a request for the
  // default. 18446744073709551615 is the largest 64-bit unsigned number; one more overflows and
  // gives 3600, as do a unit suffix, a leading space, a minus sign and an empty text. None of
  // these makes from() fail.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+120", 120},  {"0", 0},     {"18446744073709551615", 18446744073709551615ull},
      {"60s", 3600},  {" 60", 3600}, {"-1", 3600}, {"18446744073709551616", 3600}, {"", 3600},
  };
  for (auto [text, want] : cases) {
    env.set("VESK_TQS_SESSION_TTL_SECS", text);
    EXPECT_EQ(AuthConfig::from(env)->session_ttl_secs, want) << text;
  }
}

// from() has two layers: an outer result that carries an error, and an inner optional that is
// empty when the identity provider is not configured. The first two checks look at the empty inner
// layer, the table at outer errors.
TEST(IdpAuthnConfig, Refusals) {
  Snapshot env;
  EXPECT_FALSE(IdpAuthnConfig::from(env)->has_value());
  env.set("VESK_IDP_AUDIENCES", "a");
  env.set("VESK_IDP_JWKS_URI", "https://k");
  EXPECT_FALSE(IdpAuthnConfig::from(env)->has_value());  // issuers unset: nothing else read

  // Rows give issuers, audiences, tenant and key URI in that order, with nullopt for unset. A list
  // such as " , ," has pieces, but trimming leaves nothing, so it gets a different message from an
  // unset one. The blank tenant in the fourth row counts as no tenant, which is why the key URI is
  // then required.
  const struct {
    std::optional<std::string> issuers, audiences, tenant, jwks;
    std::string want;
  } cases[] = {
      {" , ,", "a", std::nullopt, "https://k", "VESK_IDP_ISSUERS set but empty after trimming"},
      {"i", std::nullopt, "t", "https://k", "VESK_IDP_AUDIENCES must be set when VESK_IDP_ISSUERS is set"},
      {"i", " ,", std::nullopt, "https://k", "VESK_IDP_AUDIENCES set but empty after trimming"},
      {"i", "a", "  ", std::nullopt, "VESK_IDP_JWKS_URI must be set for the base (non-Entra) OIDC profile"},
      // Set but not UTF-8 is refused by name, never read as unset.
      {"https://i\xff", "a", std::nullopt, "https://k", "VESK_IDP_ISSUERS is set to a non-UTF-8 value"},
      {"i", "\xff", std::nullopt, "https://k", "VESK_IDP_AUDIENCES is set to a non-UTF-8 value"},
      {"i", "a", "t\xff", "https://k", "VESK_IDP_ENTRA_TENANT is set to a non-UTF-8 value"},
      {"i", "a", std::nullopt, "https://k\xff", "VESK_IDP_JWKS_URI is set to a non-UTF-8 value"},
  };
  for (const auto& c : cases) {
    // All rows share one snapshot, so a nullopt must actively unset its variable; otherwise the
    // value from an earlier row would remain and change the message.
    auto put = [&](const char* n, const std::optional<std::string>& v) { v ? env.set(n, *v) : env.unset(n); };
    put("VESK_IDP_ISSUERS", c.issuers);
    put("VESK_IDP_AUDIENCES", c.audiences);
    put("VESK_IDP_ENTRA_TENANT", c.tenant);
    put("VESK_IDP_JWKS_URI", c.jwks);
    EXPECT_EQ(IdpAuthnConfig::from(env).error().message(), c.want);
  }
}

// One snapshot is read twice: first as the base profile with a key URI, then with a tenant in its
// place. Issuers and audiences carry over from the first half to the second.
TEST(IdpAuthnConfig, IssuersTenantAndToken) {
  Snapshot env;
  auth_test::Rt rt;
  env.set("VESK_IDP_ISSUERS", " https://a , https://b ");
  env.set("VESK_IDP_AUDIENCES", "x,y");
  env.set("VESK_IDP_JWKS_URI", "");
  env.set("VESK_IDP_OIDC_ID_TOKEN", "  tok  ");
  auto c = IdpAuthnConfig::from(env);
  ASSERT_TRUE(c.has_value() && c->has_value());
  const auto& org = (*c)->org;
  ASSERT_EQ(org.issuers.size(), 2u);
  EXPECT_EQ(org.issuers[0].issuer, "https://a");
  EXPECT_EQ(org.issuers[1].issuer, "https://b");
  // An empty key URI counts as set: it satisfies the base profile and is passed on as an empty
  // string, where an unset one is refused.
  EXPECT_EQ(org.issuers[0].jwks_uri, std::optional<std::string>(""));
  EXPECT_FALSE(org.issuers[0].entra);
  EXPECT_EQ(org.audiences, (std::vector<std::string>{"x", "y"}));
  // Both this reference and org point into c, so they must not be used after c is assigned again
  // below; the second half goes through c afresh.
  auto& source = *(*c)->token_source;
  // The token methods are coroutines, so the runtime fixture runs them and waits for the result.
  // Unlike the issuers, the token keeps its surrounding spaces.
  EXPECT_EQ(rt.run(source.oidc_id_token()), std::optional<std::string>("  tok  "));
  EXPECT_EQ(rt.run(source.spiffe_jwt_svid()), std::nullopt);
  EXPECT_FALSE(source.next_refresh_at().has_value());
  // The diagnostic form never carries the token.
  EXPECT_EQ(source.debug(), "EnvTokenSource { oidc_id_token: Some(<redacted>) }");

  // With a tenant present the key URI may be missing. The tenant is trimmed, and the issuer entry
  // is marked as entra and has no key URI.
  env.set("VESK_IDP_ENTRA_TENANT", " tenant-1 ");
  env.unset("VESK_IDP_JWKS_URI");
  // A token made up only of spaces counts as absent, although spaces around a real token are
  // preserved.
  env.set("VESK_IDP_OIDC_ID_TOKEN", "   ");
  c = IdpAuthnConfig::from(env);
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->org.entra_tenant, std::optional<std::string>("tenant-1"));
  EXPECT_TRUE((*c)->org.issuers[1].entra);
  EXPECT_FALSE((*c)->org.issuers[1].jwks_uri.has_value());
  EXPECT_EQ(rt.run((*c)->token_source->oidc_id_token()), std::nullopt);
  EXPECT_EQ((*c)->token_source->debug(), "EnvTokenSource { oidc_id_token: None }");
}

// The parse result is dereferenced unchecked, so callers must pass valid JSON.
vesk_json::Value ceiling(const char* text) { return *vesk_json::parse_generic(text); }

TEST(Mandate, IntentCaptureOnlyOffForExplicitFalse) {
  // Only the JSON boolean false switches capture off. The string "false", the number 0, null and a
  // top-level value that is not an object leave it on, so a malformed mandate cannot disable it by
  // accident.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"require_intent_capture":false})", false},
      {R"({"require_intent_capture":true})", true},
      {R"({"require_intent_capture":"false"})", true},
      {R"({"require_intent_capture":0})", true},
      {R"({"require_intent_capture":null})", true},
      {R"([false])", true},
      {R"("x")", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(vesk_auth::policy::mandate_require_intent_capture(ceiling(text)), want) << text;
}

TEST(Mandate, IdpPolicyMembers) {
  using R = vesk_core::idp_binding::IdpBindingRequirement;
  using vesk_idp_authn::EntraMode;
  using vesk_auth::idp_authn::mandate_idp_policy;
  // An object without any of the members must equal a default-built policy, which is the baseline
  // for the cases below.
  auto empty = mandate_idp_policy(ceiling("{}"));
  EXPECT_EQ(empty, vesk_auth::idp_authn::MandateIdpPolicy{});
  // Matching is exact in case and type: "OIDC" and the number 1 both fall back to None without an
  // error.
  const std::pair<const char*, R> reqs[] = {
      {R"({"idp_binding_requirement":"oidc"})", R::Oidc}, {R"({"idp_binding_requirement":"spiffe"})", R::Spiffe},
      {R"({"idp_binding_requirement":"both"})", R::Both}, {R"({"idp_binding_requirement":"OIDC"})", R::None},
      {R"({"idp_binding_requirement":1})", R::None},
  };
  for (auto [text, want] : reqs) EXPECT_EQ(mandate_idp_policy(ceiling(text)).binding_requirement, want) << text;
  EXPECT_EQ(mandate_idp_policy(ceiling(R"({"idp_entra_mode":"app"})")).entra_mode, EntraMode::App);
  EXPECT_EQ(mandate_idp_policy(ceiling(R"({"idp_entra_mode":"user"})")).entra_mode, EntraMode::User);
  EXPECT_FALSE(mandate_idp_policy(ceiling(R"({"idp_entra_mode":"App"})")).entra_mode.has_value());
  // Elements that are not strings are dropped, while order and duplicates survive. A bare string,
  // tested next, is not taken as a list of one.
  EXPECT_EQ(mandate_idp_policy(ceiling(R"({"idp_spiffe_selectors":["a",1,null,"b","a"]})")).spiffe_selectors,
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(mandate_idp_policy(ceiling(R"({"idp_spiffe_selectors":"a"})")).spiffe_selectors.empty());
}

using vesk_auth::agent_service::effective_rs_allowlist;
using vesk_auth::agent_service::RsAllowlistEntry;

TEST(RsAllowlist, OriginsFromTheSettings) {
  const struct {
    const char* value;
    std::vector<std::pair<std::string, std::string>> want;  // id, url
  } cases[] = {
      {"https://rs.example", {{"https://rs.example:443", "https://rs.example/"}}},
      {"http://h:8080/api", {{"http://h:8080", "http://h:8080/api/"}}},
      {"HTTP://H", {{"http://H:80", "HTTP://H/"}}},
      {"https://[::1]", {{"https://[::1]:443", "https://[::1]/"}}},
      {"https://[::1]:9", {{"https://[::1]:9", "https://[::1]:9/"}}},
      {"https://h:007", {{"https://h:007", "https://h:007/"}}},
      {"https://a, nope ,https://b/", {{"https://a:443", "https://a/"}, {"https://b:443", "https://b/"}}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    auto got = vesk_auth::agent_service::rs_allowlist_from_origins(std::string(c.value));
    // The sizes must match before the loop, because got's length also drives the index into want.
    ASSERT_EQ(got.size(), c.want.size()) << c.value;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].canonical_service_id, c.want[i].first);
      EXPECT_EQ(got[i].endpoint_urls, std::vector<std::string>{c.want[i].second});
      // Origins supply neither an audience hash nor a trust anchor; those come only with the other
      // forms of entry.
      EXPECT_EQ(got[i].aud_hash, "");
      EXPECT_FALSE(got[i].tls_trust_anchor.has_value());
    }
  }
}

TEST(RsAllowlist, PrecedenceAndVerifiedJson) {
  const std::optional<std::string> origins = "https://env";
  RsAllowlistEntry mine{"id", "h", std::nullopt, {"u"}};
  // Configured entries win outright: the invalid JSON beside them does not even cause an error.
  EXPECT_EQ(*effective_rs_allowlist({mine}, std::string("not json"), origins), std::vector<RsAllowlistEntry>{mine});
  // An empty JSON array is a complete answer, so the origins are not consulted; they are used only
  // when the JSON text is nullopt.
  EXPECT_TRUE(effective_rs_allowlist({}, std::string("[]"), origins)->empty());
  EXPECT_EQ(effective_rs_allowlist({}, std::nullopt, origins)->size(), 1u);
  EXPECT_TRUE(effective_rs_allowlist({}, std::nullopt, std::nullopt)->empty());
  // The second object lists its members in another order to show that order is irrelevant. An
  // empty tls_trust_anchor becomes nullopt, whereas "pem" is kept.
  auto ok = effective_rs_allowlist(
      {}, std::string(R"([{"canonical_service_id":"s","endpoint_urls":["a","b"],"aud_hash":"h","tls_trust_anchor":""},)"
                      R"({"tls_trust_anchor":"pem","aud_hash":"h2","endpoint_urls":[],"canonical_service_id":"t"}])"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)[0], (RsAllowlistEntry{"s", "h", std::nullopt, {"a", "b"}}));
  EXPECT_EQ((*ok)[1], (RsAllowlistEntry{"t", "h2", "pem", {}}));

  // Parsing is strict: missing, null, unknown and repeated members are each refused. Having no
  // trust anchor must be written as an empty string. An empty text counts as set and fails, unlike
  // nullopt.
  const std::pair<const char*, const char*> refusals[] = {
      {"", "VESK_RS_ALLOWLIST_VERIFIED: "},
      {R"([{"canonical_service_id":"s","endpoint_urls":[],"aud_hash":"h"}])",
       "VESK_RS_ALLOWLIST_VERIFIED: missing field `tls_trust_anchor`"},
      {R"([{"canonical_service_id":"s","endpoint_urls":[],"aud_hash":"h","tls_trust_anchor":null}])",
       "VESK_RS_ALLOWLIST_VERIFIED: invalid type: null, expected a string"},
      {R"([{"canonical_service_id":"s","endpoint_urls":[],"aud_hash":"h","tls_trust_anchor":"","x":1}])",
       "VESK_RS_ALLOWLIST_VERIFIED: unknown field `x`"},
      {R"([{"canonical_service_id":"s","canonical_service_id":"s","endpoint_urls":[],"aud_hash":"h","tls_trust_anchor":""}])",
       "VESK_RS_ALLOWLIST_VERIFIED: duplicate field `canonical_service_id`"},
  };
  for (auto [text, prefix] : refusals) {
    auto r = effective_rs_allowlist({}, std::string(text));
    ASSERT_FALSE(r.has_value()) << text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The column is left open, and the line is 1 because each text is a single line.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
  }
}

}  // namespace
