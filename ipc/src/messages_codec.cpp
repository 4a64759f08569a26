/*
 * Walks a message body with a cursor on the read side and appends to a buffer on the write side,
 * applying one byte order per Reader or Writer. Decoders test an offset with need(), then call the
 * raw reads, which share pos_ and report no error of their own when bytes run short. The free
 * functions turn oversized lengths and leftover bytes into IpcError values that encoders and
 * decoders pass on.
 */
#include "messages_codec.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/utf8.hpp"
#include "ipc/wire.hpp"

namespace vesk_ipc::messages::detail {

// The argument is an offset from the start of the body, not a count from the cursor: with pos_ at
// 4, a u32 needs need(8).
std::expected<void, IpcError> Reader::need(std::uint64_t end) const {
  if (end > body_.size()) return std::unexpected(IpcError::message_too_short(end));
  return {};
}

std::uint64_t Reader::uint(std::size_t width) {
  if (remaining() < width) {
    pos_ = body_.size();
    return 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The most significant byte is shifted in first in either order. Little-endian bytes 34 12 are
    // taken at offsets 1 then 0, giving 0x1234.
    std::size_t at = endian_ == Endian::Big ? i : width - 1 - i;
    v = (v << 8) | body_[pos_ + at];
  }
  pos_ += width;
  return v;
}

std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(uint(1)); }
std::uint16_t Reader::u16() { return static_cast<std::uint16_t>(uint(2)); }
std::uint32_t Reader::u32() { return static_cast<std::uint32_t>(uint(4)); }
std::uint64_t Reader::u64() { return uint(8); }

void Reader::copy(std::span<std::uint8_t> out) {
  if (remaining() < out.size()) {
    std::memset(out.data(), 0, out.size());
    pos_ = body_.size();
    return;
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), body_.data() + pos_, out.size());
  pos_ += out.size();
}

std::vector<std::uint8_t> Reader::bytes(std::size_t n) {
  if (remaining() < n) {
    pos_ = body_.size();
    return {};
  }
  std::vector<std::uint8_t> out(body_.begin() + pos_, body_.begin() + pos_ + n);
  pos_ += n;
  return out;
}

std::string Reader::text(std::size_t n) {
  if (remaining() < n) {
    pos_ = body_.size();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(body_.data()) + pos_, n);
  pos_ += n;
  return out;
}

Bytes Reader::view(std::size_t n) {
  if (remaining() < n) {
    pos_ = body_.size();
    return {};
  }
  Bytes out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t Reader::peek(std::size_t offset) const {
  return offset < body_.size() ? body_[offset] : 0;
}

std::expected<std::string, IpcError> Reader::str16(std::string_view field) {
  std::size_t pos = pos_;
  // The helper advances a copy of the cursor, so a refused string leaves pos_ where it was.
  auto s = vesk_ipc::wire::read_str_u16(body_, pos, field);
  if (s) pos_ = pos;
  return s;
}

Writer::Writer(std::uint64_t exact_len, Endian endian) : endian_(endian) {
  body_.reserve(static_cast<std::size_t>(exact_len));
}

void Writer::uint(std::uint64_t v, std::size_t width) {
  std::uint8_t b[8];
  for (std::size_t i = 0; i < width; ++i) {
    // For 0x1234 at width 2, big-endian shifts by 8 then 0 and gives 12 34; little-endian shifts
    // by 0 then 8 and gives 34 12. Width must not exceed the 8 bytes of b.
    std::size_t shift = endian_ == Endian::Big ? (width - 1 - i) * 8 : i * 8;
    b[i] = static_cast<std::uint8_t>(v >> shift);
  }
  body_.append(Bytes(b, width));
}

std::expected<void, IpcError> check_u16_len(std::string_view field, std::uint64_t len) {
  if (len > 0xFFFF) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: {} bytes exceeds the {}-byte u16 length prefix", field, len, 65535)));
  }
  return {};
}

std::expected<void, IpcError> check_u8_len(std::string_view field, std::uint64_t len) {
  if (len > 0xFF) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: {} bytes exceeds the {}-byte u8 length prefix", field, len, 255)));
  }
  return {};
}

std::expected<void, IpcError> no_trailing(const Reader& r, std::string_view message) {
  if (!r.at_end()) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: {} trailing byte(s) after decode", message, r.remaining())));
  }
  return {};
}

bool is_utf8(Bytes b) {
  return brelk::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace vesk_ipc::messages::detail
