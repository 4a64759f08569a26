/*
 * Tests OIDC token validation end to end: freshly signed tokens are checked against a key set
 * served by a local HTTPS server. A test places its orders with the token shop, mints them in one
 * run, publishes the chosen public keys through serve, and then validates; tokens are empty before
 * minting. The clock is the constant kNow, passed in, so window edges are exact. Counts of key
 * requests show when the cache answered and when a refetch happened. The last test checks reject
 * codes and the mapping of JWT errors without a server.
 */
#include "idp_authn/oidc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>

#include "common/codec.hpp"
#include "jwt/minted.hpp"
#include "support.hpp"

namespace {

using namespace vesk_idp_authn;
using namespace vesk_idp_authn::oidc;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using Kind = IdpAuthnError::Kind;
using json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;

// Tokens ordered one per claims set, each under its own ES256 key with the
// given kid, then minted together by one run of the minter; the public keys
// of published orders are gathered in one set.
class TokenShop {
 public:
  // The token's text, filled in by mint_all (deque: the reference stays valid).
  const std::string& order(const json& claims, const std::string& kid, bool publish = true) {
    // Kid k1 gives the minter spec "--kid=k1 ES256", an empty kid "--no-kid ES256". The three
    // lists grow together, so one index names an order, its publish flag and its token.
    orders_.push_back({claims, (kid.empty() ? "--no-kid" : "--kid=" + kid) + " ES256"});
    publish_.push_back(publish);
    return tokens_.emplace_back();
  }
  // Call it after the last order of a test: results are matched to tokens by index from zero.
  void mint_all() {
    const auto minted = vesk_jwt::testing::mint_all(orders_);
    for (std::size_t i = 0; i < minted.size(); ++i) {
      tokens_[i] = minted[i].tokens.at("ES256");
      if (!publish_[i]) continue;
      const json set = json::parse(minted[i].jwks);
      for (const auto& k : set["keys"]) keys_.push_back(k);
    }
    orders_.clear();
  }
  // The published keys, or only those with the given ids.
  std::string jwks(std::initializer_list<std::string_view> only = {}) const {
    json keys = json::array();
    for (const auto& k : keys_)
      if (only.size() == 0 || std::ranges::find(only, k["kid"].get<std::string_view>()) != only.end())
        keys.push_back(k);
    return json{{"keys", keys}}.dump();
  }

 private:
  std::vector<vesk_jwt::testing::MintRequest> orders_;
  std::vector<bool> publish_;
  std::deque<std::string> tokens_;
  json keys_ = json::array();
};

// Fixture with one accepted issuer, found by discovery on the local server, and two audiences, a
// and b. Tests may change config_ between calls, as validate passes it anew each time. The
// resolver lives as long as the test, so its key cache carries over from one validate call to the
// next.
class OidcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/t/.well-known/openid-configuration", [this](const auto&) {
      return Reply{200, {}, R"({"jwks_uri":")" + server_.base_url() + R"(/keys"})"};
    });
    server_.route("GET", "/keys", [this](const auto&) {
      // Handlers may run on a server thread while the test swaps the set in serve, so both take
      // the lock.
      std::lock_guard lock(mu_);
      // The 600 seconds are far longer than a test, so a second key request is due to a forced
      // refresh, not to expiry.
      return Reply{200, {{"Cache-Control", "max-age=600"}}, served_};
    });
    config_.issuers = {AcceptedIssuer{issuer(), std::nullopt, false}};
    config_.audiences = {"a", "b"};
  }
  std::string issuer() const { return server_.base_url() + "/t"; }
  void serve(std::string jwks) {
    std::lock_guard lock(mu_);
    served_ = std::move(jwks);
  }
  std::size_t key_fetches() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/keys";
    return n;
  }
  json claims(std::int64_t exp = kNow + 600) const {
    // Claims of other names, as real providers send them, are passed over.
    return {{"iss", issuer()}, {"sub", "agent-7"}, {"aud", "a"}, {"exp", exp}, {"iat", kNow - 5},
            {"groups", {"x", {{"nested", true}}}}};
  }
  std::expected<OidcLeg, IdpAuthnError> validate(const std::string& token, std::string subject = "agent-7",
                                                 std::optional<EntraMode> mode = std::nullopt) {
    return idptest::run(validate_oidc(token, *resolver_, config_, mode, std::move(subject), kNow));
  }

  std::shared_ptr<jwks::HttpJwksResolver> resolver_ = idptest::resolver();
  OrgIdpConfig config_;
  TokenShop shop_;
  std::mutex mu_;
  std::string served_ = R"({"keys":[]})";
  // Last, so it stops before what its handlers read goes.
  TestServer server_{idptest::pki().localhost};
};

