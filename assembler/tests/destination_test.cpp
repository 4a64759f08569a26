/*
 * Checks the two decisions taken about a call before it flies: which allowlist entry owns its URL,
 * and whether its claimed intent hash matches the one its token is bound to. The policy tests load
 * entries with an update, then ask for the owner, and read the audience hash and destination
 * record that follow from that owner. The intent test feeds raw claims through the gate and
 * compares the refusal text word for word. Most cases sit in tables where a null pointer stands
 * for the unusual outcome: no owner, or no refusal.
 */
#include "assembler/destination.hpp"
#include "assembler/intent.hpp"

#include "common/sha256.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vesk_assembler;

// The default audience "x" is not a 64-digit hash, so entries that keep it get an audience hash
// derived from their id.
RsAllowlistEntry entry(std::string id, std::vector<std::string> endpoints, std::string aud = "x",
                       std::optional<std::string> anchor = std::nullopt) {
  return RsAllowlistEntry{std::move(id), std::move(aud), std::move(anchor), std::move(endpoints)};
}

TEST(DestinationPolicy, EmptyPolicyRefusesEverything) {
  DestinationPolicy p;
  EXPECT_FALSE(p.is_allowed("https://rs.example/api"));
  EXPECT_FALSE(p.authoritative_aud_hash("https://rs.example/api").has_value());
  // An update replaces the whole list, so the empty one further down takes this permission away
  // again.
  p.update({entry("a", {"https://rs.example/"})});
  EXPECT_TRUE(p.is_allowed("https://rs.example/x"));
  p.update({});
  EXPECT_FALSE(p.is_allowed("https://rs.example/x"));
}

// The longest matching prefix wins whatever the order of the entries, and of two equal prefixes
// the earlier entry wins. An endpoint that does not parse is passed over without spoiling its
// entry: "whole-host" still owns any.example through its second endpoint.
TEST(DestinationPolicy, OwnershipByCanonicalPrefixOnASlashBoundary) {
  DestinationPolicy p;
  p.update({entry("api-slash", {"https://rs.example/api/"}), entry("api", {"https://other.example/api"}),
            entry("a", {"https://h.example/a"}), entry("ab", {"https://h.example/a/b"}),
            entry("first", {"https://dup.example/x"}), entry("second", {"https://dup.example/x"}),
            entry("whole-host", {"not a url", "http://any.example"}), entry("hostless", {"mailto:a@b"}),
            entry("idn", {"https://xn--bcher-kva.example/api"})});
  // Both sides are compared in canonical form: case, the default port, user info and fragment make
  // no difference, but another port or scheme does. Dot segments are resolved first, so /a/../b is
  // judged as /b and refused, while /b/../a/x becomes /a/x and belongs to "a". A prefix must end
  // at a slash, which is why /apiv2 is not under /api/.
  struct Case {
    const char* url;
    const char* owner;  // nullptr: refused
  } cases[] = {
      {"HTTPS://RS.EXAMPLE:443/api/v2?q=1", "api-slash"},
      {"https://rs.example/apiv2", nullptr},
      {"https://other.example/api", "api"},
      {"https://other.example/api/x", "api"},
      {"https://other.example/api2", nullptr},
      {"https://other.example:8443/api/x", nullptr},
      {"https://h.example/a/b/c", "ab"},
      {"https://h.example/a/c", "a"},
      {"https://dup.example/x/y", "first"},
      {"http://any.example/deep/path", "whole-host"},
      {"https://any.example/", nullptr},
      {"https://u:p@h.example/a#f", "a"},
      {"https://h.example/a/../b", nullptr},
      {"https://h.example/b/../a/x", "a"},
      {"not a url", nullptr},
      {"mailto:a@b", nullptr},
      // An international name and its ASCII form are one host.
      {"https://B\xc3\x9c" "CHER.example/api/x", "idn"},
      {"https://b\xc3\xbc" "cher.example/apix", nullptr},
  };
  for (const auto& c : cases) {
    const auto* e = p.matched_entry(c.url);
    if (c.owner == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so the null pointer of a
      // passing row is not dereferenced.
      EXPECT_EQ(e, nullptr) << c.url << " owned by " << e->canonical_service_id;
    } else {
      ASSERT_NE(e, nullptr) << c.url;
      EXPECT_EQ(e->canonical_service_id, c.owner) << c.url;
    }
  }
}

// Entries as the plain origin list builds them: the id keeps the whole
// authority as written, but ownership is decided by the endpoint URL as the
// client reads it, so an entry owns only the host its endpoint reaches.
TEST(DestinationPolicy, OriginEntriesOwnOnlyTheHostTheirEndpointReaches) {
  DestinationPolicy p;
  p.update({entry("https://user@h.example:443", {"https://user@h.example/"}),
            entry("https://h.example@evil.example:443", {"https://h.example@evil.example/"}),
            entry("https://big.example:99999", {"https://big.example:99999/"}),
            entry("https://0x7f.1:443", {"https://0x7f.1/"}), entry("https://[0:0::1]:443", {"https://[0:0::1]/"}),
            entry("https://b\xc3\xbc" "cher.example:443", {"https://b\xc3\xbc" "cher.example/"})});
  struct Case {
    const char* url;
    const char* owner;  // nullptr: refused
  } cases[] = {
      {"https://h.example/x", "https://user@h.example:443"},
      {"https://other@h.example/x", "https://user@h.example:443"},
      {"https://user@evil2.example/x", nullptr},
      {"https://h.example.evil2.example/x", nullptr},
      {"https://evil.example/x", "https://h.example@evil.example:443"},
      {"https://big.example/x", nullptr},
      {"https://big.example:9999/x", nullptr},
      {"https://127.0.0.1/x", "https://0x7f.1:443"},
      {"https://127.0.0.2/x", nullptr},
      {"https://[::1]/x", "https://[0:0::1]:443"},
      {"https://[::2]/x", nullptr},
      {"https://xn--bcher-kva.example/x", "https://b\xc3\xbc" "cher.example:443"},
  };
  for (const auto& c : cases) {
    const auto* e = p.matched_entry(c.url);
    if (c.owner == nullptr) {
      EXPECT_EQ(e, nullptr) << c.url << " owned by " << e->canonical_service_id;
    } else {
      // Fatal, unlike the other checks, because the next line dereferences the pointer.
      ASSERT_NE(e, nullptr) << c.url;
      EXPECT_EQ(e->canonical_service_id, c.owner) << c.url;
    }
  }
}

