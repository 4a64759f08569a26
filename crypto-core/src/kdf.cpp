#include "crypto_core/kdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace qk_crypto_core::kdf {
namespace {

using Mac = crypto_auth_hmacsha256_state;
constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;  // 32

// Wipes the HMAC states and the chaining block however the derivation ends.
struct Scratch {
  Mac keyed{};  // HMAC keyed with the pseudorandom key, copied for each block
  Mac mac{};
  std::array<std::uint8_t, kHashLen> prk{};
  std::array<std::uint8_t, kHashLen> block{};
  ~Scratch() {
    brelk::secure_wipe(&keyed, sizeof keyed);
    brelk::secure_wipe(&mac, sizeof mac);
    brelk::secure_wipe(prk.data(), prk.size());
    brelk::secure_wipe(block.data(), block.size());
  }
};

}  // namespace

// RFC 5869 on HMAC-SHA256 directly: OpenSSL's HKDF looks its digest and MAC
// up in the provider store again for every derivation, and the flights and
// the precompute derive keys on every call.
std::expected<void, KdfError> derive_into(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                          std::span<std::uint8_t> out) noexcept {
  if (out.size() > kMaxOutput) {
    brelk::secure_wipe(out.data(), out.size());
    return std::unexpected(KdfError{});
  }
  if (out.empty()) return {};
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  const Bytes s = salt ? *salt : Bytes(kZeroSalt);

  Scratch x;
  // Extract: PRK = HMAC(salt, IKM). libsodium wants a key pointer even for
  // an empty salt (whose HMAC is that of the zero salt).
  static constexpr std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&x.mac, s.empty() ? &kNoKey : s.data(), s.size());
  crypto_auth_hmacsha256_update(&x.mac, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&x.mac, x.prk.data());
  // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i), the key's pads hashed once.
  crypto_auth_hmacsha256_init(&x.keyed, x.prk.data(), x.prk.size());
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    x.mac = x.keyed;
    if (i > 1) crypto_auth_hmacsha256_update(&x.mac, x.block.data(), x.block.size());
    crypto_auth_hmacsha256_update(&x.mac, info.data(), info.size());
    crypto_auth_hmacsha256_update(&x.mac, &i, 1);
    crypto_auth_hmacsha256_final(&x.mac, x.block.data());
    const std::size_t n = std::min(kHashLen, out.size() - done);
    std::copy_n(x.block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return {};
}

std::expected<brelk::SecretBytes, KdfError> derive(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                                   std::size_t length) {
  if (length > kMaxOutput) return std::unexpected(KdfError{});
  brelk::SecretBytes out(length);
  if (auto r = derive_into(salt, ikm, info, out.span()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<brelk::Secret<32>, KdfError> derive_key(std::optional<Bytes> salt, Bytes ikm, Bytes info) noexcept {
  brelk::Secret<32> key;
  if (auto r = derive_into(salt, ikm, info, key.span()); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace qk_crypto_core::kdf
