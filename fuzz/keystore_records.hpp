// The fixed store the sealed-record target opens records with, shared with
// the seed generator so its seeds open: a UAK of secret scalar 7 and one
// record id.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto_signcrypt/ristretto.hpp"

namespace brelk_fuzz::keystore_records {

inline constexpr std::string_view kRecordId = "agent-1-session-ctx";

inline const qk_crypto_signcrypt::ristretto::Keypair& uak() {
  static const auto pair = [] {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 7;
    return *qk_crypto_signcrypt::ristretto::Keypair::from_secret_bytes(secret);
  }();
  return pair;
}

}  // namespace brelk_fuzz::keystore_records
