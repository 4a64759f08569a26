// The definitions of the two halves of the request/response step; only the
// files that instantiate them include this. Internal to http/.
#pragma once

#include "roundtrip.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "common/wiping.hpp"

namespace vesk_http::detail {

// The read buffer of a response: at least this much, so a short answer
// arrives with its header in one read rather than 512 bytes at a time; at
// most kResponseBufferLimit, also the most one read asks for.
inline constexpr std::size_t kResponseReadFloor = 16 * 1024;

// The peer closed or reset the connection (as a server does with one it
// has kept idle long enough).
bool closed_early(const boost::system::error_code& ec);

// The bytes of a chunked body the parser left unread, waiting for the rest
// of their line: past their limit, the refusal that says which limit.
std::optional<HttpError> chunk_framing_overrun(std::string_view pending);
HttpError chunk_line_refusal();
HttpError trailer_refusal();

// Reads the response header into `parser` as Beast's async_read_header
// does, with the same errors: end_of_stream when the peer closed before any
// byte, partial_message when it closed inside the header, header_limit past
// the parser's limit, buffer_overflow when the buffer is full. Here, though,
// the parser runs in this coroutine: whatever it throws (a field it has no
// memory to store) ends the call like any other failure inside it, where
// inside Beast's operation it would be thrown by a completion handler, leave
// the event loop and drop the call with no result.
template <class Stream, class Buffer, class Parser>
boost::asio::awaitable<boost::system::error_code> read_header(Stream& stream, Buffer& buf, Parser& parser) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  while (!ec && !parser.is_header_done()) {
    // One read_some of Beast's: what is buffered is parsed first; a read
    // follows only while the parser needs more.
    bool parse = buf.size() != 0;
    for (;;) {
      if (parse) {
        buf.consume(parser.put(buf.data(), ec));
        if (ec != bhttp::error::need_more) break;
      }
      parse = true;
      // Beast's figure for one read, within the buffer's limit, so prepare
      // never exceeds it.
      const std::size_t room = boost::beast::read_size(buf, 65536);
      if (room == 0) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      auto [rec, rn] = co_await stream.async_read_some(buf.prepare(room), tuple_awaitable);
      buf.commit(rn);
      if (rec == boost::asio::error::eof) {
        if (!parser.got_some()) {
          ec = bhttp::error::end_of_stream;
          break;
        }
        // Beast leaves the close for the next read and reports what the
        // parser makes of it: a header cut short.
        ec = {};
        parser.put_eof(ec);
        break;
      }
      ec = rec;
      if (ec) break;
    }
  }
  co_return ec;
}

