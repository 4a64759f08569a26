/*
 * Rebuilds the signed statement over the server's keys from the received fields and verifies it,
 * while two clock checks bound its timestamp and epoch. Four Diffie-Hellman products then feed one
 * key derivation, and the resulting 32-byte key opens the sealed session, whose plaintext is split
 * into the renewed material. The functions share no state, and failures come back as return
 * values.
 */
#include "session_crypto.hpp"

#include <limits>

#include "common/endian.hpp"
#include "common/utf8.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"

namespace vesk_as_client::detail {

namespace schnorr = vesk_crypto::schnorr_sig;

std::optional<Point> decode_key(const Key32& bytes) noexcept {
  auto p = Point::decode(std::span<const std::uint8_t, 32>(bytes));
  if (!p || p->is_identity()) return std::nullopt;
  return p;
}


std::array<std::uint8_t, 105> spk_statement(const Key32& spk, std::uint64_t spk_timestamp, const Key32& opk,
                                            std::uint64_t current_epoch_id) noexcept {
  std::array<std::uint8_t, 105> m{};
  const std::string_view label = schnorr::kSpkSigContext;
  std::copy(label.begin(), label.end(), m.begin());
  // The offsets count on a 21-byte label: SPK fills 21 to 52, the timestamp 53 to 60, OPK 61 to
  // 92, the epoch 93 to 100, the window 101 to 104. A longer label would be partly overwritten.
  std::copy(spk.begin(), spk.end(), m.begin() + 21);
  auto ts = brelk::endian::be_bytes(spk_timestamp);
  std::copy(ts.begin(), ts.end(), m.begin() + 53);
  std::copy(opk.begin(), opk.end(), m.begin() + 61);
  auto ep = brelk::endian::be_bytes(current_epoch_id);
  std::copy(ep.begin(), ep.end(), m.begin() + 93);
  // The explicit 32-bit type yields the four bytes that are left; a 64-bit value would write past
  // the array.
  auto window = brelk::endian::be_bytes(std::uint32_t{300});
  std::copy(window.begin(), window.end(), m.begin() + 101);
  return m;
}

SpkCheck check_spk_signature(const Point& ik_sp, const Key32& spk, std::uint64_t spk_timestamp, const Key32& opk,
                             std::uint64_t current_epoch_id, const std::array<std::uint8_t, 64>& sig) noexcept {
  auto parsed = schnorr::SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64>(sig));
  if (!parsed) return SpkCheck::Malformed;
  auto statement = spk_statement(spk, spk_timestamp, opk, current_epoch_id);
  return schnorr::schnorr_verify(ik_sp, statement, schnorr::kSpkSigContext, *parsed) ? SpkCheck::Ok
                                                                                      : SpkCheck::Invalid;
}

bool spk_fresh(std::int64_t now, std::uint64_t spk_timestamp) noexcept {
  // now − ts in signed 64-bit arithmetic that saturates.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A plain cast would turn 2^64 - 1 into -1, which passes as fresh at now = 0. Clamped to kMax it
  // lies far in the future and fails the lower bound.
  std::int64_t ts = spk_timestamp > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(spk_timestamp);
  std::int64_t age;
  if (__builtin_sub_overflow(now, ts, &age)) age = (now < 0) ? kMin : kMax;
  return age >= -300 && age <= 900;
}

bool epoch_in_window(std::int64_t now, std::uint64_t epoch) noexcept {
  std::uint64_t e = now < 0 ? 0 : static_cast<std::uint64_t>(now) / 300;
  // At epoch 0 the subtraction would wrap to the maximum and refuse every epoch. With now = 1500,
  // e is 5 and epochs 4 to 6 pass.
  std::uint64_t lo = e == 0 ? 0 : e - 1;
  std::uint64_t hi = e == std::numeric_limits<std::uint64_t>::max() ? e : e + 1;
  return epoch >= lo && epoch <= hi;
}

brelk::Secret<32> dh_product(const Point& peer, const qk_crypto_signcrypt::scalar::Scalar& k) noexcept {
  Point p = peer.mul(k);
  brelk::Secret<32> out(std::span<const std::uint8_t, 32>(p.compress()));
  brelk::secure_wipe(&p, sizeof p);
  return out;
}

std::optional<brelk::Secret<32>> derive_k_session(std::span<const std::uint8_t, 32> salt,
                                                  const std::array<brelk::Secret<32>, 4>& dh,
                                                  std::span<const std::uint8_t, 94> info) noexcept {
  std::array<std::uint8_t, 128> ikm{};
  brelk::WipeGuard wipe(ikm.data(), ikm.size());
  // The order is part of the key: dh[2] lands at bytes 64 to 95, and swapped products would derive
  // a different key.
  for (std::size_t i = 0; i < 4; ++i) std::copy(dh[i].data(), dh[i].data() + 32, ikm.begin() + 32 * i);
  brelk::Secret<32> k;
  if (!qk_crypto_core::kdf::derive_into(std::span<const std::uint8_t>(salt), ikm, info, k.span())) return std::nullopt;
  return k;
}

std::expected<vesk_auth::renewal_client::RenewedMaterial, std::string> open_session(
    std::span<const std::uint8_t, 32> k_session, std::span<const std::uint8_t> sealed) {
  namespace aead = qk_crypto_core::aead;
  // Checked before the split, because taking the nonce from a shorter span is undefined.
  if (sealed.size() < aead::kNonceLen) return std::unexpected("encrypted_session too short");
  auto plain = aead::decrypt(k_session, sealed.first<aead::kNonceLen>(), sealed.subspan(aead::kNonceLen), {});
  if (!plain) return std::unexpected("AEAD decrypt failed (K_session mismatch?)");
  const brelk::SecretBytes& p = *plain;
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>((p[at] << 8) | p[at + 1]); };
  if (p.size() < 66) return std::unexpected("encrypted_session truncated");
  std::size_t l1 = u16(64);
  // The 108 fixed bytes are two 32-byte secrets, two 2-byte lengths, a 32-byte key and an 8-byte
  // epoch, so this also covers reading the second length at 98 + l1. With l1 = 36 and l2 = 10 the
  // next size check needs 154 bytes.
  if (p.size() < l1 + 108) return std::unexpected("encrypted_session truncated");
  std::string_view session_id(reinterpret_cast<const char*>(p.data() + 66), l1);
  if (!brelk::is_valid_utf8(session_id)) return std::unexpected("session_id utf8");
  std::size_t l2 = u16(98 + l1);
  if (p.size() < l1 + l2 + 108) return std::unexpected("encrypted_session truncated");
  std::string_view scope(reinterpret_cast<const char*>(p.data() + 100 + l1), l2);
  if (!brelk::is_valid_utf8(scope)) return std::unexpected("scope utf8");
  vesk_auth::renewal_client::RenewedMaterial m;
  // Both views point into the decrypted buffer, which ends with this call, so the material takes
  // copies.
  m.session_id = std::string(session_id);
  m.scope = std::string(scope);
  std::copy(p.data(), p.data() + 32, m.mutual_auth.data());
  std::copy(p.data() + 32, p.data() + 64, m.verifier_secret.data());
  std::copy(p.data() + 66 + l1, p.data() + 98 + l1, m.sek_public.begin());
  std::uint64_t epoch = 0;
  for (std::size_t i = 0; i < 8; ++i) epoch = (epoch << 8) | p[100 + l1 + l2 + i];
  m.policy_epoch = epoch;
  return m;
}

}  // namespace vesk_as_client::detail