// An audience of exactly 64 hex digits is decoded into the hash. Any other text is not an error:
// the hash then becomes the SHA-256 of the entry's canonical id.
TEST(DestinationPolicy, AudienceHashAndDestinationRecord) {
  const std::string hex_upper(64, 'A');
  DestinationPolicy p;
  // Each of the other three misses the form in one way: a digit short, two digits long though
  // still an even count, and the right length with a "g" at the end.
  p.update({entry("svc-hex", {"https://hex.example/"}, hex_upper, "anchor-pem"),
            entry("svc-63", {"https://short.example/"}, std::string(63, 'a')),
            entry("svc-66", {"https://long.example/"}, std::string(66, 'a')),
            entry("svc-g", {"https://g.example/"}, std::string(63, 'a') + "g")});
  auto hex = p.authoritative_aud_hash("https://hex.example/x");
  ASSERT_TRUE(hex.has_value());
  AudHash aa;
  aa.fill(0xAA);
  // Upper-case digits decode too: 64 times "A" gives 32 bytes of 0xAA.
  EXPECT_EQ(*hex, aa);
  for (const char* url : {"https://short.example/", "https://long.example/", "https://g.example/"}) {
    auto h = p.authoritative_aud_hash(url);
    ASSERT_TRUE(h.has_value()) << url;
    EXPECT_EQ(*h, brelk::sha256(p.matched_entry(url)->canonical_service_id)) << url;
  }
  auto dest = p.matched_destination("https://hex.example/x");
  ASSERT_TRUE(dest.has_value());
  EXPECT_EQ(dest->canonical_service_id, "svc-hex");
  EXPECT_EQ(dest->aud_hash, hex_upper);  // as stored, not decoded
  EXPECT_EQ(dest->tls_trust_anchor, "anchor-pem");
  // Being allowed and having a destination record are separate answers: this entry passes the
  // allowlist but yields no record.
  EXPECT_TRUE(p.is_allowed("https://short.example/"));
  EXPECT_FALSE(p.matched_destination("https://short.example/").has_value());  // no trust anchor
  EXPECT_EQ(compute_aud_hash("svc-a"), brelk::sha256(std::string_view("svc-a")));
}

TEST(IntentGate, BoundHashesNeedAnEqualClaim) {
  // An all-zero bound hash means the token is not bound to an intent, so a call without a claim
  // passes.
  IntentHash zero{};
  IntentHash bound{};
  bound.fill(0xAB);
  // Well-formed hex that decodes to 0xAA bytes, so it fails on the comparison and not in parsing.
  const std::string bound_upper(64, 'A');  // not bound's digits
  // Upper-case text for the 0xAB bytes, showing that a claim is compared by its decoded value.
  std::string bound_text;
  for (int i = 0; i < 32; ++i) bound_text += "AB";
  // A claim is checked even against an unbound token: all zeros passes, anything else is a
  // mismatch. Length is judged before digits, so "0x" plus 64 digits is refused as 66 chars, while
  // a plus sign with 63 digits has the right length and fails on the sign.
  struct Case {
    const IntentHash* bound;
    std::optional<std::string> claim;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {&zero, std::nullopt, nullptr},
      {&bound, std::nullopt, "token is intent-bound but request carried no claimed_intent_hash"},
      {&bound, bound_text, nullptr},
      {&zero, std::string(64, '0'), nullptr},
      {&zero, bound_text, "intent hash mismatch"},
      {&bound, bound_upper, "intent hash mismatch"},
      {&bound, std::string(63, 'a'), "intent hash: token parse error: expected 64-char hex string, got 63 chars"},
      {&bound, std::string(65, 'a'), "intent hash: token parse error: expected 64-char hex string, got 65 chars"},
      {&bound, "0x" + std::string(64, 'a'), "intent hash: token parse error: expected 64-char hex string, got 66 chars"},
      {&bound, "+" + std::string(63, 'a'), "intent hash: token parse error: expected hex digits only in intent hash"},
      {&bound, std::string(32, 'a') + " " + std::string(31, 'a'), "intent hash: token parse error: expected hex digits only in intent hash"},
  };
  for (const auto& c : cases) {
    auto r = enforce_intent_gate(*c.bound, c.claim);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.claim.value_or("(none)");
    } else {
      ASSERT_FALSE(r.has_value()) << c.claim.value_or("(none)");
      EXPECT_EQ(intent_refusal_text(r.error()), c.refusal);
    }
  }
  // Each character takes two bytes, so 32 of them make 64 bytes. The length test counts bytes and
  // lets this through; the digit test refuses it.
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\xc3\xa9";
  auto r = enforce_intent_gate(bound, two_byte);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(intent_refusal_text(r.error()), "intent hash: token parse error: expected hex digits only in intent hash");
}

}  // namespace
