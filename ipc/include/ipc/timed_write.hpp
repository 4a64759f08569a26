// Frame writes with a deadline, one writer per connection.
//
// A peer that stops reading fills the socket buffer, and a plain write then
// waits for ever. A TimedWriter bounds each frame write: if the frame is not
// fully written within the limit, the connection's write side is shut down
// (a reader of the same socket goes on and still sees what the peer sends)
// or the socket is closed, as the owner asked, and the write reports the
// time-out; the owner words it for its own log or error.
//
// Each write runs on the socket's executor, which must be the strand that
// every other operation on the socket (its reader, its closing) also runs
// on. A frame goes out as one gathered send of its header and the caller's
// payload, tried at once; only when the socket has no room does the write
// wait, and only then is the connection's one deadline timer armed, so a
// write that completes at once costs no timer and no extra task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async_lock.hpp"
#include "ipc/error.hpp"

namespace vesk_ipc::timed_write {

using Socket = boost::asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// What happens to the connection when a write misses its deadline. A frame
// cut off half-way cannot be resumed, so either way the peer sees the
// stream end there.
enum class OnExpiry : std::uint8_t {
  ShutdownWrite,  // shut down the write side; the reader goes on
  Close,          // close the socket, ending every operation on it
};

// Why a write failed: it missed its deadline (`timed_out`, with an Io
// "timed out" error for callers that only log), or the frame codec's error.
struct WriteError {
  bool timed_out = false;
  IpcError error = IpcError::connection_closed();
};

template <class T>
using Result = std::expected<T, WriteError>;

class TimedWriter {
 public:
  // `socket` must outlive the writer; its executor must be a strand.
  TimedWriter(Socket& socket, Clock::duration limit, OnExpiry on_expiry);
  ~TimedWriter();
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;

  // Writes one typed frame. The payload is not copied and must stay alive
  // until the write completes; a payload too large for a frame is refused
  // (MessageTooLarge) without writing anything. One write at a time per
  // writer: the owner serialises its writes.
  boost::asio::awaitable<Result<void>> write_frame(std::uint8_t type, std::span<const std::uint8_t> payload);
  // Writes one JSON frame of already serialised text, likewise.
  boost::asio::awaitable<Result<void>> write_json_frame(std::string_view json);

  Clock::duration limit() const noexcept;
  // Whether a write has missed its deadline (the connection is then shut
  // down or closed).
  bool expired() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A failed timed write as a frame codec error: a missed deadline is Io
// timed_out "write timed out after {limit}" ("5 s", "250 ms"), anything else
// the codec's own error.
IpcError codec_error(const WriteError& error, Clock::duration limit);

// The write half of a connection that several tasks write to: a TimedWriter
// whose writes each hold the writer's lock for their one frame, so frames of
// different tasks never interleave and none waits past the deadline for a
// peer that stopped reading. The socket is shared with the connection's
// reader (one read and one write may be outstanding at once). Outcomes are
// the frame codec's, a missed deadline worded by codec_error.
class SharedTimedWriter {
 public:
  SharedTimedWriter(std::shared_ptr<Socket> socket, Clock::duration limit, OnExpiry on_expiry);

  boost::asio::awaitable<std::expected<void, IpcError>> write_frame(std::uint8_t type,
                                                                    std::span<const std::uint8_t> payload);
  boost::asio::awaitable<std::expected<void, IpcError>> write_json_frame(std::string_view json);

  const std::shared_ptr<Socket>& socket() const noexcept { return socket_; }
  Clock::duration limit() const noexcept { return writer_.limit(); }
  bool expired() const noexcept { return writer_.expired(); }

 private:
  std::shared_ptr<Socket> socket_;
  brelk::async::Mutex mutex_;
  TimedWriter writer_;
};

}  // namespace vesk_ipc::timed_write
