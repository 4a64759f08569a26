#include "crypto_signcrypt/random.hpp"

#include <sodium.h>

namespace qk_crypto_signcrypt::random {
namespace {

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) noexcept override {
    if (!out.empty()) randombytes_buf(out.data(), out.size());
  }
};

}  // namespace

void sodium_ready() noexcept {
  // sodium_init is idempotent and thread-safe; it only fails when the
  // system's random source cannot be opened at all, which randombytes_buf
  // then reports by aborting on use, so there is nothing better to do here.
  static const int ready = sodium_init();
  (void)ready;
}

RandomSource& os_random() noexcept {
  sodium_ready();
  static OsRandom source;
  return source;
}

}  // namespace qk_crypto_signcrypt::random
