#include "idp_authn/jwks.hpp"

#include "support.hpp"

namespace {

using namespace vesk_idp_authn::jwks;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using Kind = vesk_idp_authn::IdpAuthnError::Kind;

const std::string kOneKey =
    R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"k1","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})";

TEST(JwksRules, ParseMaxAgeAndTtl) {
  using R = HttpJwksResolver;
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {"public, max-age=600", 600},   {"max-age=60", 60},         {"max-age=abc, max-age=900", 900},
      {" max-age = 5", std::nullopt}, {"max-age= +7 ", 7},        {"max-age=", std::nullopt},
      {"max-age=-5", std::nullopt},   {"max-age=+", std::nullopt}, {"max-age=1e3", std::nullopt},
      {"max-age=18446744073709551616", std::nullopt},             {"max-age=18446744073709551615", UINT64_MAX},
      {"MAX-AGE=600", std::nullopt},  {"max-age=\"600\"", std::nullopt}, {"s-maxage=600, no-cache", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(R::parse_max_age(text), want) << text.value_or("(none)");
  const std::pair<std::optional<std::string_view>, long> ttls[] = {
      {"public, max-age=600", 600}, {"max-age=60", 300}, {"max-age=999999", 86400}, {"no-cache", 300}, {std::nullopt, 300}};
  for (const auto& [text, want] : ttls) EXPECT_EQ(R::ttl_for(text).count(), want) << text.value_or("(none)");

  const auto t0 = std::chrono::steady_clock::time_point{};
  const CacheEntry e{{}, t0, std::chrono::seconds(300)};
  EXPECT_TRUE(e.is_fresh(t0 + std::chrono::seconds(299)));
  EXPECT_FALSE(e.is_fresh(t0 + std::chrono::seconds(300)));
}

TEST(JwksRules, OriginAndTransportChecks) {
  using R = HttpJwksResolver;
  EXPECT_EQ(R::discovery_url("https://idp/tenant/"), "https://idp/tenant/.well-known/openid-configuration");
  EXPECT_EQ(R::discovery_url("https://idp/tenant//"), "https://idp/tenant/.well-known/openid-configuration");
  EXPECT_EQ(R::discovery_url("https://idp/tenant"), "https://idp/tenant/.well-known/openid-configuration");

  const struct {
    const char* issuer;
    const char* candidate;
    bool ok;
  } origins[] = {
      {"https://idp.example/t/", "https://idp.example:8443/other/keys", true},
      {"https://IDP.example", "https://idp.EXAMPLE/keys", true},
      {"http://idp.example", "https://idp.example/keys", true},  // the issuer's own scheme is not compared
      {"https://idp.example", "http://idp.example/keys", false},
      {"https://idp.example", "https://evil.example/keys", false},
      {"https://idp.example", "https://idp.example.evil.example/keys", false},
      {"https://idp.example", "keys", false},
      {"not a url", "https://idp.example/keys", false},
  };
  for (const auto& c : origins)
    EXPECT_EQ(R::assert_same_origin_https(c.issuer, c.candidate).has_value(), c.ok) << c.issuer << " " << c.candidate;

  const std::pair<const char*, bool> transports[] = {
      {"https://idp.example/keys", true},  {"http://127.0.0.1:8080/keys", true}, {"http://localhost/keys", true},
      {"http://[::1]/keys", true},         {"http://idp.example/keys", false},   {"http://127.0.0.1.evil.example/k", false},
      {"ftp://idp.example/keys", false},   {"keys", false},
  };
  for (const auto& [url, ok] : transports) EXPECT_EQ(R::assert_key_transport(url).has_value(), ok) << url;
}

TEST(JwksResolve, DiscoveryFetchCacheAndForcedRefresh) {
  TestServer server(idptest::pki().localhost);
  idptest::serve_keys(server, "/tenant", &kOneKey);
  auto r = idptest::resolver();
  const std::string issuer = server.base_url() + "/tenant/";
  auto first = idptest::run(r->resolve(issuer, std::nullopt, false));
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->find("k1"), nullptr);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/tenant/.well-known/openid-configuration");
  // A cache hit sends nothing.
  ASSERT_TRUE(idptest::run(r->resolve(issuer, std::nullopt, false)).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  // A forced refresh discovers and fetches again.
  ASSERT_TRUE(idptest::run(r->resolve(issuer, std::nullopt, true)).has_value());
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(JwksResolve, TransportAndDocumentFailuresAreKeysUnavailable) {
  const auto& pki = idptest::pki();
  struct Case {
    const char* name;
    vesk_http::testing::CertKey cert;
    std::function<void(TestServer&)> routes;
    std::size_t requests;  // that reach the server
  };
  auto discovery = [](std::string body, unsigned status = 200) {
    return [body, status](TestServer& s) {
      s.route("GET", "/.well-known/openid-configuration", [body, status](const auto&) {
        return Reply{status, {{"Location", "https://localhost/elsewhere"}}, body};
      });
    };
  };
  const Case cases[] = {
      {"wrong host", pki.wrong_host, discovery("{}"), 0},
      {"untrusted CA", pki.untrusted, discovery("{}"), 0},
      {"expired", pki.expired, discovery("{}"), 0},
      {"302 is not followed", pki.localhost, discovery("", 302), 1},
      {"jwks_uri missing", pki.localhost, discovery(R"({"issuer":"x"})"), 1},
      {"jwks_uri a number", pki.localhost, discovery(R"({"jwks_uri":5})"), 1},
      {"jwks_uri on another host", pki.localhost, discovery(R"({"jwks_uri":"https://127.0.0.2/keys"})"), 1},
      {"jwks_uri over http", pki.localhost, discovery(R"({"jwks_uri":"http://localhost/keys"})"), 1},
      {"not JSON", pki.localhost, discovery("<html>"), 1},
  };
  for (const auto& c : cases) {
    TestServer server(c.cert);
    c.routes(server);
    auto got = idptest::run(idptest::resolver()->resolve(server.base_url(), std::nullopt, false));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, Kind::KeysUnavailable) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(JwksResolve, KeySetBodyRules) {
  TestServer server(idptest::pki().localhost);
  const std::string big(kBodyCap + 1, ' ');
  server.route("GET", "/big", [&](const auto&) { return Reply{200, {}, big}; });
  server.route("GET", "/bad", [](const auto&) { return Reply{200, {}, R"({"keys":[{"kid":"no kty"}]})"}; });
  server.route("GET", "/gone", [](const auto&) { return Reply{404, {}, kOneKey}; });
  auto r = idptest::resolver();
  for (const char* path : {"/big", "/bad", "/gone"}) {
    auto got = idptest::run(r->resolve("https://idp", server.base_url() + path, false));
    EXPECT_EQ(got.error().kind, Kind::KeysUnavailable) << path;
  }
}

TEST(JwksResolve, FixedUrlOverPlainHttpOnlyToLoopback) {
  TestServer plain;
  plain.route("GET", "/keys", [](const auto&) { return Reply{200, {}, kOneKey}; });
  auto r = idptest::resolver();
  EXPECT_TRUE(idptest::run(r->resolve("https://idp", plain.base_url() + "/keys", false)).has_value());
  EXPECT_EQ(plain.requests().size(), 1u);
  // Refused before any connection is tried.
  auto remote = idptest::run(r->resolve("https://idp2", std::string("http://idp.invalid/keys"), false));
  EXPECT_EQ(remote.error().kind, Kind::KeysUnavailable);
  auto http_issuer = idptest::run(r->resolve("http://idp.invalid", std::nullopt, false));
  EXPECT_EQ(http_issuer.error().kind, Kind::KeysUnavailable);
}

}  // namespace
