// The socket calls under the frame codec and the timed writer. Each is tried
// at once on the descriptor (MSG_DONTWAIT, so the socket's own blocking mode
// is left alone) and says "would block" instead of waiting; the callers wait
// for readiness only then. A frame goes out as one gathered sendmsg of its
// header and the caller's body, so the body is never copied.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipc/error.hpp"

namespace vesk_ipc::detail {

// A frame's length prefix, followed by the type byte for a typed frame.
struct FrameHeader {
  std::array<std::uint8_t, 5> bytes{};
  std::size_t len = 0;
  std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), len}; }
};

// N = payload length + 1, then the type byte. The caller has checked the
// payload against its bound.
FrameHeader typed_header(std::uint8_t type, std::size_t payload_len) noexcept;
// L = the length of the bytes that follow (a JSON text, a sized frame).
FrameHeader length_header(std::size_t len) noexcept;

// Bounds a frame's content before anything is written: a typed payload of
// at most 65535 bytes; a JSON text of 1 to 65536 bytes.
std::expected<void, IpcError> check_payload(std::size_t payload_len);
std::expected<void, IpcError> check_json_text(std::string_view text);

// A limit as the errors show it: "10 s", or "250 ms" when not whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d);

// What one attempt did.
struct Step {
  enum class Kind : std::uint8_t { Progress, WouldBlock, Failed } kind = Kind::Progress;
  std::size_t bytes = 0;  // Progress
  IpcError error = IpcError::connection_closed();  // Failed
};

// Sends what is left of head ‖ body past `done` bytes with one sendmsg,
// without SIGPIPE. A send that takes no bytes is the "write zero" error.
Step send_gathered(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                   std::size_t done) noexcept;

// Receives into what is left of first ‖ second past `done` bytes with one
// recvmsg. End of stream, and a reset (on a Unix socket only a peer that
// closed with our bytes unread), are ConnectionClosed.
Step recv_scattered(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> second,
                    std::size_t done) noexcept;

}  // namespace vesk_ipc::detail
