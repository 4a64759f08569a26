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
  const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  return quoted_char(std::string_view(utf8, 2));
}

// Decodes an even-length text into out (out.size() * 2 == text.size()).
std::expected<void, HexTextError> decode_pairs(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = codec::hex_digit_value(text[i]);
    if (v < 0) {
      secure_wipe(out.data(), out.size());
      return std::unexpected(
          HexTextError{HexTextError::Kind::InvalidCharacter, static_cast<unsigned char>(text[i]), i});
    }
    if (i % 2 == 0) out[i / 2] = static_cast<std::uint8_t>(v << 4);
    else out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | v);
  }
  return {};
}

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
  if (text.size() % 2 != 0) return std::unexpected(HexTextError{HexTextError::Kind::OddLength});
  SecretBytes out(text.size() / 2);
  if (auto ok = decode_pairs(text, out.span()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, HexTextError> hex_text_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  auto refuse = [&](HexTextError::Kind kind) -> std::expected<void, HexTextError> {
    secure_wipe(out.data(), out.size());
    return std::unexpected(HexTextError{kind});
  };
  if (text.size() % 2 != 0) return refuse(HexTextError::Kind::OddLength);
  if (text.size() != out.size() * 2) return refuse(HexTextError::Kind::InvalidLength);
  return decode_pairs(text, out);
}

}  // namespace brelk
