// Readers of the fields inside received binary payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipc/error.hpp"

namespace vesk_ipc::wire {

// Reads one string written as a big-endian u16 byte count and that many bytes
// of UTF-8, at `position` inside `buffer`, and advances `position` past it.
// Fails with MessageTooShort when the count or the bytes run past the end
// (the position then stays past the count if the count itself was read), and
// with InvalidPayload "{field}: invalid UTF-8" for bytes that are not UTF-8
// (the position then stays before the string bytes).
std::expected<std::string, IpcError> read_str_u16(std::span<const std::uint8_t> buffer,
                                                  std::size_t& position, std::string_view field);

}  // namespace vesk_ipc::wire
