// SipHash with a chosen number of compression and finalization rounds
// (SipHash-c-d). The TQS names a session whose id text is not a number by
// SipHash-1-3 under the all-zero key; libsodium only offers SipHash-2-4, so
// the round function is our own, checked against the published 2-4 vectors.
#pragma once

#include <cstdint>
#include <span>

namespace vesk_tqs_common::siphash {

// SipHash-c-d of `message` under the key (k0, k1), the key's two 64-bit
// halves read little-endian from its 16 bytes.
std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message) noexcept;

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) noexcept {
  return siphash(1, 3, k0, k1, message);
}

}  // namespace vesk_tqs_common::siphash
