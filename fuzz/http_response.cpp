// An HTTP response as the client reads it from a server: the input is what
// the server sends before closing. The client's own reading step runs over
// a Beast stream on a Unix socket pair instead of TCP (the same parser, caps
// and conversion; only the lowest layer differs), with a small body cap so
// the cap is reached. What reads must fit the cap and carry no line break
// in a header, since callers log and forward them. Read again by a caller
// that has enough after the first piece of the body, the answer comes back
// with that piece as its body: the start of the body read whole.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "roundtrip_impl.hpp"

namespace http_response_fuzz {

namespace asio = boost::asio;
using Stream = boost::beast::basic_stream<asio::local::stream_protocol>;
constexpr std::size_t kBodyCap = 512;

asio::awaitable<void> serve(asio::local::stream_protocol::socket& s, brelk_fuzz::Input bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  s.shutdown(asio::socket_base::shutdown_send, ec);
}

using Read = std::optional<std::expected<vesk_http::Response, vesk_http::HttpError>>;

// `seen`: when given, a watcher that stops at the first piece, and the
// pieces it saw.
asio::awaitable<void> read(Stream& s, Read& out, std::optional<std::string>* seen) {
  vesk_http::ClientOptions o;
  o.body_cap = kBodyCap;
  const vesk_http::BodyWatcher watch = [seen](const vesk_http::Response& answer, std::string_view piece) {
    BRELK_FUZZ_CHECK(answer.body.empty());
    // The head comes first, as an empty piece: read on to the first one.
    if (piece.empty()) return vesk_http::BodyRead::More;
    *seen = seen->value_or("") + std::string(piece);
    return vesk_http::BodyRead::Enough;
  };
  out = co_await vesk_http::detail::read_response(s, o, {}, nullptr, seen != nullptr ? &watch : nullptr);
  boost::system::error_code ec;
  s.socket().close(ec);
}

Read read_all(brelk_fuzz::Input input, std::optional<std::string>* seen) {
  asio::io_context io;
  asio::local::stream_protocol::socket server(io);
  Stream client(io);
  asio::local::connect_pair(server, client.socket());
  Read got;
  asio::co_spawn(io, serve(server, input), asio::detached);
  asio::co_spawn(io, read(client, got, seen), asio::detached);
  io.run();
  BRELK_FUZZ_CHECK(got.has_value());
  return got;
}

bool one_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace http_response_fuzz

BRELK_FUZZ_ENTRY(http_response)(const std::uint8_t* data, std::size_t size) {
  const http_response_fuzz::Read got = http_response_fuzz::read_all({data, size}, nullptr);
  std::optional<std::string> seen;
  const http_response_fuzz::Read first = http_response_fuzz::read_all({data, size}, &seen);
  if (seen) {
    // Stopped at the first piece: that piece is the body, and it is where
    // the body read whole begins.
    BRELK_FUZZ_CHECK(first->has_value() && (*first)->body == *seen);
    if (got->has_value()) BRELK_FUZZ_CHECK((**got).body.starts_with(*seen) && (*first)->status == (**got).status);
  }
  if (!got->has_value()) {
    BRELK_FUZZ_CHECK(!got->error().message.empty());
    return 0;
  }
  const auto& r = **got;
  BRELK_FUZZ_CHECK(r.body.size() <= kBodyCap && r.body.size() <= size);
  BRELK_FUZZ_CHECK(r.status <= 999 && one_line(r.reason));
  for (const auto& [name, value] : r.headers) BRELK_FUZZ_CHECK(!name.empty() && one_line(name) && one_line(value));
  return 0;
}
