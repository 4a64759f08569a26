// The request/response step over a connected Beast stream, in two halves.
// Each half is instantiated for each stream type in a translation unit of
// its own (plain_write.cpp, plain_read.cpp, tls_write.cpp, tls_read.cpp):
// Beast's composed operations over the TLS stream are heavy to compile.
// Internal to http/.
#pragma once

#include "target.hpp"

#include "common/async_start_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <string_view>
#include <system_error>

namespace vesk_http::detail {

// Every step awaits its operation with this: the outcome as a tuple, and an
// operation that cannot even be started for want of memory ends with
// not_enough_memory, as the step's own error, rather than leaving the event
// loop with the call's coroutines (common/async_start_guard.hpp).
inline constexpr auto tuple_awaitable =
    brelk::async::start_guarded(boost::asio::as_tuple(boost::asio::use_awaitable));

HttpError io_error(const boost::system::error_code& ec, std::string_view step);

// How a step ended beyond its result: whether the connection may carry
// another exchange, what a failure tells about the request having reached
// the peer, and where the exchange was when it stopped.
struct StepInfo {
  bool nothing_sent = false;  // the write failed before any byte left
  bool no_answer = false;     // the peer closed or reset before any byte of an answer
  // The response was read to its delimited end (a length or the last
  // chunk, not the close), keeps the connection alive, and nothing was read
  // past it.
  bool reusable = false;
  // What the exchange was doing last, for the text of a passed deadline.
  std::string_view phase = "connecting";
  // The status of the answer whose body is being read.
  unsigned status = 0;
};

// The phase of reading the body, after the status and header fields.
inline constexpr std::string_view kReadingBody = "reading the response body";

// The request as it goes on the wire (Content-Length when there is a body or
// the method carries one; a Connection header only when the caller set one).
std::string request_bytes(const Request& req, const Target& t);

// True when the request's own headers ask to close the connection after it.
bool asks_close(const Request& req);

// The limits of a response as read: each bounds what one peer can make the
// client hold or do, whatever it sends. The deadline bounds the rest (the
// caller's wall, exchange.cpp).
//
// The status line and header fields of each response, interim ones too.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Interim (1xx) responses before the final one: a server sends one 100
// Continue, or a 103 Early Hints or two; an endless run of them is no answer.
inline constexpr unsigned kInterimLimit = 8;
// One chunk-size line with its extensions, and the last chunk with the
// trailer fields. Nothing this client reads uses either; the figure is the
// one common servers hold a peer's chunk extensions to.
inline constexpr std::size_t kChunkLineLimit = 16 * 1024;
inline constexpr std::size_t kTrailerLimit = 16 * 1024;
// The read buffer of a response never grows past this (the body itself is
// held to the caller's cap as it leaves the buffer).
inline constexpr std::size_t kResponseBufferLimit = 64 * 1024;

// Writes the request. The caller's deadline closes the stream under it.
template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     StepInfo* info = nullptr);

// Reads the response within the limits above, its body capped. The answer
// to a HEAD request (`method`) has no body whatever its length header says.
// A watcher (Request::watch_body) sees each piece of the body and may end
// the reading early. The caller's deadline closes the stream under it.
template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         std::string_view method = {},
                                                                         StepInfo* info = nullptr,
                                                                         const BodyWatcher* watch = nullptr);

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> roundtrip(Stream& stream, const Request& req, const Target& t,
                                                                     const ClientOptions& o, StepInfo& info) {
  auto written = co_await write_request(stream, req, t, &info);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await read_response(stream, o, req.method, &info, req.watch_body ? &req.watch_body : nullptr);
}

}  // namespace vesk_http::detail
