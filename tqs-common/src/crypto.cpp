/*
 * Derives the token keys with HKDF, separating them by label and context. Signing scalars come
 * from 64 bytes of output reduced to a scalar, while the privilege key is 32 raw bytes. A failed
 * derivation comes back as ScalarError.
 */
#include "tqs_common/crypto.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/endian.hpp"
#include "crypto_core/kdf.hpp"

namespace vesk_tqs_common::crypto {

namespace kdf = qk_crypto_core::kdf;

// Reducing 64 bytes instead of 32 keeps the bias of the modular reduction negligible.
std::expected<Scalar, ScalarError> derive_scalar(Bytes ikm, Bytes info) noexcept {
  brelk::Secret<64> okm;
  if (!kdf::derive_into(std::nullopt, ikm, info, okm.span())) return std::unexpected(ScalarError{});
  return Scalar::reduce_wide(okm.span());  // okm wipes itself on return
}

std::expected<Scalar, ScalarError> derive_tqs_sk(Key32 ikm, Bytes context) noexcept {
  // Label and context are at most 19 + a 22-character identifier in use;
  // a longer context is still taken whole.
  std::array<std::uint8_t, 64> small{};
  // Both branches must feed the same bytes, label then context with no separator, or the key would
  // depend on the buffer used.
  const std::size_t n = kTokenSignLabel.size() + context.size();
  if (n <= small.size()) {
    std::copy(kTokenSignLabel.begin(), kTokenSignLabel.end(), small.begin());
    std::copy(context.begin(), context.end(), small.begin() + kTokenSignLabel.size());
    return derive_scalar(ikm, Bytes(small.data(), n));
  }
  std::vector<std::uint8_t> info(kTokenSignLabel.begin(), kTokenSignLabel.end());
  info.insert(info.end(), context.begin(), context.end());
  return derive_scalar(ikm, info);
}

std::expected<brelk::Secret<32>, ScalarError> derive_k_priv(Key32 k_session_root, std::uint64_t policy_epoch,
                                                            std::uint64_t session_id) noexcept {
  // The epoch is the salt and the session id ends the info, each as 8 big-endian bytes, so a new
  // epoch changes the key under an unchanged root.
  const auto salt = brelk::endian::be_bytes(policy_epoch);
  const auto id = brelk::endian::be_bytes(session_id);
  std::array<std::uint8_t, kPrivSigLabel.size() + 8> info{};
  std::copy(kPrivSigLabel.begin(), kPrivSigLabel.end(), info.begin());
  std::copy(id.begin(), id.end(), info.begin() + kPrivSigLabel.size());
  brelk::Secret<32> out;
  if (!kdf::derive_into(Bytes(salt), k_session_root, Bytes(info), out.span())) return std::unexpected(ScalarError{});
  return out;
}

}  // namespace vesk_tqs_common::crypto
