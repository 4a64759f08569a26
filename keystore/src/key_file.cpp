/*
 * Seals a secret scalar into a fixed-length file under a UAK's public point, and opens it again
 * with the UAK's secret. To wrap, a throwaway keypair's secret and the UAK's public point give the
 * AEAD key; unwrap reaches the same key from the UAK's secret and the throwaway public point
 * stored in the file. Both directions build their associated data through aad_of, so a change to
 * the layout or to that function must suit both.
 */
#include "key_file.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/secret.hpp"
#include "crypto_core/aead.hpp"
#include "dh.hpp"

namespace vesk_keystore::key_file {
namespace {

using Kind = KeyStoreError::Kind;
namespace aead = qk_crypto_core::aead;

constexpr std::uint8_t kMagic[4] = {'V', 'S', 'I', 'K'};
// Feeds the key derivation: with another string, existing files would no longer open.
constexpr std::string_view kInfo = "vesk-ks-wrap-v1";
// Each offset is the previous one plus that field's length: 5 + 32 = 37, 37 + 32 = 69, 69 + 16 =
// 85, 85 + 12 = 97, 97 + 32 = 129, 129 + 16 = 145.
constexpr std::size_t kUakOff = 5, kEOff = 37, kSaltOff = 69, kNonceOff = 85, kCtOff = 97, kTagOff = 129,
                      kPubOff = 145, kAadHeadLen = 97, kAadLen = 146;

// Takes the bytes before the ciphertext and those from kPubOff on; ciphertext and tag are left
// out, as they don't exist yet when wrap calls this.
std::array<std::uint8_t, kAadLen> aad_of(std::span<const std::uint8_t> file) {
  std::array<std::uint8_t, kAadLen> aad{};
  std::copy_n(file.begin(), kAadHeadLen, aad.begin());
  std::copy(file.begin() + kPubOff, file.begin() + kFileLen, aad.begin() + kAadHeadLen);
  return aad;
}

// The wrapping key from the shared value k·P.
std::expected<brelk::Secret<32>, KeyStoreError> derive(const Point& p, const qk_crypto_signcrypt::scalar::Scalar& k,
                                                       std::span<const std::uint8_t> salt, Kind on_failure) {
  auto key = derive_wrapping_key(p, k, salt, kInfo);
  if (!key) return std::unexpected(KeyStoreError::of(on_failure));
  return std::move(*key);
}

}  // namespace

std::expected<FileBytes, KeyStoreError> wrap(const Point& uak_public, const Keypair& ik, std::uint8_t version,
                                             qk_crypto_signcrypt::random::RandomSource& rng) {
  const Keypair eph = Keypair::generate(rng);  // wiped on every way out
  FileBytes file{};
  std::memcpy(file.data(), kMagic, 4);
  file[4] = version;
  std::ranges::copy(uak_public.compress(), file.begin() + kUakOff);
  std::ranges::copy(eph.public_point().compress(), file.begin() + kEOff);
  rng.fill(std::span(file).subspan(kSaltOff, 16));
  rng.fill(std::span(file).subspan(kNonceOff, 12));
  std::ranges::copy(ik.public_point().compress(), file.begin() + kPubOff);

  auto key = derive(uak_public, eph.secret(), std::span(file).subspan(kSaltOff, 16), Kind::WrapFailed);
  if (!key) return std::unexpected(key.error());
  // The header fields and the public key must be in place by now, because unwrap rebuilds this
  // from the finished file.
  const auto aad = aad_of(file);
  const std::span<const std::uint8_t> aad_used =
      version == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(aad);
  auto sealed = aead::seal_detached(key->span(), std::span(file).subspan<kNonceOff, 12>(), ik.secret().bytes(),
                                    aad_used, std::span(file).subspan(kCtOff, 32),
                                    std::span(file).subspan<kTagOff, 16>());
  if (!sealed) return std::unexpected(KeyStoreError::of(Kind::WrapFailed));
  return file;
}

std::expected<Keypair, KeyStoreError> unwrap(std::span<const std::uint8_t> file, const Keypair& uak) {
  // The length test comes first, so the fixed offsets used from here on stay inside the span.
  if (file.size() != kFileLen || !std::equal(kMagic, kMagic + 4, file.begin()) || (file[4] != 1 && file[4] != 2))
    return std::unexpected(KeyStoreError::of(Kind::InvalidFormat));
  const auto e = Point::decode(file.subspan<kEOff, 32>());
  if (!e) return std::unexpected(KeyStoreError::of(Kind::InvalidFormat));
  // The UAK public point in the file is not compared with uak; a different UAK derives a different
  // key and fails at the tag.
  auto key = derive(*e, uak.secret(), file.subspan(kSaltOff, 16), Kind::UnwrapFailed);
  if (!key) return std::unexpected(key.error());
  const auto aad = aad_of(file);
  // Must match the choice made in wrap, or the tag check fails: version 1 is sealed with no
  // associated data.
  const std::span<const std::uint8_t> aad_used =
      file[4] == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(aad);
  brelk::Secret<32> plain;
  auto opened = aead::open_detached(key->span(), file.subspan<kNonceOff, 12>(), file.subspan(kCtOff, 32),
                                    file.subspan<kTagOff, 16>(), aad_used, plain.span());
  if (!opened) return std::unexpected(KeyStoreError::of(Kind::UnwrapFailed));
  auto ik = Keypair::from_secret_bytes(plain.span());
  plain.wipe();
  if (!ik) return std::unexpected(KeyStoreError::of(Kind::InvalidScalar));
  // Checked after decryption: in a version-1 file nothing else binds this
  // field to the secret, so a swapped public key must not pass.
  if (!std::equal(ik->public_point().compress().begin(), ik->public_point().compress().end(),
                  file.begin() + kPubOff))
    return std::unexpected(KeyStoreError::of(Kind::InvalidFormat));
  return std::move(*ik);
}

}  // namespace vesk_keystore::key_file
