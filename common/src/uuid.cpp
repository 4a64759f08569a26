/*
 * Turns UUIDs into text and back, and makes random ones. Parsing picks the form by length alone,
 * strips braces or the URN prefix, and passes on the offset of what remains so that errors point
 * into the caller's text. The hyphenated form is checked group by group, then reduced to bare
 * digits for the simple form's decoder.
 */
#include "common/uuid.hpp"

#include <sodium.h>

#include <cstddef>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace brelk {

namespace {

// Only a is lowered, and only its ASCII letters, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Positions in messages are 1-based and count from the start of the whole
// text. The refused character itself is never shown.
Error bad_char(std::size_t pos) {
  return Error(fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found an "
      "invalid character at {}",
      pos + 1));
}

std::expected<Uuid, Error> parse_simple(std::string_view digits, std::size_t offset) {
  Uuid u;
  if (auto ok = codec::hex_decode_exact(digits.substr(0, 32), u.bytes); !ok)
    return std::unexpected(bad_char(offset + ok.error().position));
  return u;
}

std::expected<Uuid, Error> parse_hyphenated(std::string_view text, std::size_t offset) {
  constexpr std::size_t kGroupLen[] = {8, 4, 4, 4, 12};
  // One more group than hyphens. Insisting on five here means each of the four searches in the
  // loop below finds its hyphen.
  std::size_t groups = 1;
  for (char c : text) groups += c == '-' ? 1 : 0;
  if (groups != 5) return std::unexpected(Error(fmt::format("invalid group count: expected 5, found {}", groups)));
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    const std::size_t end = g < 4 ? text.find('-', start) : text.size();
    const std::size_t len = end - start;
    if (len != kGroupLen[g]) {
      return std::unexpected(
          Error(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1, kGroupLen[g], len)));
    }
    // Checked here, while i still counts the hyphens that the joined digits lose. In a braced text
    // (offset 1) a bad character at i = 9 is reported at 11, its 1-based place in the whole.
    for (std::size_t i = start; i < end; ++i) {
      if (codec::hex_digit_value(text[i]) < 0) return std::unexpected(bad_char(offset + i));
    }
    digits.append(text.substr(start, len));
    start = end + 1;
  }
  return parse_simple(digits, offset);
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes split the 32 digits 8-4-4-4-12, giving 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::expected<Uuid, Error> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Each length belongs to one form: 32 digits, 36 with hyphens, 38 with braces, and 45 with the
  // nine-character prefix. It also keeps the fixed cuts below within the text.
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{') return std::unexpected(bad_char(0));
      if (text.back() != '}') return std::unexpected(bad_char(37));
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      // A wrong prefix is reported at position 1, whichever of its characters differs.
      if (!iequals(text.substr(0, kUrn.size()), kUrn)) return std::unexpected(bad_char(0));
      return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
    default:
      return std::unexpected(Error(fmt::format(
          "invalid length: expected length 32 for simple format, 36 for hyphenated, 38 for braced or 45 for "
          "URN, found {}",
          text.size())));
  }
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  // sodium_init is idempotent and thread-safe; it makes randombytes_buf use
  // the kernel's generator.
  static const int ready = sodium_init();
  (void)ready;
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant, binary 10, so 0xFF turns into 0xBF. The other
  // 122 bits stay random.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

Uuid uuid_v4() { return Uuid{uuid_v4_bytes()}; }

}  // namespace brelk
