/*
 * Decodes hex text into bytes and turns the codec's faults into errors with a readable message.
 * One entry point sizes its own SecretBytes from the text, the other fills a span whose size the
 * caller has fixed.
 */
#include "common/hex_text.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/quote.hpp"

namespace brelk {
namespace {

// The decoder reads bytes: a byte is shown as the character of that code
// point (Latin-1), quoted.
std::string byte_char_text(unsigned char c) {
  if (c < 0x80) return quoted_char(std::string(1, static_cast<char>(c)));
  // Two-byte UTF-8 for code points 80 to FF: byte E9 becomes C3 A9.
  const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  return quoted_char(std::string_view(utf8, 2));
}

HexTextError::Kind kind_of(codec::HexFault::Kind kind) {
  switch (kind) {
    case codec::HexFault::Kind::OddLength: return HexTextError::Kind::OddLength;
    case codec::HexFault::Kind::WrongLength: return HexTextError::Kind::InvalidLength;
    case codec::HexFault::Kind::BadDigit: return HexTextError::Kind::InvalidCharacter;
  }
  return HexTextError::Kind::InvalidLength;
}

HexTextError text_error(const codec::HexFault& fault) { return {kind_of(fault.kind), fault.byte, fault.position}; }

}  // namespace

std::string HexTextError::message() const {
  switch (kind) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidLength: return "Invalid string length";
    case Kind::InvalidCharacter: return fmt::format("Invalid character {} at position {}", byte_char_text(byte), position);
  }
  return "Invalid string length";
}

std::expected<SecretBytes, HexTextError> hex_text_decode(std::string_view text) {
  // Has to come before the division, which rounds down: three digits would otherwise ask for a
  // one-byte buffer and could be reported as a wrong length instead of an odd one.
  if (text.size() % 2 != 0) return std::unexpected(HexTextError{HexTextError::Kind::OddLength});
  SecretBytes out(text.size() / 2);
  if (auto ok = codec::hex_decode_exact(text, out.span()); !ok) return std::unexpected(text_error(ok.error()));
  return out;
}

// The size of `out` sets the length the text must have, two digits for each byte.
std::expected<void, HexTextError> hex_text_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (auto ok = codec::hex_decode_exact(text, out); !ok) return std::unexpected(text_error(ok.error()));
  return {};
}

}  // namespace brelk
