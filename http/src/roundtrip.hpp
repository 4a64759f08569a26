// The request/response step over a connected Beast stream, in two halves.
// Each half is instantiated for each stream type in a translation unit of
// its own (plain_write.cpp, plain_read.cpp, tls_write.cpp, tls_read.cpp):
// Beast's composed operations over the TLS stream are heavy to compile.
// Internal to http/.
#pragma once

#include "target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

namespace vesk_http::detail {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

HttpError io_error(const boost::system::error_code& ec, std::string_view step);

// The request as it goes on the wire (Connection: close, Content-Length when
// there is a body or the method carries one).
std::string request_bytes(const Request& req, const Target& t);

// Writes the request (Connection: close) under the deadline.
template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     Clock::time_point deadline);

// Reads the response, its body capped, under the deadline.
template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         Clock::time_point deadline);

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> roundtrip(Stream& stream, const Request& req, const Target& t,
                                                                     const ClientOptions& o, Clock::time_point deadline) {
  auto written = co_await write_request(stream, req, t, deadline);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await read_response(stream, o, deadline);
}

}  // namespace vesk_http::detail
