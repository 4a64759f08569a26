// Strict text codecs for bytes: lower-case hex, URL-safe base64 without
// padding, and standard padded base64. Every decoder accepts exactly one
// spelling per byte string, so a value that is signed, hashed or compared as
// text cannot be smuggled in a second, equivalent form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace brelk::codec {

// What a decoder refused, as a sentence for an error message.
struct CodecError {
  std::string message;
};

// The value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c) noexcept;

// Appends `in` percent-decoded to `out` (a std::string or a byte buffer
// with push_back), as URLs are decoded: "%" and two hex digits of either
// case make one byte; a "%" without two after it stays as it is. Nothing is
// refused, and nothing of `in` is copied anywhere but `out`, so a caller
// decoding a secret into wiped storage that has room keeps it there.
template <class Out>
void percent_decode_into(std::string_view in, Out& out) {
  using Byte = typename Out::value_type;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<Byte>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<Byte>(in[i]));
    }
  }
}

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// What the hex decoder refused, in the order it checks: an odd number of
// digits, a length other than the one asked for, then the first character
// that is not a digit. Callers word it in their own texts.
struct HexFault {
  enum class Kind { OddLength, WrongLength, BadDigit };
  Kind kind;
  std::size_t position = 0;  // BadDigit: zero-based index of the refused character
  unsigned char byte = 0;    // BadDigit: the refused byte
};

// Which digits count: either case, or lower case only (for values that must
// have exactly one spelling).
enum class HexDigits { EitherCase, LowerOnly };

// The one hex decoder every other hex reader goes through: the text must be
// exactly 2 * out.size() digits, decoded high nibble first straight into out
// (no unwiped temporary). On failure out is wiped.
std::expected<void, HexFault> hex_decode_exact(std::string_view text, std::span<std::uint8_t> out,
                                               HexDigits digits = HexDigits::EitherCase);

// Hex digits (either case), two per byte; refuses an odd length and any other
// character (whitespace, "0x" prefixes, separators).
std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text);

// Same rules, but the text must decode to exactly out.size() bytes, written
// straight into out (for keys: no unwiped temporary). On failure out is wiped.
std::expected<void, CodecError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// URL-safe alphabet (A–Z a–z 0–9 "-" "_"), never padded: 16 bytes give 22
// characters, 64 bytes give 86.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The one URL-safe base64 decoder: URL-safe alphabet only (no "+" or "/"),
// no padding, no whitespace, a length that is not 1 more than a multiple of
// four, and no set bits in the last character beyond the decoded bytes.
std::expected<std::vector<std::uint8_t>, CodecError> base64url_decode(std::string_view text);

// Standard alphabet of RFC 4648 ("+" "/"), padded with "=" to a multiple of
// four, no line breaks. Empty bytes give the empty text.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Canonical standard base64: a multiple of four characters, "=" only as the
// one or two final characters that complete the last group, no whitespace,
// no set bits in the last symbol beyond the decoded bytes.
std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text);

// The same decoding into zeroizing storage, for secrets carried as text.
std::expected<SecretBytes, CodecError> base64_decode_secret(std::string_view text);

}  // namespace brelk::codec
