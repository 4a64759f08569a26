#include "ipc/framing.hpp"

#include "frame_io.hpp"
#include "io_failure.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_contain.hpp"
#include "common/async_select.hpp"

namespace vesk_ipc::framing {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using detail::Step;

std::uint32_t from_be32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

using Clock = std::chrono::steady_clock;

// The deadlines of one frame read as instants: the idle limit runs from the
// start of the read until the frame's first byte, the frame limit from that
// byte on.
struct FrameClock {
  ReadDeadlines limits;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> first_byte;

  std::optional<Clock::time_point> until() const {
    if (first_byte) return *first_byte + limits.frame;
    if (limits.idle) return started + *limits.idle;
    return std::nullopt;
  }
  IpcError missed() const {
    const std::string text = first_byte ? "stalled mid-frame past the " + detail::duration_text(limits.frame) + " limit"
                                        : "idle past the " + detail::duration_text(*limits.idle) + " limit";
    return IpcError::io(std::make_error_code(std::errc::timed_out), text);
  }
};

// Waits until the socket is readable, at most until the clock's deadline.
// The caller's cancellation is thrown, never returned as an I/O error.
Task<void> readable(Socket& socket, FrameClock* clock) {
  const auto until = clock ? clock->until() : std::nullopt;
  if (!until) {
    auto [ec] = co_await socket.async_wait(Socket::wait_read, kNoThrow);
    co_await brelk::async::throw_if_cancelled(ec);
    if (ec) co_return std::unexpected(IpcError::io(ec));
    co_return Result<void>{};
  }
  const auto now = Clock::now();
  if (now >= *until) co_return std::unexpected(clock->missed());
  auto waited = co_await brelk::async::with_timeout(socket.async_wait(Socket::wait_read, kNoThrow), *until - now);
  if (!waited) co_return std::unexpected(clock->missed());
  if (auto [ec] = *waited; ec) {
    // The wait that the deadline cancelled reports the cancellation as its
    // outcome: that is the deadline all the same.
    if (ec == boost::asio::error::operation_aborted && Clock::now() >= *until)
      co_return std::unexpected(clock->missed());
    co_await brelk::async::throw_if_cancelled(ec);
    co_return std::unexpected(IpcError::io(ec));
  }
  co_return Result<void>{};
}

// Fills `first` and then `second` completely. The socket is read first and
// waited on only when it has nothing yet, so a frame that is already there
// costs its reads and no trip through the reactor. End of stream at any
// point is ConnectionClosed, never Io. With a clock, every wait ends at its
// deadline.
Task<void> read_exact(Socket& socket, std::span<std::uint8_t> first, std::span<std::uint8_t> second = {},
                      FrameClock* clock = nullptr) {
  std::exception_ptr failure;
  try {
    const std::size_t want = first.size() + second.size();
    for (std::size_t done = 0; done < want;) {
      Step step = detail::recv_scattered(socket.native_handle(), first, second, done);
      if (step.kind == Step::Kind::Progress) {
        done += step.bytes;
        if (clock && !clock->first_byte) clock->first_byte = Clock::now();
      } else if (step.kind == Step::Kind::WouldBlock) {
        if (auto ready = co_await readable(socket, clock); !ready) co_return std::unexpected(std::move(ready.error()));
      } else {
        co_return std::unexpected(std::move(step.error));
      }
    }
    co_return Result<void>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(detail::io_failure(failure));
}

// Writes head ‖ body in full with gathered sends, continuing a short send
// from where it stopped; the body is the caller's and is not copied.
Task<void> write_all(Socket& socket, detail::FrameHeader head, std::span<const std::uint8_t> body) {
  std::exception_ptr failure;
  try {
    const std::size_t want = head.len + body.size();
    for (std::size_t done = 0; done < want;) {
      Step step = detail::send_gathered(socket.native_handle(), head.span(), body, done);
      if (step.kind == Step::Kind::Progress) {
        done += step.bytes;
      } else if (step.kind == Step::Kind::WouldBlock) {
        auto [ec] = co_await socket.async_wait(Socket::wait_write, kNoThrow);
        co_await brelk::async::throw_if_cancelled(ec);
        if (ec) co_return std::unexpected(IpcError::io(ec));
      } else {
        co_return std::unexpected(std::move(step.error));
      }
    }
    co_return Result<void>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(detail::io_failure(failure));
}

Result<std::uint32_t> read_length(const Result<void>& header_read, const std::array<std::uint8_t, 4>& header,
                                  std::size_t max = kMaxFrameLen) {
  if (!header_read) return std::unexpected(header_read.error());
  std::uint32_t n = from_be32(header);
  // Checked before any allocation, so a peer cannot make us reserve more
  // than one maximal frame.
  if (n > max) return std::unexpected(IpcError::message_too_large(n, max));
  return n;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<brelk::SecretBytes> frame_json(std::string_view json) {
  if (auto ok = detail::check_json_text(json); !ok) return std::unexpected(std::move(ok.error()));
  brelk::SecretBytes frame;
  frame.reserve(json.size() + 4);
  frame.append(detail::length_header(json.size()).span());
  frame.append(json);
  return frame;
}

// Serialises through `write` into a buffer wiped when it is dropped.
Result<brelk::SecretBytes> json_text(const JsonWriter& write) {
  brelk::SecretBytes text;
  text.reserve(128);
  std::expected<void, brelk::Error> written;
  try {
    written = write(text);
  } catch (const std::exception& e) {
    written = std::unexpected(brelk::Error(e.what()));
  }
  if (!written) return std::unexpected(IpcError::invalid_payload(written.error().message()));
  if (auto ok = detail::check_json_text(text.view()); !ok) return std::unexpected(std::move(ok.error()));
  return text;
}

Task<void> fail(IpcError error) { co_return std::unexpected(std::move(error)); }

Task<void> write_owned(Socket& socket, brelk::SecretBytes text) {
  co_return co_await write_all(socket, detail::length_header(text.size()), text.span());
}

}  // namespace

Result<void> fits_frame(std::size_t payload_len) {
  if (payload_len > kMaxPayloadLen) return std::unexpected(IpcError::message_too_large(payload_len + 1, kMaxFrameLen));
  return {};
}

Result<void> fits_json_frame(std::size_t text_len) { return fits_sized_frame(text_len, kMaxFrameLen); }

Result<void> fits_sized_frame(std::size_t len, std::size_t max) {
  if (len > max) return std::unexpected(IpcError::message_too_large(len, max));
  return {};
}

Result<brelk::SecretBytes> encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (auto ok = detail::check_payload(payload.size()); !ok) return std::unexpected(std::move(ok.error()));
  brelk::SecretBytes frame;
  frame.reserve(payload.size() + 5);
  frame.append(detail::typed_header(type, payload.size()).span());
  frame.append(payload);
  return frame;
}

Task<void> write_frame(Socket& socket, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (auto ok = detail::check_payload(payload.size()); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await write_all(socket, detail::typed_header(type, payload.size()), payload);
}

namespace {

Task<Frame> read_frame_on(Socket& socket, FrameClock* clock) {
  std::array<std::uint8_t, 4> header{};
  auto n = read_length(co_await read_exact(socket, header, {}, clock), header);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::unexpected(IpcError::message_too_short(1));

  // The type byte and the payload are read straight into their places, so
  // the payload is never copied, and its buffer is not zero-filled first:
  // the read overwrites all of it or the frame fails, and the buffer is
  // wiped when released either way.
  Frame frame;
  frame.payload = brelk::SecretBytes::for_overwrite(*n - 1);
  auto got = co_await read_exact(socket, std::span(&frame.type, 1), frame.payload.span(), clock);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return frame;
}

}  // namespace

Task<Frame> read_frame(Socket& socket) { return read_frame_on(socket, nullptr); }

Task<Frame> read_frame(Socket& socket, ReadDeadlines deadlines) {
  FrameClock clock{deadlines, Clock::now(), std::nullopt};
  co_return co_await read_frame_on(socket, &clock);
}

bool missed_deadline(const IpcError& error) {
  return error.kind() == IpcError::Kind::Io && error.io_error() == std::errc::timed_out;
}

bool peer_hung_up(const IpcError& error) {
  if (error.kind() == IpcError::Kind::ConnectionClosed) return true;
  return error.kind() == IpcError::Kind::Io &&
         (error.io_error() == std::errc::broken_pipe || error.io_error() == std::errc::connection_reset);
}

Result<brelk::SecretBytes> encode_json_frame(std::string_view json) { return frame_json(json); }

Result<brelk::SecretBytes> encode_json_frame(const JsonWriter& write) {
  auto text = json_text(write);
  if (!text) return std::unexpected(std::move(text.error()));
  return frame_json(text->view());
}

Task<void> write_json_frame(Socket& socket, std::string_view json) {
  if (auto ok = detail::check_json_text(json); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await write_all(socket, detail::length_header(json.size()), bytes_of(json));
}

Task<void> write_json_frame(Socket& socket, const JsonWriter& write) {
  // Serialised now, so `write` need not outlive the call; the text belongs
  // to the write and is wiped when it ends.
  auto text = json_text(write);
  if (!text) return fail(std::move(text.error()));
  return write_owned(socket, std::move(*text));
}

namespace {

Task<std::uint32_t> read_length_on(Socket& socket, std::size_t max, FrameClock* clock) {
  std::array<std::uint8_t, 4> header{};
  co_return read_length(co_await read_exact(socket, header, {}, clock), header, max);
}

Task<brelk::SecretBytes> read_bytes_on(Socket& socket, std::uint32_t n, FrameClock* clock) {
  auto bytes = brelk::SecretBytes::for_overwrite(n);
  if (n != 0) {
    auto got = co_await read_exact(socket, bytes.span(), {}, clock);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  co_return bytes;
}

Task<brelk::SecretBytes> read_sized_on(Socket& socket, std::size_t max, FrameClock* clock) {
  auto n = co_await read_length_on(socket, max, clock);
  if (!n) co_return std::unexpected(std::move(n.error()));
  co_return co_await read_bytes_on(socket, *n, clock);
}

}  // namespace

Task<brelk::SecretBytes> read_json_text(Socket& socket) { return read_sized_on(socket, kMaxFrameLen, nullptr); }

Task<brelk::SecretBytes> read_json_text(Socket& socket, ReadDeadlines deadlines) {
  FrameClock clock{deadlines, Clock::now(), std::nullopt};
  co_return co_await read_sized_on(socket, kMaxFrameLen, &clock);
}

Task<void> write_sized_frame(Socket& socket, std::span<const std::uint8_t> bytes, std::size_t max) {
  if (auto ok = fits_sized_frame(bytes.size(), max); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await write_all(socket, detail::length_header(bytes.size()), bytes);
}

Task<brelk::SecretBytes> read_sized_frame(Socket& socket, std::size_t max) {
  return read_sized_on(socket, max, nullptr);
}

Task<std::uint32_t> read_frame_length(Socket& socket, std::size_t max) { return read_length_on(socket, max, nullptr); }

Task<brelk::SecretBytes> read_frame_bytes(Socket& socket, std::uint32_t n) { return read_bytes_on(socket, n, nullptr); }

std::string io_failure_text(const IpcError& error) {
  switch (error.kind()) {
    case IpcError::Kind::ConnectionClosed: return "failed to fill whole buffer";
    // A system error is already in the system's words (IpcError::io); a
    // text of the codec's own ("write zero", a missed deadline) is shown as
    // it is.
    case IpcError::Kind::Io: return error.text();
    default: return error.message();
  }
}

}  // namespace vesk_ipc::framing
