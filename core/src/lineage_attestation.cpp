/*
 * Decodes base64url text into a Schnorr signature; text that does not decode gives nullopt, and
 * the decoded bytes are judged by SchnorrSignature::from_bytes.
 */
#include "core/lineage_attestation.hpp"

#include "common/codec.hpp"

namespace vesk_core::lineage_attestation {

std::optional<vesk_crypto::schnorr_sig::SchnorrSignature> decode_schnorr_64(std::string_view text) {
  auto raw = brelk::codec::base64url_decode(text);
  if (!raw) return std::nullopt;
  return vesk_crypto::schnorr_sig::SchnorrSignature::from_bytes(std::span<const std::uint8_t>(*raw));
}

}  // namespace vesk_core::lineage_attestation
