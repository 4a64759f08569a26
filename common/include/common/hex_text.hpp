// Hex text read the lenient way operators write it (digits of either case)
// with the refusal texts operators see: "Odd number of digits", "Invalid
// string length", "Invalid character 'c' at position n". The result lands in
// wiping storage, since the texts read this way are keys and key names.
// (codec::hex_decode is the strict decoder for values that are signed or
// compared as text.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace brelk {

struct HexTextError {
  enum class Kind { OddLength, InvalidLength, InvalidCharacter };
  Kind kind;
  unsigned char byte = 0;    // InvalidCharacter: the refused byte
  std::size_t position = 0;  // InvalidCharacter: its zero-based index

  // "Odd number of digits", "Invalid string length", or "Invalid character
  // 'c' at position n" with the byte shown as its Latin-1 character, quoted
  // like every character in a refusal.
  std::string message() const;
};

// Any even number of digits. The odd length is refused first, then the first
// character that is not a hex digit.
std::expected<SecretBytes, HexTextError> hex_text_decode(std::string_view text);

// Exactly out.size() bytes, written straight into out: the odd length is
// refused first, then a length other than 2 * out.size(), then the first
// character that is not a hex digit. On failure out is wiped.
std::expected<void, HexTextError> hex_text_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace brelk
