// SHA-256 of bytes in memory or of everything a descriptor still has to read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace brelk {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Reads `fd` from its current offset to the end (retrying interrupted reads)
// and digests what it read; the descriptor stays open. The error is the
// failed read's.
std::expected<Sha256Digest, std::error_code> sha256_fd(int fd);

}  // namespace brelk