TEST_F(OidcTest, ValidTokenGivesTheBaseLegAndWindowEdgesHold) {
  const auto& ok = shop_.order(claims(), "k1");
  // The leeway is 60 seconds and inclusive: exp + 60 equal to now still passes, one second older
  // does not.
  const auto& exp_edge = shop_.order(claims(kNow - 60), "k2");
  const auto& expired = shop_.order(claims(kNow - 61), "k3");
  auto nbf = [&](std::int64_t v, const char* kid) -> const std::string& {
    json c = claims();
    c["nbf"] = v;
    return shop_.order(c, kid);
  };
  const auto& nbf_edge = nbf(kNow + 60, "k4");
  const auto& early = nbf(kNow + 61, "k5");
  json order = claims();
  order["aud"] = {"b", "a"};
  const auto& both_aud = shop_.order(order, "k6");
  // The leeway added to the largest exp must not wrap into the past.
  const auto& last_second = shop_.order(claims(std::numeric_limits<std::int64_t>::max()), "k7");
  shop_.mint_all();
  serve(shop_.jwks());

  auto leg = validate(ok);
  ASSERT_TRUE(leg.has_value()) << leg.error().message();
  EXPECT_EQ(*leg, (OidcLeg{issuer(), "agent-7", "a", kNow + 600, std::nullopt, std::nullopt}));
  EXPECT_TRUE(validate(exp_edge).has_value());
  EXPECT_EQ(validate(expired).error().kind, Kind::OutsideValidity);
  EXPECT_TRUE(validate(nbf_edge).has_value());
  EXPECT_EQ(validate(early).error().kind, Kind::OutsideValidity);
  EXPECT_EQ(validate(both_aud).value().aud, "a");  // configuration order wins
  auto far = validate(last_second);
  ASSERT_TRUE(far.has_value()) << far.error().message();
  EXPECT_EQ(far->exp, std::numeric_limits<std::int64_t>::max());

  auto other = validate(ok, "agent-8");
  EXPECT_EQ(other.error().kind, Kind::SubjectMismatch);
  EXPECT_EQ(other.error().reject_code(), 0x0038);
  EXPECT_EQ(key_fetches(), 1u);  // everything after the first came from the cache
}

