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
  if (!brelk::codec::hex_decode_exact(text, out)) return std::unexpected(brelk::Error("expected hex digits only in intent hash"));
  return out;
}

}  // namespace vesk_tqs_common::session
