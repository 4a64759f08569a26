#include "ipc/framing.hpp"

#include "io_failure.hpp"

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vesk_ipc::framing {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::array<std::uint8_t, 4> be32(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t from_be32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Fills `first` and then `second` completely; end of stream at any point is
// ConnectionClosed, never Io. On a Unix socket a reset can only mean that the
// peer closed while bytes we sent it were still unread (the kernel reports
// that close as ECONNRESET instead of end of stream), so it is the same
// hang-up.
Task<void> read_exact(Socket& socket, asio::mutable_buffer first, asio::mutable_buffer second = {}) {
  std::exception_ptr failure;
  try {
    const std::array<asio::mutable_buffer, 2> into = {first, second};
    auto [ec, n] = co_await asio::async_read(socket, into, kNoThrow);
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return std::unexpected(IpcError::connection_closed());
    if (ec) co_return std::unexpected(IpcError::io(ec));
    if (n != first.size() + second.size()) co_return std::unexpected(IpcError::connection_closed());
    co_return Result<void>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(detail::io_failure(failure));
}

// Writes the whole encoded frame, then wipes it (the buffer is owned by this
// coroutine, so it is wiped on every path, cancellation included).
Task<void> write_encoded(Socket& socket, brelk::SecretBytes frame) {
  std::exception_ptr failure;
  try {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()), kNoThrow);
    if (ec) co_return std::unexpected(IpcError::io(ec));
    // async_write stops early without an error only when a write accepted
    // zero bytes.
    if (n != frame.size()) co_return std::unexpected(IpcError::write_zero());
    co_return Result<void>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(detail::io_failure(failure));
}

Task<void> fail(IpcError error) { co_return std::unexpected(std::move(error)); }

Task<void> write_or_fail(Socket& socket, Result<brelk::SecretBytes> frame) {
  if (!frame) return fail(std::move(frame.error()));
  return write_encoded(socket, std::move(*frame));
}

Result<std::uint32_t> read_length(const Result<void>& header_read, const std::array<std::uint8_t, 4>& header) {
  if (!header_read) return std::unexpected(header_read.error());
  std::uint32_t n = from_be32(header);
  // Checked before any allocation, so a peer cannot make us reserve more
  // than one maximal frame.
  if (n > kMaxFrameLen) return std::unexpected(IpcError::message_too_large(n, kMaxFrameLen));
  return n;
}

Result<brelk::SecretBytes> frame_json(std::string_view json) {
  if (json.empty()) {
    return std::unexpected(
        IpcError::invalid_payload("empty JSON text; a JSON frame must carry one JSON document"));
  }
  if (json.size() > kMaxFrameLen) return std::unexpected(IpcError::message_too_large(json.size(), kMaxFrameLen));
  brelk::SecretBytes frame;
  frame.reserve(json.size() + 4);
  frame.append(be32(json.size()));
  frame.append(json);
  return frame;
}

}  // namespace

Result<brelk::SecretBytes> encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadLen) {
    return std::unexpected(IpcError::message_too_large(payload.size() + 1, kMaxFrameLen));
  }
  brelk::SecretBytes frame;
  frame.reserve(payload.size() + 5);
  frame.append(be32(payload.size() + 1));
  frame.push_back(type);
  frame.append(payload);
  return frame;
}

Task<void> write_frame(Socket& socket, std::uint8_t type, std::span<const std::uint8_t> payload) {
  return write_or_fail(socket, encode_frame(type, payload));
}

Task<Frame> read_frame(Socket& socket) {
  std::array<std::uint8_t, 4> header{};
  auto n = read_length(co_await read_exact(socket, asio::buffer(header)), header);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::unexpected(IpcError::message_too_short(1));

  // The type byte and the payload are read straight into their places, so
  // the payload is never copied; its buffer is wiped if the read fails.
  Frame frame;
  frame.payload = brelk::SecretBytes(*n - 1);
  auto got = co_await read_exact(socket, asio::buffer(&frame.type, 1),
                                 asio::buffer(frame.payload.data(), frame.payload.size()));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return frame;
}

Result<brelk::SecretBytes> encode_json_frame(std::string_view json) { return frame_json(json); }

Result<brelk::SecretBytes> encode_json_frame(const JsonWriter& write) {
  brelk::SecretBytes text;
  text.reserve(128);
  std::expected<void, std::string> written;
  try {
    written = write(text);
  } catch (const std::exception& e) {
    written = std::unexpected(std::string(e.what()));
  }
  if (!written) return std::unexpected(IpcError::invalid_payload(std::move(written.error())));
  return frame_json(text.view());
}

Task<void> write_json_frame(Socket& socket, std::string_view json) {
  return write_or_fail(socket, encode_json_frame(json));
}

Task<void> write_json_frame(Socket& socket, const JsonWriter& write) {
  return write_or_fail(socket, encode_json_frame(write));
}

Task<brelk::SecretBytes> read_json_text(Socket& socket) {
  std::array<std::uint8_t, 4> header{};
  auto n = read_length(co_await read_exact(socket, asio::buffer(header)), header);
  if (!n) co_return std::unexpected(std::move(n.error()));
  brelk::SecretBytes text(*n);
  if (*n != 0) {
    auto got = co_await read_exact(socket, asio::buffer(text.data(), text.size()));
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  co_return text;
}

}  // namespace vesk_ipc::framing
