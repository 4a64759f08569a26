/*
 * Checks the parsing of SPIFFE IDs and the validation of JWT-SVIDs built on it. Each fixture test
 * mints its tokens in one batch, every token paired with the key set that verifies it, then passes
 * them through a helper that wraps the set in a one-domain bundle and validates against the
 * fixture's selector list. Time is a fixed constant, so the validity edges are exact to the
 * second.
 */
#include "idp_authn/spiffe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "jwt/minted.hpp"

namespace spiffe_test {

using namespace vesk_idp_authn;
using namespace vesk_idp_authn::spiffe;
using Kind = IdpAuthnError::Kind;
using json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SpiffeIdTest, ParseTable) {
  // A bare trust domain without a path is accepted, and a domain may hold digits, dots, dashes and
  // underscores.
  const std::pair<const char*, const char*> ok[] = {
      {"spiffe://td", "td"}, {"spiffe://td/ns/prod/sa/api", "td"}, {"spiffe://td_1.a-b/x.y", "td_1.a-b"}, {"spiffe://td-2", "td-2"}};
  for (const auto& [text, td] : ok) {
    auto id = SpiffeId::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->trust_domain(), td);
    EXPECT_EQ(id->text(), text);
  }
  // Refused are an empty, upper-case or dot-only domain, a trailing slash, an empty or dot-only
  // path segment, a space, and a scheme in capitals.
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
  using Minted = std::pair<std::string, vesk_jwt::JwkSet>;  // a token and the bundle holding its key
  // Every order minted by one run of the minter; by default without a kid.
  static std::vector<Minted> mint_all(const std::vector<vesk_jwt::testing::MintRequest>& orders) {
    // Results are read back by index, so minted[i] in a test relies on the minter keeping the
    // order of the requests.
    std::vector<Minted> out;
    for (const auto& m : vesk_jwt::testing::mint_all(orders))
      out.emplace_back(m.tokens.begin()->second, vesk_jwt::JwkSet::parse(m.jwks).value());
    return out;
  }
  static constexpr const char* kNoKid = "--no-kid EdDSA";
  std::expected<SpiffeLeg, IdpAuthnError> validate(const std::string& token, vesk_jwt::JwkSet set,
                                                   std::string td = "td") {
    // The audience list matches the "aud" that claims() sets, so a test that leaves both alone
    // fails only for what it changed.
    TrustBundleConfig cfg{{{std::move(td), std::move(set)}}, {"svc"}};
    return validate_spiffe_jwt_svid(token, cfg, selectors_, kNow);
  }
  // Read by every validate() call, so a test changes the selection between calls by assigning
  // here.
  std::vector<std::string> selectors_ = {"spiffe://td/ns/api"};
};

TEST_F(SpiffeTest, ValidTokenWindowAndSelectors) {
  json nbf_edge_claims = claims(), early_claims = claims();
  nbf_edge_claims["nbf"] = kNow + 60;
  early_claims["nbf"] = kNow + 61;
  // These orders pin a leeway of 60 seconds on both ends: an exp of kNow - 60 still passes and
  // kNow - 61 does not, while an nbf of kNow + 60 passes and kNow + 61 does not.
  const auto minted = mint_all({{claims(), kNoKid},
                                {claims(kNow - 60), kNoKid},
                                {claims(kNow - 61), kNoKid},
                                {nbf_edge_claims, kNoKid},
                                {early_claims, kNoKid},
                                {claims(std::numeric_limits<std::int64_t>::max()), kNoKid}});
  const auto& [token, set] = minted[0];
  auto leg = validate(token, set);
  ASSERT_TRUE(leg.has_value()) << leg.error().message();
  EXPECT_EQ(*leg, (SpiffeLeg{"spiffe://td/ns/api", kNow + 600}));

  selectors_ = {"spiffe://td/ns/other"};
  auto not_selected = validate(token, set);
  EXPECT_EQ(not_selected.error().kind, Kind::SpiffeIdNotSelected);
  EXPECT_EQ(not_selected.error().reject_code(), 0x0039);
  // An empty selector list admits no ID, rather than every ID.
  selectors_.clear();
  EXPECT_EQ(validate(token, set).error().kind, Kind::SpiffeIdNotSelected);
  // Put back because the window checks below expect success, which needs a matching selector.
  selectors_ = {"spiffe://td/ns/api"};

  const auto& [edge, edge_set] = minted[1];
  EXPECT_TRUE(validate(edge, edge_set).has_value());
  const auto& [late, late_set] = minted[2];
  EXPECT_EQ(validate(late, late_set).error().kind, Kind::OutsideValidity);
  const auto& [nbf_edge, s1] = minted[3];
  EXPECT_TRUE(validate(nbf_edge, s1).has_value());
  const auto& [early, s2] = minted[4];
  EXPECT_EQ(validate(early, s2).error().kind, Kind::OutsideValidity);
  // The leeway added to the largest exp must not wrap into the past.
  const auto& [far, s3] = minted[5];
  EXPECT_TRUE(validate(far, s3).has_value());
}

TEST_F(SpiffeTest, KeySelectionAndBundles) {
  json no_aud = claims();
  no_aud.erase("aud");
  json bad_sub = claims();
  bad_sub["sub"] = "spiffe://TD/x";
  const auto minted = mint_all({{claims(), kNoKid},
                                {claims(), "--kid=b1 ES256"},
                                {claims(), "--kid=b2 ES256"},
                                {no_aud, kNoKid},
                                {bad_sub, kNoKid}});
  const auto& [token, set] = minted[0];
  // Without a kid, only a bundle of exactly one key will do.
  vesk_jwt::JwkSet two = set;
  // The same key twice: either copy would verify the signature, so the refusal can only come from
  // the count.
  two.keys.push_back(set.keys[0]);
  EXPECT_EQ(validate(token, two).error().kind, Kind::SigningKeyNotFound);
  // No bundle for the trust domain: refused before any signature work.
  EXPECT_EQ(validate(token, set, "other-td").error().kind, Kind::KeysUnavailable);
  EXPECT_EQ(validate(vesk_jwt::testing::tamper_signature(token), set).error().kind, Kind::BadSignature);

  const auto& [with_kid, kid_set] = minted[1];
  EXPECT_TRUE(validate(with_kid, kid_set).has_value());
  // Signed under kid b2 but checked against the set holding b1: the lookup by kid fails first,
  // hence SigningKeyNotFound and not BadSignature.
  const auto& wrong_kid = minted[2].first;
  EXPECT_EQ(validate(wrong_kid, kid_set).error().kind, Kind::SigningKeyNotFound);

  const auto& [t2, s2] = minted[3];
  // An absent claim is reported as "required", whereas a sub that is present but malformed gives
  // the parser's own "sub" error.
  EXPECT_EQ(validate(t2, s2).error(), IdpAuthnError::of(Kind::MissingClaim, "required"));
  const auto& [t3, s3] = minted[4];
  EXPECT_EQ(validate(t3, s3).error(), IdpAuthnError::of(Kind::MissingClaim, "sub"));
}

}  // namespace spiffe_test
