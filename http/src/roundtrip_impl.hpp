// The definitions of the two halves of the request/response step; only the
// files that instantiate them include this. Internal to http/.
#pragma once

#include "roundtrip.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "common/wiping.hpp"
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace vesk_http::detail {

template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     Clock::time_point deadline) {
  // The bytes Beast's serializer makes, written as one buffer: the
  // serializer is compiled once (request_bytes) instead of once per stream.
  std::string bytes = request_bytes(req, t);
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), tuple_awaitable);
  (void)wn;
  brelk::wipe_string(bytes);
  if (wec) co_return std::unexpected(io_error(wec, "write request"));
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         Clock::time_point deadline) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  // Every buffer that holds response bytes wipes them when freed: the body
  // may be a token answer.
  using Wiping = brelk::WipingAllocator<char>;
  beast::basic_flat_buffer<Wiping> buf;
  bhttp::response_parser<bhttp::vector_body<char, Wiping>> parser;
  parser.body_limit(o.body_cap);
  parser.header_limit(64 * 1024);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
  (void)rn;
  if (rec) co_return std::unexpected(io_error(rec, "read response"));
  auto msg = parser.release();
  Response resp;
  resp.status = msg.result_int();
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body.assign(msg.body().data(), msg.body().size());
  co_return resp;
}

}  // namespace vesk_http::detail
