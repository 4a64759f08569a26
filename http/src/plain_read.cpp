// The response read over a plain stream, and the reading of stream errors
// both exchanges share.
#include "roundtrip_impl.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <cctype>

#include "common/os_error.hpp"

namespace vesk_http::detail {

// Sorts stream failures into HttpError kinds and bounds chunked framing that has not yet parsed.
// io_error words a failure for the caller, closed_early tells whether the peer ended the
// connection, and chunk_framing_overrun picks between the two refusals by looking at the bytes
// still waiting.
HttpError io_error(const boost::system::error_code& ec, std::string_view step) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  // A cancelled operation counts as a passed deadline too.
  if (ec == boost::beast::error::timeout || ec == asio::error::timed_out || ec == asio::error::operation_aborted)
    return err(HttpErrorKind::Timeout, fmt::format("{}: deadline passed", step));
  if (ec == bhttp::error::body_limit) return err(HttpErrorKind::BodyTooLarge, fmt::format("{}: response body exceeds the cap", step));
  // Comparing categories catches every Beast HTTP parse error, not just end_of_stream. body_limit
  // shares that category, so it has to be tested first.
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() || ec == asio::error::eof)
    return err(HttpErrorKind::Protocol, fmt::format("{}: {}", step, ec.message()));
  return err(HttpErrorKind::Io, fmt::format("{}: {}", step, brelk::os_error_text(ec)));
}

bool closed_early(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  // stream_truncated is a TLS peer closing without close_notify; the plain stream reports eof or
  // end_of_stream instead.
  return ec == boost::beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

HttpError chunk_line_refusal() {
  return err(HttpErrorKind::Protocol,
             fmt::format("read response: a chunk-size line passed the {}-byte limit of its extensions", kChunkLineLimit));
}

HttpError trailer_refusal() {
  return err(HttpErrorKind::Protocol,
             fmt::format("read response: the last chunk and trailer fields passed their {}-byte limit", kTrailerLimit));
}

std::optional<HttpError> chunk_framing_overrun(std::string_view pending) {
  // What waits is the line after a chunk's data (with that data's CRLF
  // before it): the last chunk, "0" and its extensions, begins the trailer.
  std::string_view line = pending.starts_with("\r\n") ? pending.substr(2) : pending;
  std::size_t zeros = 0;
  while (zeros < line.size() && line[zeros] == '0') ++zeros;
  // The character after the zeros decides: "0;x" or "0\r" is the last chunk, "0A" is a chunk of
  // ten bytes. A lone "0" is still undecided and falls under the chunk-line limit.
  const bool last = zeros > 0 && zeros < line.size() && std::isxdigit(static_cast<unsigned char>(line[zeros])) == 0;
  if (last) {
    // The size counts everything waiting, including a leading CRLF; exactly the limit still
    // passes.
    if (pending.size() > kTrailerLimit) return trailer_refusal();
  } else if (pending.size() > kChunkLineLimit) {
    return chunk_line_refusal();
  }
  return std::nullopt;
}

template boost::asio::awaitable<std::expected<Response, HttpError>> read_response<boost::beast::tcp_stream>(
    boost::beast::tcp_stream&, const ClientOptions&, std::string_view, StepInfo*, const BodyWatcher*);

}  // namespace vesk_http::detail
