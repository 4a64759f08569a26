// The signed allowlist's checks on its bytes alone, the part of a load that
// reads no file: the document and its signature as read, against the pinned
// admin key. The load runs it between reading the files and the version
// floor, so any document and signature can be checked here exactly as a
// launch would check them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "supervisor/rs_allowlist.hpp"

namespace vesk_supervisor::rs_allowlist {

// In this order: size, signature length and form, signature over the bytes
// exactly as given, canonical form, org and class, status, entry count,
// max_age_secs, representable integers, validity window (only with
// max_age_ms). `artifact` only names the files in refusals; `now_ms`: Unix
// milliseconds.
std::expected<VerifiedRsAllowlist, RsAllowlistLoadError> verify_rs_allowlist_bytes(
    const RsAllowlistArtifact& artifact, std::string_view document, std::span<const std::uint8_t> signature,
    const AdminKey& admin_key, std::string_view org_id, std::string_view agent_class, std::uint64_t now_ms);

}  // namespace vesk_supervisor::rs_allowlist
