// The request/response step over a connected Beast stream, in two halves.
// Each half is instantiated for each stream type in a translation unit of
// its own (plain_write.cpp, plain_read.cpp, tls_write.cpp, tls_read.cpp):
// Beast's composed operations over the TLS stream are heavy to compile.
// Internal to http/.
#pragma once

#include "target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>
#include <system_error>

namespace vesk_http::detail {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

HttpError io_error(const boost::system::error_code& ec, std::string_view step);

// How a step ended beyond its result: whether the connection may carry
// another exchange, and what a failure tells about the request having
// reached the peer.
struct StepInfo {
  bool nothing_sent = false;  // the write failed before any byte left
  bool no_answer = false;     // the peer closed or reset before any byte of an answer
  // The response was read to its delimited end (a length or the last
  // chunk, not the close), keeps the connection alive, and nothing was read
  // past it.
  bool reusable = false;
};

// The request as it goes on the wire (Content-Length when there is a body or
// the method carries one; a Connection header only when the caller set one).
std::string request_bytes(const Request& req, const Target& t);

// True when the request's own headers ask to close the connection after it.
bool asks_close(const Request& req);

// Writes the request under the deadline.
template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     Clock::time_point deadline, StepInfo* info = nullptr);

// Reads the response, its body capped, under the deadline. The answer to a
// HEAD request (`method`) has no body whatever its length header says.
template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         Clock::time_point deadline,
                                                                         std::string_view method = {},
                                                                         StepInfo* info = nullptr);

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> roundtrip(Stream& stream, const Request& req, const Target& t,
                                                                     const ClientOptions& o, Clock::time_point deadline,
                                                                     StepInfo& info) {
  auto written = co_await write_request(stream, req, t, deadline, &info);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await read_response(stream, o, deadline, req.method, &info);
}

}  // namespace vesk_http::detail
