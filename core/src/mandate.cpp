/*
 * Hashes a reference to an organization mandate and appends the hash to a token's AAD.
 * fold_aad_mandate_block calls compute_h_mandate, which takes SHA-256 over the canonical JSON of
 * to_value, so any change to the members written there changes the AAD. Failures come back as
 * MandateVerifyError, whose message() adds the wire code.
 */
#include "core/mandate.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/canonical.hpp"

namespace vesk_core::mandate {

nlohmann::ordered_json OrgMandateReference::to_value() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = v;
  j["mandate_id"] = mandate_id;
  j["mandate_version"] = mandate_version;
  j["org_id"] = org_id;
  j["mandate_sha256"] = mandate_sha256;
  return j;
}

std::string MandateVerifyError::message() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format("§49: mandate invalid (0x0046): {}", detail);
    case Kind::AuthoritySignatureInvalid: return "§49: authority signature bytes invalid (0x002F)";
    case Kind::QuorumUnsatisfied: return fmt::format("§49: quorum unsatisfied (0x0049): {}", detail);
  }
  return "§49: mandate invalid";
}

std::expected<std::array<std::uint8_t, 32>, MandateVerifyError> compute_h_mandate(
    const OrgMandateReference& reference) {
  auto h = vesk_json::canonical::canonical_sha256(reference.to_value());
  if (!h) return std::unexpected(MandateVerifyError{MandateVerifyError::Kind::Invalid, "reference_jcs_failed"});
  return *h;
}

std::expected<std::vector<std::uint8_t>, MandateVerifyError> fold_aad_mandate_block(
    std::vector<std::uint8_t> aad, const std::optional<OrgMandateReference>& reference) {
  // A token without a mandate keeps its AAD byte for byte.
  if (!reference) return aad;
  const auto h = compute_h_mandate(*reference);
  // Returns before anything is appended, so no half-written block can result.
  if (!h) return std::unexpected(h.error());
  aad.reserve(aad.size() + kMandateBlockSize);
  // The block is 0x02, the version, the length and the digest: 1 + 1 + 4 + 32 = 38 bytes.
  aad.push_back(0x02);
  aad.push_back(reference->v);
  // The digest length, 32, as a big-endian u32.
  aad.insert(aad.end(), {0x00, 0x00, 0x00, 0x20});
  aad.insert(aad.end(), h->begin(), h->end());
  return aad;
}

}  // namespace vesk_core::mandate
