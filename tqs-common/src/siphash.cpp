/*
 * Computes the keyed 64-bit SipHash with the round counts as parameters. The key seeds a four-word
 * state, each little-endian 8-byte block is mixed in with c_rounds rounds, and a closing block and
 * d_rounds more finish it.
 */
#include "tqs_common/siphash.hpp"

#include <bit>

namespace vesk_tqs_common::siphash {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // Later lines read what earlier ones wrote, so neither the order nor the rotation counts can
  // change without changing every hash.
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, unsigned rounds) noexcept {
    v3 ^= m;
    for (unsigned i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// n must be at most 8, as a larger one would shift past 64 bits; 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 13 bytes full is 8, leaving 5 for the last block. At most 7 can remain, so its top byte is
  // free for the length.
  const std::size_t full = message.size() / 8 * 8;
  for (std::size_t off = 0; off < full; off += 8) s.compress(load_le(message.data() + off, 8), c_rounds);
  // The last block carries the message length (mod 256) in its top byte.
  const std::uint64_t last = load_le(message.data() + full, message.size() - full) |
                             (static_cast<std::uint64_t>(message.size() & 0xff) << 56);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (unsigned i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vesk_tqs_common::siphash
