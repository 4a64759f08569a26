// Frames on local Unix stream sockets.
//
// A typed frame is a 4-byte big-endian length N (1 to 65536), one message-type
// byte and N-1 payload bytes. A JSON frame is a 4-byte big-endian length L (at
// most 65536) followed by one compact JSON document, with no type byte.
//
// Each operation reads or writes exactly one frame and keeps no state between
// frames. One task may read a socket while another task writes the same
// socket (Asio allows one outstanding read and one outstanding write per
// socket); two reads or two writes at once are not allowed. When the socket's
// executor is a strand and both tasks run on it, the two may share a
// multi-threaded io_context.
//
// Every frame buffer the codec allocates is a zeroizing buffer, so it is wiped
// when released on success, on error and on cancellation alike. Reads try
// the socket first and wait for readiness only when it has nothing yet.
//
// A read or write whose caller is cancelled (its task group stopped, the
// losing branch of a select, the deadline of a with_timeout) ends with
// operation_aborted thrown, as every cancelled wait does, never with an Io
// error: a task its daemon stops ends quietly, and an error means the peer
// or the system failed. Only a socket closed under a pending wait, by
// another task of the process, still reports the abort as its Io error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "ipc/error.hpp"

namespace vesk_ipc::framing {

using Socket = boost::asio::local::stream_protocol::socket;

// Largest value of a typed frame's N (type byte plus payload) and of a JSON
// frame's L. Receive buffers are allocated only after the length passed this
// bound, so a peer can never make a reader allocate more for one frame.
inline constexpr std::size_t kMaxFrameLen = 65536;
// Largest payload of a typed frame.
inline constexpr std::size_t kMaxPayloadLen = kMaxFrameLen - 1;

// One received typed frame. The payload is the caller's and is wiped when
// dropped.
struct Frame {
  std::uint8_t type = 0;
  brelk::SecretBytes payload;
};

template <class T>
using Result = std::expected<T, IpcError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Whether a message fits the frame it is to travel in. A sender asks where
// the message is made, before it spends anything on it or writes a byte, so
// that a message too large is refused with an answer and never ends a link.
// The writes below refuse the same sizes with the same MessageTooLarge: a
// typed frame's N (payload length + 1) against 65536, a JSON text's length
// against 65536, a sized frame's length against its `max`.
Result<void> fits_frame(std::size_t payload_len);
Result<void> fits_json_frame(std::size_t text_len);
Result<void> fits_sized_frame(std::size_t len, std::size_t max);

// Builds one typed frame. A payload of 65536 bytes or more gives
// MessageTooLarge with size = payload length + 1 and max = 65536.
Result<brelk::SecretBytes> encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload);

// Writes one typed frame: one gathered send of the 5 header bytes and the
// caller's payload, which is not copied and must stay alive until the write
// completes (co_await it in the same expression). A short send continues
// where it stopped. A payload too large for a frame is refused without
// writing anything. A write that accepts no bytes gives Io "write zero";
// other write failures give Io.
Task<void> write_frame(Socket& socket, std::uint8_t type, std::span<const std::uint8_t> payload);

// Reads one typed frame. End of stream anywhere, before the first byte
// included, gives ConnectionClosed; N = 0 gives MessageTooShort(1); N above
// 65536 gives MessageTooLarge(N, 65536) and reads nothing more (the stream is
// then out of step and can only be closed); other failures give Io.
Task<Frame> read_frame(Socket& socket);

// How long a read of the next frame may wait for the peer. `idle`: for the
// frame's first byte (none: for ever, for a link that is quiet between
// messages by design); `frame`: from that first byte to the frame's last, so
// a peer that stalls mid-frame cannot hold the connection.
struct ReadDeadlines {
  std::optional<std::chrono::steady_clock::duration> idle;
  std::chrono::steady_clock::duration frame = std::chrono::seconds(10);
};

// The frame reads under deadlines. A missed deadline gives Io with
// errc::timed_out, worded "idle past the {N} s limit" or "stalled mid-frame
// past the {N} s limit"; nothing more is read (the stream may be out of step
// and is for closing). Otherwise as the reads without deadlines.
Task<Frame> read_frame(Socket& socket, ReadDeadlines deadlines);
Task<brelk::SecretBytes> read_json_text(Socket& socket, ReadDeadlines deadlines);

// Whether a read failed by missing one of its deadlines.
bool missed_deadline(const IpcError& error);

