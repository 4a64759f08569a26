// The one byte cursor and body writer behind every binary message set. The
// cursor never reads past its buffer: each decoder checks the bytes it needs
// with need() first (lengths summed in 64 bits, so a u32 length near 2^32
// cannot wrap the check), and the raw reads are bounds-safe on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "ipc/error.hpp"

// Early return of a failed step's error from a decoder or encoder.
#define MSG_TRY(expr)                                          \
  do {                                                         \
    if (auto msg_try_ = (expr); !msg_try_)                     \
      return std::unexpected(std::move(msg_try_).error());     \
  } while (0)
// Assigns a successful step's value to `lhs`, or returns its error.
#define MSG_TRY_SET(lhs, expr)                                 \
  do {                                                         \
    auto msg_try_ = (expr);                                    \
    if (!msg_try_) return std::unexpected(std::move(msg_try_).error()); \
    lhs = std::move(*msg_try_);                                \
  } while (0)

namespace vesk_ipc::messages::detail {

using Bytes = std::span<const std::uint8_t>;

enum class Endian { Big, Little };

class Reader {
 public:
  explicit Reader(Bytes body, Endian endian = Endian::Big) : body_(body), endian_(endian) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return body_.size(); }
  Endian endian() const { return endian_; }
  std::size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }
  void seek(std::size_t pos) { pos_ = pos <= body_.size() ? pos : body_.size(); }

  // MessageTooShort(end) unless the body holds at least `end` bytes.
  std::expected<void, IpcError> need(std::uint64_t end) const;

  // Raw reads at the cursor; a read the body cannot satisfy yields zeros and
  // leaves the cursor at the end (the decoders check with need() first).
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  void copy(std::span<std::uint8_t> out);
  std::vector<std::uint8_t> bytes(std::size_t n);
  std::string text(std::size_t n);
  // The next n bytes in place (empty, with the cursor at the end, when the
  // body cannot satisfy the read).
  Bytes view(std::size_t n);
  // The byte at an absolute offset, without moving (0 past the end).
  std::uint8_t peek(std::size_t offset) const;

  // A u16-length UTF-8 string at the cursor: MessageTooShort(pos + 2) when the
  // length does not fit, MessageTooShort(pos + 2 + len) when the text does
  // not, InvalidPayload "{field}: invalid UTF-8".
  std::expected<std::string, IpcError> str16(std::string_view field);

 private:
  std::uint64_t uint(std::size_t width);
  Bytes body_;
  std::size_t pos_ = 0;
  Endian endian_;
};

// Appends to a body whose exact final length the encoder computed up front
// and reserved once. Bodies live in zeroizing storage because several carry
// key material.
class Writer {
 public:
  explicit Writer(std::uint64_t exact_len, Endian endian = Endian::Big);

  void u8(std::uint8_t v) { body_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void u64(std::uint64_t v) { uint(v, 8); }
  void bytes(Bytes b) { body_.append(b); }
  void text(std::string_view s) { body_.append(s); }
  // A u8 or u16 length and the text or bytes; the encoder checked the length.
  void str8(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    text(s);
  }
  void str16(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    text(s);
  }
  void blob16(Bytes b) {
    u16(static_cast<std::uint16_t>(b.size()));
    bytes(b);
  }
  brelk::SecretBytes finish() && { return std::move(body_); }

 private:
  void uint(std::uint64_t v, std::size_t width);
  brelk::SecretBytes body_;
  Endian endian_;
};

// Length refusals of the encoders: "{field}: {len} bytes exceeds the
// 65535-byte u16 length prefix" (and the u8 form with 255).
std::expected<void, IpcError> check_u16_len(std::string_view field, std::uint64_t len);
std::expected<void, IpcError> check_u8_len(std::string_view field, std::uint64_t len);

// InvalidPayload "{message}: {extra} trailing byte(s) after decode" when the
// cursor is not at the end of the body.
std::expected<void, IpcError> no_trailing(const Reader& r, std::string_view message);

bool is_utf8(Bytes b);

}  // namespace vesk_ipc::messages::detail
