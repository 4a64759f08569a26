// The organisation mandate a token was minted under: its reference record,
// the digest of that reference and the block that binds the digest into the
// token body's associated data, so a body cannot be replayed under another
// mandate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_core::mandate {

struct OrgMandateReference {
  std::uint8_t v = 0;               // version of the reference format
  std::string mandate_id;           // id of the mandate
  std::uint64_t mandate_version = 0;
  std::string org_id;               // organisation that issued it
  std::string mandate_sha256;       // digest of the mandate document, as text

  // The JSON form carried in the token scope under "org_mandate": the members
  // "v", "mandate_id", "mandate_version", "org_id", "mandate_sha256" in this
  // order.
  nlohmann::ordered_json to_value() const;
};

// The resolved mandate as the mint gate reads it: who issued it, its window
// (issued_at inclusive, expires_at exclusive, Unix seconds), the scope it
// allows and the workload identity it demands ("oidc", "spiffe" or "both").
struct OrgMandate {
  std::string mandate_id;
  std::string org_id;
  std::uint64_t mandate_version = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  nlohmann::ordered_json scope_ceiling;
  std::string workload_identity_requirement;
};

struct MandateVerifyError {
  enum class Kind {
    Invalid,                    // carries a detail text
    AuthoritySignatureInvalid,  // no detail
    QuorumUnsatisfied,          // carries a detail text
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// The length of the block fold_aad_mandate_block appends.
inline constexpr std::size_t kMandateBlockSize = 38;

// h_mandate: SHA-256 of the reference's canonical JSON text. Fails (Invalid,
// "reference_jcs_failed") only when a text member is not valid UTF-8.
std::expected<std::array<std::uint8_t, 32>, MandateVerifyError> compute_h_mandate(
    const OrgMandateReference& reference);

// Without a reference, returns `aad` unchanged. With one, appends
// 0x02 ‖ v ‖ 00 00 00 20 ‖ h_mandate; when the digest fails the error is
// returned and the associated data is dropped.
std::expected<std::vector<std::uint8_t>, MandateVerifyError> fold_aad_mandate_block(
    std::vector<std::uint8_t> aad, const std::optional<OrgMandateReference>& reference);

}  // namespace vesk_core::mandate
