/*
 * Turns bytes into hex, URL-safe base64 and standard base64 text and back, refusing malformed
 * input with a message that names the fault. Both base64 forms share one encoder and one decoder,
 * told apart by alphabet and by padding, which the callers of the decoder deal with first. Hex
 * decoding rests on one strict routine with a compact fault, which the wrappers turn into text.
 * Offsets in messages count from the start of the caller's text.
 */
#include "common/codec.hpp"

#include <fmt/format.h>

#include <array>

namespace brelk::codec {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shows a refused character without echoing control bytes into a message.
std::string describe_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Space (0x20) and bytes from 0x7f up also go to the numeric form, as they would be invisible or
  // not ASCII between the quotes.
  if (u >= 0x21 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Inverts a 64-symbol alphabet into a lookup by byte value. The -1 entries mark bytes outside the
// alphabet, "=" among them, so the decoder needs one lookup to check a symbol.
std::array<int, 256> reverse_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: exact with padding, up to two characters too many without.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One byte fills the first symbol and two bits of the second; the rest are zero. 0x41 becomes
  // 0x410000, giving indices 16 and 16, so "QQ", or "QQ==" with padding.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols (the caller has stripped and checked any padding).
// `name` names the encoding in messages.
template <typename Out>
std::expected<void, CodecError> decode64(std::string_view text, const std::array<int, 256>& table,
                                         std::string_view name, Out& out) {
  // Every symbol is checked before any is decoded, so the loops below can shift table values
  // without meeting a -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(CodecError{
          fmt::format("invalid {} symbol {} at offset {}", name, describe_char(text[i]), i)});
    }
  }
  if (text.size() % 4 == 1) {
    return std::unexpected(CodecError{fmt::format(
        "invalid {} length {}: a length of 1 more than a multiple of 4 cannot encode whole bytes",
        name, text.size())});
  }
  std::size_t full = text.size() / 4 * 4;
  // The 2 covers the longest tail: 7 symbols reserve 7 / 4 * 3 + 2 = 5 bytes, just what they
  // decode to.
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t v = (static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]) << 18) |
                      (static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 1])]) << 12) |
                      (static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 2])]) << 6) |
                      static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::size_t rest = text.size() - full;
  if (rest == 0) return {};
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    // Places the tail's symbols where a full group has them, at shifts 18, 12 and 6, so the bytes
    // come out at the same positions.
    v |= static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[full + k])]) << (18 - 6 * k);
  }
  // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare).
  std::uint32_t spare_mask = rest == 2 ? 0x00ffffu : 0x0000ffu;
  // Keeps one spelling per value: "QQ" gives 0x410000 and passes, while "QR" gives 0x411000, whose
  // bit under the mask would be lost. By now the full groups are already in `out`, so a caller
  // must drop it on failure.
  if ((v & spare_mask) != 0) {
    return std::unexpected(CodecError{fmt::format(
        "invalid {} last symbol {} at offset {}: it carries set bits beyond the encoded bytes",
        name, describe_char(text.back()), text.size() - 1)});
  }
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  return {};
}

// Checks and strips the padding, then decodes the rest. It is a template so that the bytes go
// straight into the caller's container, secret or plain. Empty text decodes to no bytes.
template <typename Out>
std::expected<void, CodecError> decode_std(std::string_view text, Out& out) {
  static const auto table = reverse_table(kStdAlphabet);
  if (text.size() % 4 != 0) {
    return std::unexpected(CodecError{fmt::format(
        "invalid base64 length {}: padded base64 is a multiple of 4 characters", text.size())});
  }
  std::string_view body = text;
  std::size_t pads = 0;
  // Stops after two, the most a group can need, so in "A===" one "=" stays in the body and is
  // refused below.
  while (!body.empty() && body.back() == '=' && pads < 2) {
    body.remove_suffix(1);
    ++pads;
  }
  if (auto pos = body.find('='); pos != std::string_view::npos) {
    return std::unexpected(CodecError{fmt::format(
        "invalid base64 padding at offset {}: \"=\" may only complete the last group", pos)});
  }
  // The padding must be exactly what the last group needs ("xx==" or "xxx=").
  if (pads != 0 && body.size() % 4 != 4 - pads) {
    return std::unexpected(CodecError{fmt::format(
        "invalid base64 padding at offset {}: \"=\" may only complete the last group", body.size())});
  }
  return decode64(body, table, "base64", out);
}

}  // namespace

// The value 0 to 15 of a digit in either case, or -1 for any other character.
int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// Fills `out` completely or fails. Each refusal wipes the whole of `out`, so the bytes decoded
// before a bad digit do not stay behind.
std::expected<void, HexFault> hex_decode_exact(std::string_view text, std::span<std::uint8_t> out, HexDigits digits) {
  auto refuse = [&](HexFault fault) -> std::expected<void, HexFault> {
    secure_wipe(out.data(), out.size());
    return std::unexpected(fault);
  };
  if (text.size() % 2 != 0) return refuse({HexFault::Kind::OddLength});
  // From here on i / 2 is always inside `out`.
  if (text.size() != out.size() * 2) return refuse({HexFault::Kind::WrongLength});
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int v = digits == HexDigits::LowerOnly && c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
    if (v < 0) return refuse({HexFault::Kind::BadDigit, i, static_cast<unsigned char>(c)});
    // The high digit assigns, clearing whatever the caller's buffer held, and the low digit is
    // added to it: "a7" gives 0xa0, then 0xa7.
    if (i % 2 == 0) out[i / 2] = static_cast<std::uint8_t>(v << 4);
    else out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | v);
  }
  return {};
}

std::expected<void, CodecError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  auto r = hex_decode_exact(text, out);
  if (r) return {};
  // Odd and wrong lengths share one message, since the expected count answers both.
  if (r.error().kind != HexFault::Kind::BadDigit) {
    return std::unexpected(CodecError{fmt::format(
        "invalid hex length {}: expected {} hex digits ({} bytes)", text.size(), out.size() * 2, out.size())});
  }
  const std::size_t at = r.error().position;
  return std::unexpected(CodecError{fmt::format("invalid hex digit {} at offset {}", describe_char(text[at]), at)});
}

std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text) {
  // Checked before the division, which rounds down: 3 digits would size the output for 1 byte and
  // the message would then ask for 2 digits.
  if (text.size() % 2 != 0) {
    return std::unexpected(CodecError{
        fmt::format("invalid hex length {}: hex text has two digits per byte", text.size())});
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = hex_decode_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kUrlAlphabet, false);
}

std::expected<std::vector<std::uint8_t>, CodecError> base64url_decode(std::string_view text) {
  static const auto table = reverse_table(kUrlAlphabet);
  // The decoder would refuse "=" as a bad symbol anyway; looking first gives a message that says
  // why.
  if (auto pos = text.find('='); pos != std::string_view::npos) {
    return std::unexpected(CodecError{fmt::format(
        "invalid base64url padding '=' at offset {}: URL-safe base64 is written without padding", pos)});
  }
  std::vector<std::uint8_t> out;
  if (auto r = decode64(text, table, "base64url", out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode64(bytes, kStdAlphabet, true);
}

std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto r = decode_std(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Decodes directly into the secret container, so the bytes never pass through an ordinary vector.
std::expected<SecretBytes, CodecError> base64_decode_secret(std::string_view text) {
  SecretBytes out;
  if (auto r = decode_std(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace brelk::codec
