// A token that decodes, with the header fields the assembler's flights read
// (counter, issued-at and expiry times, audience hash), for tests that need
// a token without minting one.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crypto_signcrypt/ristretto.hpp"
#include "wire/token.hpp"

namespace test_support {

inline std::vector<std::uint8_t> make_flight_token(std::uint64_t counter, const std::array<std::uint8_t, 32>& aud,
                                                   std::uint64_t issued_at = 1000, std::uint64_t expires_at = 1300) {
  vesk_wire::token::ParsedToken t;
  t.wire_tag_0 = 0x03;
  t.wire_tag_1 = 0x01;
  t.wire_tag_2 = 0x05;
  t.session_id = counter;
  t.issued_at = issued_at;
  t.expires_at = expires_at;
  t.aud_hash = aud;
  for (std::size_t i = 0; i < t.jti.size(); ++i) t.jti[i] = static_cast<std::uint8_t>('a' + i);
  for (std::size_t i = 0; i < t.token_iv.size(); ++i) t.token_iv[i] = static_cast<std::uint8_t>(i);
  t.r_tok = qk_crypto_signcrypt::ristretto::Point::base();
  t.body = {1, 2, 3};
  return vesk_wire::token::encode_token(t);
}

}  // namespace test_support