TEST_F(OidcTest, RefusalsBeforeAndAfterTheSignature) {
  const auto& good = shop_.order(claims(), "k1");
  const auto& no_kid = shop_.order(claims(), "", false);
  json no_iss = claims();
  no_iss.erase("iss");
  const auto& missing_iss = shop_.order(no_iss, "k2");
  json foreign = claims();
  foreign["iss"] = "https://elsewhere";
  const auto& other_issuer = shop_.order(foreign, "k3");
  json wrong_aud = claims();
  wrong_aud["aud"] = {"z"};
  const auto& bad_aud = shop_.order(wrong_aud, "k4");
  shop_.mint_all();
  serve(shop_.jwks());

  auto seg = [](std::string_view s) {
    return brelk::codec::base64url_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // The payload lies between the first and the last dot: in aaa.bb.c the dots are at 3 and 6, so
  // it starts at 4 with length 6 - 3 - 1 = 2.
  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // Carries the good payload under an HMAC header; the last segment is filler, as the refusal must
  // come before any signature check.
  const std::string hs256 = seg(R"({"alg":"HS256","kid":"k1"})") + "." + payload + ".c2ln";
  // One = is added to the payload; base64url in a JWT is unpadded, so the token is refused even
  // though its claims are the same.
  const std::string padded = good.substr(0, good.find('.')) + "." + payload + "=" + good.substr(good.rfind('.'));
  const std::string dup = good.substr(0, good.find('.')) + "." + seg(R"({"iss":"x","iss":"y"})") + ".c2ln";

  // The order matters: the check below wants no request at all on the server, which holds only
  // until the first case that fetches keys. New cases refused before the key lookup must go above
  // the two at the end.
  const struct {
    const char* name;
    std::string token;
    Kind kind;
    std::string detail;
  } cases[] = {
      // Refused before any key is looked for.
      {"HS256", hs256, Kind::AlgorithmRejected, ""},
      {"alg none", seg(R"({"alg":"none","kid":"k1"})") + "." + payload + ".", Kind::Malformed, ""},
      {"no kid", no_kid, Kind::SigningKeyNotFound, ""},
      {"padded payload", padded, Kind::Malformed, ""},
      {"repeated claim", dup, Kind::Malformed, ""},
      {"two segments", "a.b", Kind::Malformed, ""},
      {"no iss", missing_iss, Kind::MissingClaim, "iss"},
      {"other issuer", other_issuer, Kind::IssuerNotAccepted, ""},
      // Refused with the key in hand.
      {"changed signature", vesk_jwt::testing::tamper_signature(good), Kind::BadSignature, ""},
      {"audience", bad_aud, Kind::AudienceNotAccepted, ""},
  };
  for (const auto& c : cases) {
    auto r = validate(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
    EXPECT_EQ(r.error().reject_code(), 0x0037) << c.name;
    // HMAC, a missing kid and unreadable tokens never reach the key server.
    if (c.kind != Kind::BadSignature && c.kind != Kind::AudienceNotAccepted) {
      EXPECT_TRUE(server_.requests().empty()) << c.name;
    }
  }
  EXPECT_EQ(key_fetches(), 1u);
  // With no audience configured, even the unexpired, correctly signed token is refused.
  config_.audiences.clear();
  EXPECT_EQ(validate(good).error().kind, Kind::AudienceNotAccepted);
}

TEST_F(OidcTest, UnknownKidCausesExactlyOneRefetch) {
  const auto& first = shop_.order(claims(), "old");
  const auto& rotated = shop_.order(claims(), "new");
  // Properly signed, but its key is never served, so no refetch can find it.
  const auto& stranger = shop_.order(claims(), "never", false);
  shop_.mint_all();
  serve(shop_.jwks({"old"}));
  ASSERT_TRUE(validate(first).has_value());  // caches the set with "old" only
  // The server now has both keys while the resolver still holds the older set, so the next lookup
  // misses and must refetch.
  serve(shop_.jwks());
  ASSERT_TRUE(validate(rotated).has_value());
  EXPECT_EQ(key_fetches(), 2u);

  EXPECT_EQ(validate(stranger).error().kind, Kind::SigningKeyNotFound);
  EXPECT_EQ(key_fetches(), 3u);  // one forced refetch, no third attempt
}

TEST_F(OidcTest, EntraLegTenantAndTokenType) {
  const std::string tid = "01234567-89ab-cdef-0123-456789abcdef";
  const std::string entra_iss = "https://login.microsoftonline.com/" + tid + "/v2.0";
  // The fixed key URL points at the local server, so the public issuer address is never contacted
  // and no discovery takes place. The last field marks the issuer as an Entra one.
  config_.issuers = {AcceptedIssuer{entra_iss, server_.base_url() + "/keys", true}};
  config_.entra_tenant = tid;
  const std::string oid = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  const std::string oid_norm = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  auto entra = [&](std::optional<std::string> t, std::optional<std::string> idtyp,
                   const char* kid) -> const std::string& {
    json c = {{"iss", entra_iss}, {"sub", "pairwise-sub"}, {"aud", "a"}, {"exp", kNow + 600}, {"oid", oid}};
    if (t) c["tid"] = *t;
    if (idtyp) c["idtyp"] = *idtyp;
    return shop_.order(c, kid);
  };
  // Braced, upper-case and without hyphens, this tid must still compare equal to the hyphenated
  // lower-case tenant.
  const auto& app = entra("{0123456789ABCDEF0123456789ABCDEF}", "app", "e1");
  const auto& no_tid = entra(std::nullopt, "app", "e2");
  const auto& bad_tid = entra("not-a-guid", "app", "e3");
  const auto& no_idtyp = entra(tid, std::nullopt, "e4");
  shop_.mint_all();
  serve(shop_.jwks());

  auto leg = validate(app, oid_norm, EntraMode::App);
  ASSERT_TRUE(leg.has_value()) << leg.error().message();
  // The subject is the lower-cased oid, not the sub claim, and the tenant comes out in hyphenated
  // lower-case form.
  EXPECT_EQ(*leg, (OidcLeg{entra_iss, oid_norm, "a", kNow + 600, "entra", tid}));

  // One fault at a time: each row changes the token, the mode or the subject and leaves the rest
  // as in the accepted call above.
  const struct {
    const char* name;
    std::string token;
    std::string subject;
    std::optional<EntraMode> mode;
    Kind kind;
    std::string detail;
  } cases[] = {
      {"user mode, app token", app, oid_norm, EntraMode::User, Kind::EntraTokenType, ""},
      {"no mode", app, oid_norm, std::nullopt, Kind::EntraTokenType, ""},
      {"no idtyp", no_idtyp, oid_norm, EntraMode::App, Kind::EntraTokenType, ""},
      {"tid absent", no_tid, oid_norm, EntraMode::App, Kind::EntraTenant, "tid absent"},
      {"tid malformed", bad_tid, oid_norm, EntraMode::App, Kind::EntraTenant, "tid malformed"},
      {"sub claim is not the subject", app, "pairwise-sub", EntraMode::App, Kind::SubjectMismatch, ""},
  };
  for (const auto& c : cases) {
    auto r = validate(c.token, c.subject, c.mode);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
  }

  config_.entra_tenant = "01234567-89AB-CDEF-0123-456789ABCDEF";  // stored upper-case never matches
  EXPECT_EQ(validate(app, oid_norm, EntraMode::App).error().detail, "tid != org registered tenant");
  // Without a pinned tenant the token is refused; a missing pin does not mean that any tenant will
  // do.
  config_.entra_tenant.reset();
  EXPECT_EQ(validate(app, oid_norm, EntraMode::App).error().detail, "no org tenant pin");
  config_.entra_tenant = tid;
  // One trailing slash is enough for a refusal: here the issuer texts must agree exactly.
  config_.issuers[0].issuer = "https://login.microsoftonline.com/" + tid + "/v2.0/";
  EXPECT_EQ(validate(app, oid_norm, EntraMode::App).error().kind, Kind::IssuerNotAccepted);
}

TEST(IdpAuthnErrorTest, RejectCodesAndJwtMapping) {
  // Walks the enumeration by number, so it relies on gapless values from 0 with NoTrustBundles
  // last; a kind added after it would not be covered.
  for (int k = 0; k <= static_cast<int>(Kind::NoTrustBundles); ++k) {
    const auto e = IdpAuthnError::of(static_cast<Kind>(k));
    // Only two kinds have a code of their own, a wrong subject and an unselected SPIFFE ID; the
    // rest share 0x0037.
    const std::uint16_t want = e.kind == Kind::SubjectMismatch ? 0x0038 : e.kind == Kind::SpiffeIdNotSelected ? 0x0039 : 0x0037;
    EXPECT_EQ(e.reject_code(), want) << k;
    EXPECT_FALSE(e.message().empty());
  }
  using J = vesk_jwt::JwtErrorKind;
  // Several JWT errors fold into one kind: an unknown algorithm and a mismatched one both become a
  // rejected algorithm, and a crypto failure counts as malformed.
  const std::pair<J, IdpAuthnError> map[] = {
      {J::BadSignature, IdpAuthnError::of(Kind::BadSignature)},
      {J::UnknownAlgorithm, IdpAuthnError::of(Kind::AlgorithmRejected)},
      {J::AlgorithmMismatch, IdpAuthnError::of(Kind::AlgorithmRejected)},
      {J::MissingClaim, IdpAuthnError::of(Kind::MissingClaim, "required")},
      {J::InvalidIssuer, IdpAuthnError::of(Kind::IssuerNotAccepted)},
      {J::InvalidAudience, IdpAuthnError::of(Kind::AudienceNotAccepted)},
      {J::Malformed, IdpAuthnError::of(Kind::Malformed)},
      {J::Crypto, IdpAuthnError::of(Kind::Malformed)},
  };
  for (const auto& [j, want] : map) EXPECT_EQ(map_jwt_error({j, {}}), want);
}

}  // namespace