template <class Stream>
boost::asio::awaitable<std::expected<void, HttpError>> write_request(Stream& stream, const Request& req, const Target& t,
                                                                     StepInfo* info) {
  // The bytes Beast's serializer makes, written as one buffer: the
  // serializer is compiled once (request_bytes) instead of once per stream.
  // They carry the request's credentials, and the wait for the write may end
  // in an exception rather than an error (a call its caller has cancelled
  // throws at the wait): the guard wipes them however the step ends.
  std::string bytes = request_bytes(req, t);
  const brelk::WipeStringOnExit wipe_bytes(bytes);
  if (info != nullptr) info->phase = "writing the request";
  auto [wec, wn] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), tuple_awaitable);
  if (wec) {
    if (info != nullptr && wn == 0) info->nothing_sent = true;
    co_return std::unexpected(io_error(wec, "write request"));
  }
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
boost::asio::awaitable<std::expected<Response, HttpError>> read_response(Stream& stream, const ClientOptions& o,
                                                                         std::string_view method, StepInfo* info,
                                                                         const BodyWatcher* watch) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  // The bytes read past the header land here first: wiped like the body.
  // Its limit keeps what a peer can make the client hold flat, whatever it
  // sends; the parser's limits below end the exchange before it is reached.
  beast::basic_flat_buffer<brelk::WipingAllocator<char>> buf(kResponseBufferLimit);
  buf.reserve(kResponseReadFloor);
  // The body is taken in chunks and the cap checked here, not by the parser:
  // a parser with a body limit refuses a long Content-Length before reading
  // anything (no prefix to keep), and a string body would reserve whatever
  // length the peer announces.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parsing;
  if (info != nullptr) info->phase = "reading the response header";
  // Interim answers (100 Continue, 103 Early Hints) come before the real
  // one: each is read and passed over, a few at most. 101 ends HTTP on the
  // connection, so it is the answer.
  bool answered = false;
  for (unsigned interim = 0;; ++interim) {
    if (interim > kInterimLimit)
      co_return std::unexpected(err(HttpErrorKind::Protocol,
                                    fmt::format("read response: more than {} interim (1xx) responses before the answer",
                                                kInterimLimit)));
    parsing.emplace();
    parsing->body_limit(boost::none);
    parsing->header_limit(kHeaderLimit);
    if (method == "HEAD") parsing->skip(true);
    const auto hec = co_await read_header(stream, buf, *parsing);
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
  const std::size_t header_fields = resp.headers.size();
  if (info != nullptr) {
    info->phase = kReadingBody;
    info->status = resp.status;
  }
  // The body and the read buffer grow with the bytes that arrive, never
  // with the length a peer announces: an answer that announces much and
  // sends little costs what it sent (the wiping allocator wipes a block's
  // whole capacity when it goes, so room reserved up front is paid for in
  // full twice).
  brelk::WipedBuffer body;
  // A chunk-size line that arrives whole within one read is measured here;
  // one still arriving, by what waits unparsed (chunk_framing_overrun).
  bool line_too_long = false;
  auto on_chunk_header = [&line_too_long](std::uint64_t, beast::string_view extensions, boost::system::error_code& ec) {
    if (extensions.size() <= kChunkLineLimit) return;
    line_too_long = true;
    ec = bhttp::error::bad_chunk_extension;
  };
  parser.on_chunk_header(on_chunk_header);
  std::array<char, 8192> chunk;
  brelk::WipeGuard wipe_chunk(chunk.data(), chunk.size());
  // The parser is fed here, a read at a time, rather than by Beast's read
  // operation, which would read on until a line ends however long it grows.
  // The bytes the header's read brought past the header (for a short answer
  // usually the whole body) are parsed first.
  bool starved = buf.size() == 0;
  // The watcher had enough before the body's end. It sees the head first,
  // before any byte of the body is waited for (or taken from what came
  // with the head): a caller that decides on the status alone ends the
  // exchange here, whatever the peer does with the body.
  bool stopped = watch != nullptr && !parser.is_done() && (*watch)(resp, std::string_view()) == BodyRead::Enough;
  parser.eager(true);
  while (!stopped && !parser.is_done()) {
    if (starved) {
      const std::size_t room = beast::read_size(buf, kResponseBufferLimit);
      if (room == 0)  // the limits above end the exchange first
        co_return std::unexpected(err(HttpErrorKind::Protocol, "read response: the read buffer is full"));
      auto [rec, rn] = co_await stream.async_read_some(buf.prepare(room), tuple_awaitable);
      buf.commit(rn);
      // A read that filled its room says more is coming fast: the next one
      // may take twice as much, up to the buffer's limit.
      if (rn == room && buf.capacity() < kResponseBufferLimit)
        buf.reserve(std::min(2 * buf.capacity(), kResponseBufferLimit));
      if (rec == boost::asio::error::eof && rn == 0) {
        // Up to the close: the end of a body without a length, or a body
        // cut short (partial_message).
        boost::system::error_code eof;
        parser.put_eof(eof);
        if (eof) co_return std::unexpected(io_error(eof, "read response"));
        break;
      }
      if (rec) co_return std::unexpected(io_error(rec, "read response"));
      if (rn == 0) continue;
      starved = false;
    }
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    boost::system::error_code pec;
    const std::size_t used = parser.put(buf.data(), pec);
    buf.consume(used);
    if (line_too_long) co_return std::unexpected(chunk_line_refusal());
    if (pec == bhttp::error::need_more || (!pec && used == 0)) {
      pec = {};
      starved = true;  // the rest is still on its way
      if (parser.chunked()) {
        const auto pending = buf.data();
        if (auto over = chunk_framing_overrun({static_cast<const char*>(pending.data()), pending.size()}))
          co_return std::unexpected(std::move(*over));
      }
    } else if (pec == bhttp::error::need_buffer) {
      pec = {};
    }
    if (pec) co_return std::unexpected(io_error(pec, "read response"));
    if (buf.size() == 0) starved = true;
    const std::size_t got = chunk.size() - parser.get().body().size;
    const std::size_t room = o.body_cap - body.size();
    if (got > room) {
      auto over = io_error(bhttp::error::body_limit, "read response");
      over.body_length = body.size() + got;
      if (!o.truncate_at_cap) co_return std::unexpected(std::move(over));
      body.insert(body.end(), chunk.data(), chunk.data() + room);
      resp.truncated = std::move(over);
      if (watch != nullptr && room > 0) (void)(*watch)(resp, std::string_view(chunk.data(), room));
      break;
    }
    body.insert(body.end(), chunk.data(), chunk.data() + got);
    // The caller has what it came for: the rest of the body (a stream its
    // peer keeps open) is not waited for.
    if (watch != nullptr && got > 0 && (*watch)(resp, std::string_view(chunk.data(), got)) == BodyRead::Enough) {
      stopped = true;
      break;
    }
  }
  // Trailer fields that arrived whole within one read join the header's
  // fields in the parser (never the response's): measured there.
  if (!stopped && parser.is_done() && parser.chunked()) {
    std::size_t trailer = 0;
    std::size_t i = 0;
    for (const auto& f : parser.get())
      if (i++ >= header_fields) trailer += f.name_string().size() + f.value().size() + 4;
    if (trailer > kTrailerLimit) co_return std::unexpected(trailer_refusal());
  }
  if (info != nullptr)
    info->reusable = !resp.truncated && !stopped && parser.is_done() && parser.keep_alive() && buf.size() == 0 &&
                     resp.status != 101;
  // Copied straight from the bytes: the string's assign from the vector's
  // iterators goes through a temporary string of its own, freed unwiped.
  if (o.secret_body) resp.secret_body = std::move(body);
  else resp.body.assign(reinterpret_cast<const char*>(body.data()), body.size());
  co_return resp;
}

}  // namespace vesk_http::detail
