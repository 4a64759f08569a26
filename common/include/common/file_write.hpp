// Writing a whole buffer to a file descriptor: the one write loop behind
// every file this system writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace brelk {

// The error of a write that accepted no bytes while some were left: a
// repeat would accept none either, so it ends the write rather than spin.
// No errno stands for it; its category is its own and its text is
// "write zero".
std::error_code write_zero_error();

// Writes every byte to `fd`, repeating interrupted and short writes. The
// error: the errno of the failed write (generic category) or
// write_zero_error(). (Files only: a socket is written through its own
// layer, which never raises SIGPIPE.)
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

namespace detail {
// For tests only: when set, write_all calls it in place of write(2), so a
// file system that accepts no bytes can be played.
extern std::atomic<ssize_t (*)(int, const void*, std::size_t)> write_call;
}  // namespace detail

}  // namespace brelk
