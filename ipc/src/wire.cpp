/*
 * Decodes one length-prefixed UTF-8 string, moving the caller's cursor past it so fields can be
 * read in sequence.
 */
#include "ipc/wire.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vesk_ipc::wire {

std::expected<std::string, IpcError> read_str_u16(std::span<const std::uint8_t> buffer,
                                                  std::size_t& position, std::string_view field) {
  // Zero past the end, where the unsigned subtraction would wrap.
  auto remaining = [&] { return position < buffer.size() ? buffer.size() - position : 0; };
  if (remaining() < 2) return std::unexpected(IpcError::message_too_short(position + 2));
  std::size_t n = (std::size_t{buffer[position]} << 8) | buffer[position + 1];
  position += 2;
  // The prefix is already consumed, so 00 05 at offset 0 asks for 7 bytes.
  if (remaining() < n) return std::unexpected(IpcError::message_too_short(position + n));
  std::string_view text(reinterpret_cast<const char*>(buffer.data() + position), n);
  if (!brelk::is_valid_utf8(text)) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("{}: invalid UTF-8", field)));
  }
  // Refused text leaves position just after the prefix.
  position += n;
  return std::string(text);
}

}  // namespace vesk_ipc::wire
