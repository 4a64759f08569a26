// Ristretto points, scalars, (point, scalar) pairs, ZKP proofs and Schnorr
// signatures from outside bytes. Only canonical encodings are accepted, so
// whatever parses re-encodes to exactly its bytes; a signature check over
// arbitrary bytes answers without fault.
#include <array>
#include <cstring>

#include "crypto/schnorr_sig.hpp"
#include "crypto/sig64.hpp"
#include "crypto/zkp.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "fuzz.hpp"

namespace ristretto_fuzz {

namespace rs = qk_crypto_signcrypt::ristretto;
namespace sc = qk_crypto_signcrypt::scalar;

template <std::size_t N>
std::array<std::uint8_t, N> take(brelk_fuzz::Input in) {
  std::array<std::uint8_t, N> out{};
  if (!in.empty()) std::memcpy(out.data(), in.data(), std::min(N, in.size()));
  return out;
}

}  // namespace ristretto_fuzz

BRELK_FUZZ_ENTRY(ristretto)(const std::uint8_t* data, std::size_t size) {
  const brelk_fuzz::Input in(data, size);
  const auto b32 = take<32>(in);
  const auto b64 = take<64>(in);
  if (auto p = rs::Point::decode(b32)) {
    BRELK_FUZZ_CHECK(p->compress() == b32);
    // The group law on a decoded point stays inside the group.
    auto doubled = *p + *p;
    BRELK_FUZZ_CHECK(rs::Point::decode(doubled.compress()).has_value());
  }
  const bool canonical = sc::is_canonical(b32);
  auto s = sc::Scalar::from_canonical_bytes(b32);
  BRELK_FUZZ_CHECK(s.has_value() == canonical);
  if (s) BRELK_FUZZ_CHECK(std::equal(s->bytes().begin(), s->bytes().end(), b32.begin()));
  auto wide = sc::Scalar::reduce_wide(b64);
  BRELK_FUZZ_CHECK(sc::is_canonical(wide.bytes()));
  if (auto pair = vesk_crypto::parse_point_and_scalar(b64)) {
    BRELK_FUZZ_CHECK(vesk_crypto::join_point_and_scalar(pair->point, pair->scalar) == b64);
  }
  if (auto proof = vesk_crypto::zkp::ZkpProof::from_bytes(b64)) BRELK_FUZZ_CHECK(proof->to_bytes() == b64);
  namespace ss = vesk_crypto::schnorr_sig;
  if (auto sig = ss::SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64>(b64))) {
    BRELK_FUZZ_CHECK(sig->to_bytes() == b64);
    // The key is the next 32 bytes; the message what follows.
    const auto key = take<32>(in.size() > 64 ? in.subspan(64) : brelk_fuzz::Input{});
    if (auto p = rs::Point::decode(key)) {
      const auto message = in.size() > 96 ? in.subspan(96) : brelk_fuzz::Input{};
      (void)ss::schnorr_verify(*p, message, ss::kSpkSigContext, *sig);
    }
  }
  return 0;
}
