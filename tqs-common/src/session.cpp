#include "tqs_common/session.hpp"

#include <vector>

#include "common/codec.hpp"
#include "common/parse_int.hpp"
#include "tqs_common/siphash.hpp"

namespace vesk_tqs_common::session {

std::uint64_t session_id_number(std::string_view text) {
  if (auto n = brelk::parse_int<std::uint64_t>(text)) return *n;
  // Not a number: the text's bytes and a 0xFF terminator, so that no text is
  // a prefix-extension of another under the hash.
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0xff);
  return siphash::siphash13(0, 0, bytes);
}

std::expected<std::array<std::uint8_t, 32>, brelk::Error> CachedIntent::parse_intent_hash(std::string_view text) {
  if (text.size() != 64)
    return std::unexpected(brelk::Error("expected 64-char hex intent hash, got " + std::to_string(text.size()) + " chars"));
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = brelk::codec::hex_digit_value(text[2 * i]);
    const int lo = brelk::codec::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(brelk::Error("expected hex digits only in intent hash"));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vesk_tqs_common::session
