/*
 * Checks that manifests signed by a separate signer verify here, and that altered texts or
 * signatures are refused with the expected error. The signer returns a batch with its public key
 * in hex and, for each document, the signed text and signature; the tests decode the key, change
 * the text and pass both to verify_v2. Malformed is expected when the bytes differ from the
 * canonical form, and SignatureInvalid when the form is right but the signature is not. Two
 * further tests cover version succession and error texts.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../tests/peers/manifest_signer.hpp"
#include "common/codec.hpp"
#include "core/class_manifest.hpp"

namespace cm = vesk_core::class_manifest;
namespace ms = manifest_signer;
using cm::ClassManifestError;
using nlohmann::json;
using qk_crypto_signcrypt::ristretto::Point;

namespace {

Point key_of(const std::string& hex) {
  auto bytes = brelk::codec::hex_decode(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32);
  std::array<std::uint8_t, 32> a{};
  std::copy(bytes->begin(), bytes->end(), a.begin());
  return Point::decode(a).value();
}

using ms::signature_text;
using ms::with_signature_text;

std::string b64(const std::vector<std::uint8_t>& bytes) { return brelk::codec::base64url_encode(bytes); }

// A manifest whose tool names sort differently by UTF-16 code units (the
// emoji's surrogates come before U+FB33) and by UTF-8 bytes (after), with a
// version beyond 2^53 and texts that must stay unescaped.
json tricky_manifest() {
  json m = ms::base_manifest("org-1", "analyst", (1ull << 53) + 1);
  json tool = m["entitled_tools"]["crm.read"];
  tool["resource"] = "a/b\x7f\xc3\xa9";
  m["entitled_tools"]["\xf0\x9f\x98\x80"] = tool;
  m["entitled_tools"]["\xef\xac\xb3"] = tool;
  m["min_binary_version"] = "0.11.0";
  m["admin_signing_kid"] = "kid-2024";
  m["runtime"]["egress"] = {
      {"lanes",
       {{"web",
         {{"endpoints", {{{"host", "*.example.com"}, {"port", 443}, {"allowed_ips", {"10.0.0.0/8"}}}}}}}}}};
  return m;
}

TEST(ClassManifestSign, OutsideSignerManifestVerifies) {
  const auto batch = ms::sign({tricky_manifest()});
  const std::string& text = batch.manifests.at(0).text;
  // 2^53 + 1 has no exact double and would round to 9007199254740992, so finding these digits
  // shows that the version was written as an integer.
  ASSERT_NE(text.find("\"version\":9007199254740993"), std::string::npos);
  // In UTF-16 the emoji starts with 0xD83D, below 0xFB33, so it comes first. In UTF-8 it starts
  // with 0xF0, above 0xEF, and would come second.
  ASSERT_LT(text.find("\xf0\x9f\x98\x80"), text.find("\xef\xac\xb3"));

  auto m = cm::verify_v2(text, key_of(batch.pub_hex));
  ASSERT_TRUE(m) << cm::name(m.error());
  EXPECT_EQ(m->version, (1ull << 53) + 1);
  EXPECT_EQ(m->entitled_tools.size(), 3u);
  EXPECT_EQ(m->admin_signing_kid, "kid-2024");
  // Writing the parsed manifest again gives back the signer's exact bytes, so both writers agree
  // on member order, escapes and numbers.
  EXPECT_EQ(*m->canonical_v2(), text);

  // The payload does not depend on the signature member.
  cm::ClassManifestV2 unsigned_copy = *m;
  unsigned_copy.admin_signature.clear();
  EXPECT_EQ(*unsigned_copy.admin_signature_payload(), *m->admin_signature_payload());
  // The key id member, admin_signing_kid, is set here and does not contain this name, so it may
  // stay in the payload.
  EXPECT_EQ(m->admin_signature_payload()->find("admin_signature"), std::string::npos);

  // Expiry is not verify_v2's concern.
  json old = ms::base_manifest();
  // Issued at second 1 with an age of 1, this manifest ran out at second 2 and must still verify.
  old["issued_at"] = 1;
  old["max_age_secs"] = 1;
  EXPECT_TRUE(cm::verify_v2(ms::sign_one(old).text, key_of(batch.pub_hex)));
}

TEST(ClassManifestSign, OnlyTheCanonicalTextIsAccepted) {
  json empty_lanes = ms::base_manifest();
  empty_lanes["runtime"]["egress"] = {{"lanes", json::object()}};
  json empty_ips = ms::base_manifest();
  empty_ips["runtime"]["egress"] = {
      {"lanes", {{"web", {{"endpoints", {{{"host", "a.b"}, {"port", 1}, {"allowed_ips", json::array()}}}}}}}}};
  json null_min = ms::base_manifest();
  null_min["min_binary_version"] = nullptr;
  json empty_kid = ms::base_manifest();
  empty_kid["admin_signing_kid"] = "";
  json no_lanes = ms::base_manifest();
  // This document has one lane, "web", with an empty endpoints list. Unlike an empty lanes object
  // or allowed_ips list, that list belongs in the canonical text.
  no_lanes["runtime"]["egress"] = {{"lanes", {{"web", {{"endpoints", json::array()}}}}}};
  json del = ms::base_manifest();
  del["entitled_tools"]["crm.read"]["resource"] = "a\x7f/";

  // The indexes used below follow this order, so a new document belongs at the end.
  const auto batch = ms::sign({ms::base_manifest(), empty_lanes, empty_ips, null_min, empty_kid, no_lanes, del});
  const Point key = key_of(batch.pub_hex);
  const std::string good = batch.manifests[0].text;
  ASSERT_TRUE(cm::verify_v2(good, key));
  // Empty endpoints are written, so this one is canonical.
  EXPECT_TRUE(cm::verify_v2(batch.manifests[5].text, key));
  const std::string raw_del = batch.manifests[6].text;
  ASSERT_TRUE(cm::verify_v2(raw_del, key));

  std::string escaped_del = raw_del;
  // The six-character escape stands for the same character, so the parsed value stays the same and
  // just the bytes differ.
  escaped_del.replace(escaped_del.find('\x7f'), 1, "\\u007f");
  std::string escaped_slash = raw_del;
  // Offset 2 from the letter a skips the DEL byte and lands on the slash.
  escaped_slash.replace(escaped_slash.find("a\x7f/") + 2, 1, "\\/");
  // Members out of canonical order: "agent_class" moved behind "org_id".
  std::string reordered = good;
  const std::string ac = "\"agent_class\":\"analyst\",";
  // The erased piece includes its trailing comma. It goes back with the comma in front, giving
  // "org_id":"org-1","agent_class":"analyst", which is still valid JSON.
  reordered.erase(reordered.find(ac), ac.size());
  const std::string org = "\"org_id\":\"org-1\"";
  reordered.insert(reordered.find(org) + org.size(), "," + ac.substr(0, ac.size() - 1));

  // The first six rows parse to the same values as a text that verified above. Their refusal shows
  // that the bytes themselves are compared, so one signed manifest has one accepted spelling.
  const std::pair<const char*, std::string> cases[] = {
      {"final line feed", good + "\n"},
      {"pretty", json::parse(good).dump(2)},
      {"leading space", " " + good},
      {"reordered", reordered},
      {"escaped DEL", escaped_del},
      {"escaped solidus", escaped_slash},
      {"empty lanes", batch.manifests[1].text},
      {"empty allowed_ips", batch.manifests[2].text},
      {"null min_binary_version", batch.manifests[3].text},
      {"empty kid", batch.manifests[4].text},
      {"not JSON", "{"},
  };
  for (const auto& [what, text] : cases) {
    auto m = cm::verify_v2(text, key);
    ASSERT_FALSE(m) << what;
    EXPECT_EQ(m.error(), ClassManifestError::Malformed) << what;
  }
}

TEST(ClassManifestSign, SignatureRefusals) {
  // Several signatures, so that one of them has "-" or "_" to respell.
  std::vector<json> docs;
  for (std::uint64_t v = 1; v <= 6; ++v) docs.push_back(ms::base_manifest("org-1", "analyst", v));
  const auto batch = ms::sign(docs);
  const Point key = key_of(batch.pub_hex);
  std::string text;
  std::vector<std::uint8_t> sig;
  // There is no break, so the last suitable manifest is kept. Text and sig come from the same
  // entry and must stay together.
  for (const auto& s : batch.manifests) {
    const std::string t = signature_text(s.text);
    if (t.find_first_of("-_") != std::string::npos) {
      text = s.text;
      sig = *brelk::codec::hex_decode(s.sig_hex);
    }
  }
  // Without a "-" or "_" the standard alphabet row below would equal the valid signature and would
  // verify.
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(cm::verify_v2(text, key));
  const std::string good_sig = signature_text(text);

  std::string standard = good_sig;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // For example a final A, value 0, becomes B, value 1. A decoder that ignores unused bits would
  // return the same 64 bytes, so this row needs a strict one.
  std::string trailing = good_sig;
  // The last of 86 characters carries 2 unused bits, zero in the one valid
  // spelling; the next letter or digit sets the lowest of them.
  trailing.back() = static_cast<char>(good_sig.back() + 1);
  std::vector<std::uint8_t> identity_r = sig;
  // A signature holds R in its first 32 bytes and s in its last 32. For ristretto, 32 zero bytes
  // encode the identity element.
  std::fill(identity_r.begin(), identity_r.begin() + 32, 0);
  std::string kid_added = text;
  // Put in its sorted place before agent_class, the new member leaves the text canonical. The
  // refusal then comes from the signature, which covers the key id.
  kid_added.insert(kid_added.find("\"agent_class\""), "\"admin_signing_kid\":\"k\",");

  // Adding the group order to s leaves s*B unchanged, so the equation still holds for that row and
  // a range check on s has to refuse it.
  const std::pair<const char*, std::string> cases[] = {
      {"padded", with_signature_text(text, good_sig + "==")},
      {"standard alphabet", with_signature_text(text, standard)},
      {"set trailing bits", with_signature_text(text, trailing)},
      {"identity R", with_signature_text(text, b64(identity_r))},
      {"s plus order", with_signature_text(text, b64(ms::with_s_plus_order(sig)))},
      {"63 bytes", with_signature_text(text, b64(std::vector<std::uint8_t>(sig.begin(), sig.end() - 1)))},
      {"kid added after signing", kid_added},
  };
  for (const auto& [what, t] : cases) {
    auto m = cm::verify_v2(t, key);
    ASSERT_FALSE(m) << what;
    EXPECT_EQ(m.error(), ClassManifestError::SignatureInvalid) << what;
  }
  // The writer leaves an empty signature member out, so a file that spells
  // it is not canonical; one without it at all is unsigned.
  EXPECT_EQ(cm::verify_v2(with_signature_text(text, ""), key).error(), ClassManifestError::Malformed);
  json unsigned_doc = ms::base_manifest();
  auto unsigned_text = cm::read_manifest(ms::plain(unsigned_doc).dump());
  ASSERT_TRUE(unsigned_text);
  // Going through canonical_v2 gives the text the right form, so the missing signature is what
  // gets refused.
  EXPECT_EQ(cm::verify_v2(*unsigned_text->canonical_v2(), key).error(), ClassManifestError::SignatureInvalid);

  // Signed under another key.
  const auto other = ms::sign({ms::base_manifest()}, ms::kOtherSecret);
  EXPECT_EQ(cm::verify_v2(other.manifests[0].text, key).error(), ClassManifestError::SignatureInvalid);
}

TEST(ClassManifestSign, NothingVerifiesUnderTheIdentityKey) {
  auto m = cm::read_manifest(ms::plain(ms::base_manifest()).dump());
  ASSERT_TRUE(m);
  // Under P = identity, R = k*B with s = k satisfies s*B = R + c*P for any c.
  std::vector<std::uint8_t> forged(64, 0);
  // With k = 1, R is the base point and s is 1. The scalar is little-endian, hence the 1 at offset
  // 32.
  const auto base = Point::base().compress();
  std::copy(base.begin(), base.end(), forged.begin());
  forged[32] = 1;
  // The all-zero signature satisfies the equation too, with R the identity and s = 0. Both must be
  // refused although the arithmetic agrees.
  for (const auto& s : {forged, std::vector<std::uint8_t>(64, 0)}) {
    m->admin_signature = b64(s);
    EXPECT_EQ(cm::verify_v2(*m->canonical_v2(), Point::identity()).error(), ClassManifestError::SignatureInvalid);
  }
}

TEST(ClassManifestSign, VersionTransition) {
  // Sets the identity, version and status that the rows vary and leaves the other members at their
  // defaults. No signature is set, so the transition check has to work without one.
  auto make = [](const char* cls, std::uint64_t version, cm::ManifestStatus status) {
    cm::ClassManifestV2 m;
    m.org_id = "org-1";
    m.agent_class = cls;
    m.version = version;
    m.status = status;
    return m;
  };
  const auto active = cm::ManifestStatus::Active;
  const auto superseded = cm::ManifestStatus::Superseded;
  const cm::ClassManifestV2 prev7 = make("a", 7, active);
  const cm::ClassManifestV2 prev7_superseded = make("a", 7, superseded);
  const cm::ClassManifestV2 other_class = make("b", 7, active);
  struct Case {
    const char* what;
    // Null means that there is no earlier manifest; otherwise this points at one of the constants
    // above.
    const cm::ClassManifestV2* previous;
    cm::ClassManifestV2 candidate;
    std::optional<ClassManifestError> error;
  };
  // The version must rise: after 7, 8 passes while 7 and 6 are rollbacks. The last row breaks two
  // rules at once, class and status, and expects NotActive, which fixes the status check as the
  // earlier one.
  const Case cases[] = {
      {"first", nullptr, make("a", 1, active), std::nullopt},
      {"first superseded", nullptr, make("a", 1, superseded), ClassManifestError::NotActive},
      {"7 to 8", &prev7, make("a", 8, active), std::nullopt},
      {"7 to 7", &prev7, make("a", 7, active), ClassManifestError::VersionRollback},
      {"7 to 6", &prev7, make("a", 6, active), ClassManifestError::VersionRollback},
      {"previous superseded", &prev7_superseded, make("a", 8, active), ClassManifestError::NotActive},
      {"other class", &other_class, make("a", 8, active), ClassManifestError::IdentityMismatch},
      {"candidate superseded first", &other_class, make("a", 8, superseded), ClassManifestError::NotActive},
  };
  for (const auto& c : cases) {
    auto r = cm::check_version_transition_v2(c.previous, c.candidate);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(ClassManifestSign, ErrorTexts) {
  EXPECT_EQ(cm::message(ClassManifestError::Malformed), "brelk/class-manifest/v1: malformed or closed-schema violation");
  EXPECT_EQ(cm::message(ClassManifestError::Expired),
            "brelk/class-manifest/v2: manifest expired (issued_at + max_age_secs < now)");
  EXPECT_EQ(cm::name(ClassManifestError::SignatureInvalid), "SignatureInvalid");
}

}  // namespace
