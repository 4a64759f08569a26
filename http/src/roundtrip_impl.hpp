// The definitions of the two halves of the request/response step; only the
// files that instantiate them include this. Internal to http/.
#pragma once

#include "roundtrip.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/secret.hpp"
#include "common/wiping.hpp"

namespace vesk_http::detail {

// The read buffer of a response: at least this much, so a short answer
// arrives with its header in one read rather than 512 bytes at a time ...
inline constexpr std::size_t kResponseReadFloor = 16 * 1024;
// ... and at most this much, the most one read of the HTTP parser asks for.
inline constexpr std::size_t kResponseReadCeiling = 64 * 1024;

// The peer closed or reset the connection (as a server does with one it
// has kept idle long enough).
bool closed_early(const boost::system::error_code& ec);

template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     Clock::time_point deadline, StepInfo* info) {
  // The bytes Beast's serializer makes, written as one buffer: the
  // serializer is compiled once (request_bytes) instead of once per stream.
  std::string bytes = request_bytes(req, t);
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), tuple_awaitable);
  brelk::wipe_string(bytes);
  if (wec) {
    if (info != nullptr && wn == 0) info->nothing_sent = true;
    co_return std::unexpected(io_error(wec, "write request"));
  }
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         Clock::time_point deadline,
                                                                         std::string_view method, StepInfo* info) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  // The bytes read past the header land here first: wiped like the body.
  beast::basic_flat_buffer<brelk::WipingAllocator<char>> buf;
  buf.reserve(kResponseReadFloor);
  // The body is taken in chunks and the cap checked here, not by the parser:
  // a parser with a body limit refuses a long Content-Length before reading
  // anything (no prefix to keep), and a string body would reserve whatever
  // length the peer announces.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parsing;
  beast::get_lowest_layer(stream).expires_at(deadline);
  // Interim answers (100 Continue, 103 Early Hints) come before the real
  // one: each is read and passed over, under the same deadline. 101 ends
  // HTTP on the connection, so it is the answer.
  bool answered = false;
  for (;;) {
    parsing.emplace();
    parsing->body_limit(boost::none);
    parsing->header_limit(64 * 1024);
    if (method == "HEAD") parsing->skip(true);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, *parsing, tuple_awaitable);
    (void)hn;
    if (hec) {
      // Nothing at all came back before the close or reset: the one case
      // in which a request sent on a reused connection may go again
      // (exchange.cpp says when).
      if (info != nullptr && !answered && !parsing->got_some() && buf.size() == 0 && closed_early(hec))
        info->no_answer = true;
      co_return std::unexpected(io_error(hec, "read response"));
    }
    answered = true;
    const unsigned status = parsing->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *parsing;
  Response resp;
  const auto& head = parser.get();
  resp.status = head.result_int();
  resp.reason = std::string(head.reason());
  for (const auto& f : head) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  brelk::WipedBuffer body;
  // An announced length, bounded by the cap, sizes the reads and the body
  // up front; without one (chunked, or up to the close) the floor stays.
  if (const auto announced = parser.content_length(); announced && !parser.is_done()) {
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(*announced, o.body_cap));
    buf.reserve(std::clamp(expected, kResponseReadFloor, kResponseReadCeiling));
    body.reserve(expected);
  }
  std::array<char, 8192> chunk;
  brelk::WipeGuard wipe_chunk(chunk.data(), chunk.size());
  // The bytes the header's read brought past the header (for a short answer
  // usually the whole body) are parsed in place, as the read operation would
  // parse them, without starting one; the stream is read only for the rest.
  bool buffered = buf.size() > 0;
  parser.eager(true);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    boost::system::error_code rec;
    if (buffered) {
      const std::size_t used = parser.put(buf.data(), rec);
      buf.consume(used);
      if (rec == bhttp::error::need_more || (!rec && used == 0)) {
        rec = {};
        buffered = false;  // the rest is still on its way
      } else {
        buffered = buf.size() > 0;
      }
    } else {
      auto [ec, rn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
      (void)rn;
      rec = ec;
    }
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return std::unexpected(io_error(rec, "read response"));
    const std::size_t got = chunk.size() - parser.get().body().size;
    const std::size_t room = o.body_cap - body.size();
    if (got > room) {
      auto over = io_error(bhttp::error::body_limit, "read response");
      over.body_length = body.size() + got;
      if (!o.truncate_at_cap) co_return std::unexpected(std::move(over));
      body.insert(body.end(), chunk.data(), chunk.data() + room);
      resp.truncated = std::move(over);
      break;
    }
    body.insert(body.end(), chunk.data(), chunk.data() + got);
  }
  if (info != nullptr)
    info->reusable = !resp.truncated && parser.is_done() && parser.keep_alive() && buf.size() == 0 && resp.status != 101;
  if (o.secret_body) resp.secret_body = std::move(body);
  else resp.body.assign(body.begin(), body.end());
  co_return resp;
}

}  // namespace vesk_http::detail
