/*
 * Implements the wire forms for hex digests and for text lists that are cut to fit instead of
 * refused. Sizes are computed before writing, so size() and write() must apply the same caps.
 * Reads go through the checked U16 and Blob16 forms and stop at the first error.
 */
#include "messages_layout.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "ipc/messages/auth_tqs.hpp"

namespace vesk_ipc::messages::detail {

namespace {

std::uint16_t capped_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

}  // namespace

void HexDigest::write(Writer& w, const std::array<std::uint8_t, 32>& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  w.u16(64);
  for (std::uint8_t b : v) {
    w.u8(static_cast<std::uint8_t>(kDigits[b >> 4]));
    w.u8(static_cast<std::uint8_t>(kDigits[b & 0x0F]));
  }
}

Status HexDigest::read(Reader& r, std::string_view field, std::array<std::uint8_t, 32>& v) {
  std::vector<std::uint8_t> hex;
  MSG_TRY(Blob16::read(r, field, hex));
  MSG_TRY_SET(v, auth_tqs::decode_lowercase_hex_32(hex, field));
  return {};
}

std::uint64_t LossyTextList16::size(const std::vector<std::string>& v) {
  std::uint64_t len = 2;
  // Counts what write() will emit, not what the list holds: one 70,000-byte entry adds 2 + 65,535
  // bytes.
  const std::size_t count = capped_u16(v.size());
  for (std::size_t i = 0; i < count; ++i) len += 2 + capped_u16(v[i].size());
  return len;
}

void LossyTextList16::write(Writer& w, const std::vector<std::string>& v) {
  const std::uint16_t count = capped_u16(v.size());
  w.u16(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t len = capped_u16(v[i].size());
    w.u16(len);
    // The cut counts bytes and may split a UTF-8 sequence; read() tolerates that through its lossy
    // conversion.
    w.text(std::string_view(v[i]).substr(0, len));
  }
}

Status LossyTextList16::read(Reader& r, std::string_view field, std::vector<std::string>& v) {
  std::uint16_t count = 0;
  MSG_TRY(U16::read(r, field, count));
  // Each entry takes at least its two-byte length: a count the rest of the
  // body cannot hold must not size the list before the reads refuse it.
  v.reserve(std::min<std::size_t>(count, r.remaining() / 2));
  // With count at most 65,535, the u16 index reaches it and stops before it could wrap.
  for (std::uint16_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> entry;
    MSG_TRY(Blob16::read(r, field, entry));
    v.push_back(brelk::utf8_lossy(std::string(entry.begin(), entry.end())));
  }
  return {};
}

}  // namespace vesk_ipc::messages::detail
