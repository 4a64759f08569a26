/*
 * Follows a mandate reference from its fields to the bytes added to a token's AAD. to_value gives
 * the JSON form, the canonical writer sorts it, compute_h_mandate hashes the result, and
 * fold_aad_mandate_block appends that hash behind six fixed bytes. Fixed texts and one fixed
 * digest hold each stage in place, and the failure tests show an encoding error passing unchanged
 * from the hash step out through the fold.
 */
#include "core/mandate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/mint_error.hpp"
#include "json/canonical.hpp"

namespace {

using vesk_core::mandate::compute_h_mandate;
using vesk_core::mandate::fold_aad_mandate_block;
using vesk_core::mandate::MandateVerifyError;
using vesk_core::mandate::OrgMandateReference;

// The hash text is only two characters: computing the digest does not demand a full-length value
// here.
OrgMandateReference sample() {
  OrgMandateReference r;
  r.v = 1;
  r.mandate_id = "m-1";
  r.mandate_version = 2;
  r.org_id = "o";
  r.mandate_sha256 = "ab";
  return r;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    // High half first: 0xA3 gives a, then 3.
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

TEST(OrgMandate, JsonFormAndDigest) {
  const auto ref = sample();
  // The plain form keeps v in front; the canonical form below sorts by name and puts it last. The
  // digest must not depend on the plain order.
  EXPECT_EQ(ref.to_value().dump(),
            R"({"v":1,"mandate_id":"m-1","mandate_version":2,"org_id":"o","mandate_sha256":"ab"})");
  EXPECT_EQ(*vesk_json::canonical::to_canonical(ref.to_value()),
            R"({"mandate_id":"m-1","mandate_sha256":"ab","mandate_version":2,"org_id":"o","v":1})");
  const auto h = compute_h_mandate(ref);
  ASSERT_TRUE(h);
  EXPECT_EQ(hex(*h), "a3e92baa5970fba7d9c72dc007d50dcaf449e8ee01b497d480981cfd2fe5a48c");
}

TEST(OrgMandate, EveryFieldIsBoundAndOrderOfSettingIsNot) {
  OrgMandateReference reordered;
  reordered.mandate_sha256 = "ab";
  reordered.org_id = "o";
  reordered.mandate_version = 2;
  reordered.mandate_id = "m-1";
  reordered.v = 1;
  const auto base = *compute_h_mandate(sample());
  EXPECT_EQ(*compute_h_mandate(reordered), base);

  using Edit = void (*)(OrgMandateReference&);
  // One edit for each field, run on a fresh sample, so a field left out of the digest fails under
  // its own index.
  const Edit edits[] = {
      [](OrgMandateReference& r) { r.v = 2; },
      [](OrgMandateReference& r) { r.mandate_id = "m-2"; },
      [](OrgMandateReference& r) { r.mandate_version = 3; },
      [](OrgMandateReference& r) { r.org_id = "p"; },
      [](OrgMandateReference& r) { r.mandate_sha256 = "ac"; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    auto r = sample();
    edits[i](r);
    EXPECT_NE(*compute_h_mandate(r), base) << "edit " << i;
  }
}

TEST(OrgMandate, LargeVersionKeepsEveryDigit) {
  auto r = sample();
  // This is 2^64 - 1. Passing through a double would round it to 18446744073709551616 and so
  // change the canonical text.
  r.mandate_version = 18446744073709551615ull;
  EXPECT_EQ(*vesk_json::canonical::to_canonical(r.to_value()),
            R"({"mandate_id":"m-1","mandate_sha256":"ab","mandate_version":18446744073709551615,"org_id":"o","v":1})");
}

TEST(OrgMandate, FoldAppendsTheBlockOnlyWithAReference) {
  // An empty AAD is accepted too: folding sets no minimum length, unlike the assembly of the idp
  // block.
  for (const std::vector<std::uint8_t>& aad : {std::vector<std::uint8_t>{},
                                               std::vector<std::uint8_t>(104, 0x5A)}) {
    auto unchanged = fold_aad_mandate_block(aad, std::nullopt);
    ASSERT_TRUE(unchanged);
    // Without a reference the input must come back byte for byte, with no marker for the missing
    // block.
    EXPECT_EQ(*unchanged, aad);

    auto folded = fold_aad_mandate_block(aad, sample());
    ASSERT_TRUE(folded);
    // 6 leading bytes plus a 32-byte hash. The first byte is 0x02, where the idp block starts with
    // 0x01.
    ASSERT_EQ(folded->size(), aad.size() + 38);
    EXPECT_TRUE(std::equal(aad.begin(), aad.end(), folded->begin()));
    const std::vector<std::uint8_t> head(folded->begin() + aad.size(), folded->begin() + aad.size() + 6);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x02, 0x01, 0x00, 0x00, 0x00, 0x20}));
    const auto h = *compute_h_mandate(sample());
    EXPECT_TRUE(std::equal(h.begin(), h.end(), folded->begin() + aad.size() + 6));
  }
}

TEST(OrgMandate, TextThatIsNotUtf8IsRefused) {
  auto r = sample();
  // 0xC3 opens a two-byte UTF-8 sequence, but the text ends there.
  r.org_id = "o\xC3";
  const auto h = compute_h_mandate(r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, MandateVerifyError::Kind::Invalid);
  EXPECT_EQ(h.error().message(), "§49: mandate invalid (0x0046): reference_jcs_failed");
  const auto folded = fold_aad_mandate_block(std::vector<std::uint8_t>(104, 1), r);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().detail, "reference_jcs_failed");
}

TEST(OrgMandate, ErrorTexts) {
  using K = MandateVerifyError::Kind;
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ((MandateVerifyError{K::Invalid, "x"}.message()), "§49: mandate invalid (0x0046): x");
  EXPECT_EQ((MandateVerifyError{K::AuthoritySignatureInvalid, ""}.message()),
            "§49: authority signature bytes invalid (0x002F)");
  EXPECT_EQ((MandateVerifyError{K::QuorumUnsatisfied, "2 of 3"}.message()),
            "§49: quorum unsatisfied (0x0049): 2 of 3");
  // The codes in the texts are those of the matching cascade reasons.
  using vesk_core::error::CascadeRejectReason;
  using vesk_core::error::wire_code_hex;
  // The error texts spell the codes out, so a changed code has to be changed in both places.
  EXPECT_EQ(wire_code_hex(CascadeRejectReason::MandateInvalid), "0x0046");
  EXPECT_EQ(wire_code_hex(CascadeRejectReason::MandateQuorumUnsatisfied), "0x0049");
}

}  // namespace
