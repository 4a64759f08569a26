// The random source behind signing nonces and generated keys. Production
// code passes os_random(); tests may pass a fixed source to reproduce bytes.
#pragma once

#include <cstdint>
#include <span>

namespace qk_crypto_signcrypt::random {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out with random bytes. Cannot fail.
  virtual void fill(std::span<std::uint8_t> out) noexcept = 0;
};

// The operating system's random source (through libsodium).
RandomSource& os_random() noexcept;

// Makes libsodium ready for use; cheap after the first call.
void sodium_ready() noexcept;

}  // namespace qk_crypto_signcrypt::random
