/*
 * Encrypts a blob to the UAK's public point and decrypts it with the UAK's secret. Sealing draws a
 * fresh ephemeral pair, salt and nonce, derives a wrapping key and writes header, ciphertext and
 * tag into one buffer. Opening rebuilds the same key from the ephemeral point and salt in the
 * header. The header and the key id are authenticated as AAD, and nothing is kept between calls.
 */
#include "keystore/sealed_record.hpp"

#include <algorithm>

#include "crypto_core/aead.hpp"
#include "dh.hpp"

namespace vesk_keystore::sealed_record {
namespace {

using Kind = KeyStoreError::Kind;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
namespace aead = qk_crypto_core::aead;

constexpr std::uint8_t kMagic[4] = {'V', 'S', 'R', 'B'};
// Differs from the label of the wrapped key file, so the same point and salt would give another
// key here.
constexpr std::string_view kInfo = "vesk-ks-record-v1";
// The fields follow the magic and the version byte without gaps: purpose at 5, UAK point 6–37,
// ephemeral point 38–69, salt 70–85, nonce 86–97.
constexpr std::size_t kPurposeOff = 5, kUakOff = 6, kEOff = 38, kSaltOff = 70, kNonceOff = 86;

// Needs at least kHeaderLen bytes and ignores what follows them, so a whole record can be passed.
// The header has a fixed length, so the id can be appended without a separator. A record copied
// under another id fails its tag.
std::vector<std::uint8_t> aad_of(std::span<const std::uint8_t> header, std::string_view key_id) {
  std::vector<std::uint8_t> aad(header.begin(), header.begin() + kHeaderLen);
  aad.insert(aad.end(), key_id.begin(), key_id.end());
  return aad;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, KeyStoreError> seal(const Point& uak_public, std::string_view key_id,
                                                             KeyPurpose purpose, std::span<const std::uint8_t> blob,
                                                             qk_crypto_signcrypt::random::RandomSource& rng) {
  const Keypair eph = Keypair::generate(rng);  // wiped on every way out
  std::vector<std::uint8_t> out(kHeaderLen + blob.size() + kTagLen);
  std::ranges::copy(kMagic, out.begin());
  out[4] = kVersion;
  out[kPurposeOff] = static_cast<std::uint8_t>(purpose);
  std::ranges::copy(uak_public.compress(), out.begin() + kUakOff);
  std::ranges::copy(eph.public_point().compress(), out.begin() + kEOff);
  // Salt and nonce must be in place before the key is derived and the AAD is copied, since both
  // steps read them from out.
  rng.fill(std::span(out).subspan(kSaltOff, 16));
  rng.fill(std::span(out).subspan(kNonceOff, 12));
  auto key = derive_wrapping_key(uak_public, eph.secret(), std::span(out).subspan(kSaltOff, 16), kInfo);
  if (!key) return std::unexpected(KeyStoreError::of(Kind::WrapFailed));
  const auto aad = aad_of(out, key_id);
  // Ciphertext and tag go straight into out. An empty blob leaves just the header and a tag, which
  // is the shortest record that open accepts.
  auto sealed = aead::seal_detached(key->span(), std::span(out).subspan<kNonceOff, 12>(), blob, aad,
                                    std::span(out).subspan(kHeaderLen, blob.size()),
                                    std::span(out).subspan(kHeaderLen + blob.size()).first<kTagLen>());
  if (!sealed) return std::unexpected(KeyStoreError::of(Kind::WrapFailed));
  return out;
}

std::expected<brelk::SecretBytes, KeyStoreError> open(std::span<const std::uint8_t> record, const Keypair& uak,
                                                      std::string_view key_id, KeyPurpose purpose) {
  // The length is tested first: it keeps the fixed offsets below in bounds and the subtraction for
  // n from wrapping.
  if (record.size() < kHeaderLen + kTagLen || !std::equal(kMagic, kMagic + 4, record.begin()) ||
      record[4] != kVersion)
    return std::unexpected(KeyStoreError::of(Kind::InvalidFormat));
  const auto e = Point::decode(record.subspan<kEOff, 32>());
  if (!e) return std::unexpected(KeyStoreError::of(Kind::InvalidFormat));
  // The ephemeral point times the UAK's secret is the same point that seal got from the UAK's
  // public point and the ephemeral secret.
  auto key = derive_wrapping_key(*e, uak.secret(), record.subspan(kSaltOff, 16), kInfo);
  if (!key) return std::unexpected(KeyStoreError::of(Kind::UnwrapFailed));
  const std::size_t n = record.size() - kHeaderLen - kTagLen;
  // The stored UAK point is not compared with uak, but it is part of the AAD, so a changed one
  // fails the tag.
  const auto aad = aad_of(record, key_id);
  brelk::SecretBytes plain(n);
  auto opened = aead::open_detached(key->span(), record.subspan<kNonceOff, 12>(), record.subspan(kHeaderLen, n),
                                    record.subspan(kHeaderLen + n).first<kTagLen>(), aad,
                                    std::span(plain.data(), plain.size()));
  if (!opened) return std::unexpected(KeyStoreError::of(Kind::UnwrapFailed));  // plain wipes itself
  // Compared once the record is known to be genuine, so a changed purpose
  // byte reads as tampering, not as a mismatch.
  if (record[kPurposeOff] != static_cast<std::uint8_t>(purpose))
    return std::unexpected(KeyStoreError::of(Kind::PurposeMismatch));
  return plain;
}

}  // namespace vesk_keystore::sealed_record
