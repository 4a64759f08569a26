#include "idp_authn/spiffe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jwt/minted.hpp"

namespace {

using namespace vesk_idp_authn;
using namespace vesk_idp_authn::spiffe;
using Kind = IdpAuthnError::Kind;
using json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SpiffeIdTest, ParseTable) {
  const std::pair<const char*, const char*> ok[] = {
      {"spiffe://td", "td"}, {"spiffe://td/ns/prod/sa/api", "td"}, {"spiffe://td_1.a-b/x.y", "td_1.a-b"}, {"spiffe://td-2", "td-2"}};
  for (const auto& [text, td] : ok) {
    auto id = SpiffeId::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->trust_domain(), td);
    EXPECT_EQ(id->text(), text);
  }
  for (const char* bad : {"spiffe://", "spiffe://TD/x", "spiffe://td/", "spiffe://td//x", "spiffe://td/./x",
                          "spiffe://./x", "SPIFFE://td", "spiffe://td/a b", "spiffe://../x", "spiffe://td/.."}) {
    auto id = SpiffeId::parse(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error(), IdpAuthnError::of(Kind::MissingClaim, "sub")) << bad;
  }
}

class SpiffeTest : public ::testing::Test {
 protected:
  static json claims(std::int64_t exp = kNow + 600) {
    return {{"sub", "spiffe://td/ns/api"}, {"aud", "svc"}, {"exp", exp}};
  }
  // One token (no kid) and the bundle holding its key.
  std::pair<std::string, vesk_jwt::JwkSet> mint(const json& c, const std::string& opts = "--no-kid EdDSA") {
    auto m = vesk_jwt::testing::mint(c, opts);
    return {m.tokens.begin()->second, vesk_jwt::JwkSet::parse(m.jwks).value()};
  }
  std::expected<SpiffeLeg, IdpAuthnError> validate(const std::string& token, vesk_jwt::JwkSet set,
                                                   std::string td = "td") {
    TrustBundleConfig cfg{{{std::move(td), std::move(set)}}, {"svc"}};
    return validate_spiffe_jwt_svid(token, cfg, selectors_, kNow);
  }
  std::vector<std::string> selectors_ = {"spiffe://td/ns/api"};
};

TEST_F(SpiffeTest, ValidTokenWindowAndSelectors) {
  auto [token, set] = mint(claims());
  auto leg = validate(token, set);
  ASSERT_TRUE(leg.has_value()) << leg.error().message();
  EXPECT_EQ(*leg, (SpiffeLeg{"spiffe://td/ns/api", kNow + 600}));

  selectors_ = {"spiffe://td/ns/other"};
  auto not_selected = validate(token, set);
  EXPECT_EQ(not_selected.error().kind, Kind::SpiffeIdNotSelected);
  EXPECT_EQ(not_selected.error().reject_code(), 0x0039);
  selectors_.clear();
  EXPECT_EQ(validate(token, set).error().kind, Kind::SpiffeIdNotSelected);
  selectors_ = {"spiffe://td/ns/api"};

  auto [edge, edge_set] = mint(claims(kNow - 60));
  EXPECT_TRUE(validate(edge, edge_set).has_value());
  auto [late, late_set] = mint(claims(kNow - 61));
  EXPECT_EQ(validate(late, late_set).error().kind, Kind::OutsideValidity);
  json c = claims();
  c["nbf"] = kNow + 60;
  auto [nbf_edge, s1] = mint(c);
  EXPECT_TRUE(validate(nbf_edge, s1).has_value());
  c["nbf"] = kNow + 61;
  auto [early, s2] = mint(c);
  EXPECT_EQ(validate(early, s2).error().kind, Kind::OutsideValidity);
}

TEST_F(SpiffeTest, KeySelectionAndBundles) {
  auto [token, set] = mint(claims());
  // Without a kid, only a bundle of exactly one key will do.
  vesk_jwt::JwkSet two = set;
  two.keys.push_back(set.keys[0]);
  EXPECT_EQ(validate(token, two).error().kind, Kind::SigningKeyNotFound);
  // No bundle for the trust domain: refused before any signature work.
  EXPECT_EQ(validate(token, set, "other-td").error().kind, Kind::KeysUnavailable);
  EXPECT_EQ(validate(vesk_jwt::testing::tamper_signature(token), set).error().kind, Kind::BadSignature);

  auto [with_kid, kid_set] = mint(claims(), "--kid=b1 ES256");
  EXPECT_TRUE(validate(with_kid, kid_set).has_value());
  auto [wrong_kid, wrong_set] = mint(claims(), "--kid=b2 ES256");
  EXPECT_EQ(validate(wrong_kid, kid_set).error().kind, Kind::SigningKeyNotFound);

  json no_aud = claims();
  no_aud.erase("aud");
  auto [t2, s2] = mint(no_aud);
  EXPECT_EQ(validate(t2, s2).error(), IdpAuthnError::of(Kind::MissingClaim, "required"));
  json bad_sub = claims();
  bad_sub["sub"] = "spiffe://TD/x";
  auto [t3, s3] = mint(bad_sub);
  EXPECT_EQ(validate(t3, s3).error(), IdpAuthnError::of(Kind::MissingClaim, "sub"));
}

}  // namespace
