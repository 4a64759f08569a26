#pragma once

#include <optional>
#include <string_view>

#include "crypto/schnorr_sig.hpp"

namespace vesk_core::lineage_attestation {

// A 64-byte Schnorr signature written as URL-safe base64 without padding (86
// characters). Nothing for any other spelling (padding, "+" or "/", set
// trailing bits), a length other than 64 bytes or a non-canonical s.
std::optional<vesk_crypto::schnorr_sig::SchnorrSignature> decode_schnorr_64(std::string_view text);

}  // namespace vesk_core::lineage_attestation