// Whether a read or write failed because the peer hung up: the end of the
// stream (ConnectionClosed), or a write that found the peer gone (a broken
// pipe, a reset).
bool peer_hung_up(const IpcError& error);

// Writes compact JSON into a growable zeroizing buffer; an error's message
// becomes InvalidPayload.
using JsonWriter = std::function<std::expected<void, brelk::Error>(brelk::SecretBytes& out)>;

// Builds one JSON frame from already serialised compact JSON text. Text over
// 65536 bytes gives MessageTooLarge(length, 65536); empty text gives
// InvalidPayload, since a frame must carry one JSON document.
Result<brelk::SecretBytes> encode_json_frame(std::string_view json);
// The same, serialising through `write` into a buffer that is wiped afterwards.
Result<brelk::SecretBytes> encode_json_frame(const JsonWriter& write);

// Writes one JSON frame as write_frame does: the text given as a view is
// not copied and must stay alive until the write completes; the writer
// callback runs before this returns, into a buffer the write owns and wipes.
// Errors as for encode_json_frame and write_frame.
Task<void> write_json_frame(Socket& socket, std::string_view json);
Task<void> write_json_frame(Socket& socket, const JsonWriter& write);

// Reads one JSON frame and returns its text unparsed. L above 65536 gives
// MessageTooLarge(L, 65536); L = 0 gives the empty text, which every JSON
// reader refuses. End of stream gives ConnectionClosed, other failures Io.
Task<brelk::SecretBytes> read_json_text(Socket& socket);

// Frames of opaque bytes under a limit the caller sets: a 4-byte big-endian
// length L, at most `max` (itself at most 4294967295), then L bytes. A JSON
// frame is such a frame under the limit 65536; the agent-side connection
// uses one of 16 MiB, whose first byte is the message type.
//
// Writes one such frame as write_frame does (L = 0 included). L above `max`
// gives MessageTooLarge(L, max) and writes nothing.
Task<void> write_sized_frame(Socket& socket, std::span<const std::uint8_t> bytes, std::size_t max);
// Reads one such frame whole into a buffer of L bytes. L above `max` gives
// MessageTooLarge(L, max) and reads nothing more; end of stream anywhere
// gives ConnectionClosed, other failures Io.
Task<brelk::SecretBytes> read_sized_frame(Socket& socket, std::size_t max);
// The two steps of read_sized_frame, for a caller that tells a failure to
// read the length from one to read the bytes: the length alone (errors as
// above), then exactly `n` bytes.
Task<std::uint32_t> read_frame_length(Socket& socket, std::size_t max);
Task<brelk::SecretBytes> read_frame_bytes(Socket& socket, std::uint32_t n);

// A failed frame read or write worded as an I/O error of the operating
// system: "failed to fill whole buffer" for a stream that ended before the
// frame did, the system's text with its number ("Broken pipe (os error 32)")
// for a system error, the codec's own text for anything else.
std::string io_failure_text(const IpcError& error);

// Hands received JSON text to `parse` (any callable taking std::string_view
// and returning std::expected<T, brelk::Error>, or one whose error is a plain
// text); its error's message becomes InvalidPayload.
template <class Parse>
auto parse_json_text(const brelk::SecretBytes& text, Parse& parse)
    -> Result<typename std::invoke_result_t<Parse&, std::string_view>::value_type> {
  auto parsed = parse(text.view());
  if (!parsed) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(parsed.error())>, brelk::Error>)
      return std::unexpected(IpcError::invalid_payload(parsed.error().message()));
    else
      return std::unexpected(IpcError::invalid_payload(std::move(parsed.error())));
  }
  return std::move(*parsed);
}

// Reads one JSON frame and parses it as the record `parse` yields. The
// receive buffer is wiped after the parse, whatever its outcome.
template <class Parse>
auto read_json_frame(Socket& socket, Parse parse)
    -> Task<typename std::invoke_result_t<Parse&, std::string_view>::value_type> {
  auto text = co_await read_json_text(socket);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_json_text(*text, parse);
}
template <class Parse>
auto read_json_frame(Socket& socket, ReadDeadlines deadlines, Parse parse)
    -> Task<typename std::invoke_result_t<Parse&, std::string_view>::value_type> {
  auto text = co_await read_json_text(socket, deadlines);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_json_text(*text, parse);
}

}  // namespace vesk_ipc::framing
