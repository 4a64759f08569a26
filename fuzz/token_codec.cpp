// The token codec: whatever decodes re-encodes to the same bytes, except
// byte 3, which the decoder takes as it is and the encoder always writes as
// zero.
#include <vector>

#include "fuzz.hpp"
#include "wire/token.hpp"

BRELK_FUZZ_ENTRY(token_codec)(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> in(data, data + size);
  auto t = vesk_wire::token::decode_token(in);
  if (!t) return 0;
  auto out = vesk_wire::token::encode_token(*t);
  in[3] = 0;
  BRELK_FUZZ_CHECK(out == in);
  auto again = vesk_wire::token::decode_token(out);
  BRELK_FUZZ_CHECK(again.has_value() && vesk_wire::token::encode_token(*again) == out);
  return 0;
}
