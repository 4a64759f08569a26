// The CONNECT tunnel through an HTTP proxy.
#include "tunnel.hpp"

#include "roundtrip.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/quote.hpp"
#include "common/os_error.hpp"
#include "common/wiping.hpp"

namespace vesk_http::detail {

namespace {

// The origin as the request names it: host and port, IPv6 in brackets.
std::string authority(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", t.host, v6 ? "]" : "", t.port);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A line of the answer may hold no byte that would end a line elsewhere or
// that no proxy sends (a control character other than a tab).
bool clean(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

ConnectAnswer bad(std::string fault) {
  ConnectAnswer a;
  a.state = ConnectAnswer::State::Bad;
  a.fault = std::move(fault);
  return a;
}

HttpError tunnel_error(HttpErrorKind kind, const ProxyServer& proxy, const Target& origin, std::string_view what) {
  return err(kind, fmt::format("proxy {} for {}: {}", proxy.shown(), brelk::quoted("https://" + authority(origin)), what));
}

}  // namespace

std::string connect_request(const ProxyServer& proxy, const Target& origin) {
  // One buffer of the exact size: the credentials are never left behind in
  // a grown-out allocation.
  const std::string target = authority(origin);
  const auto credentials = proxy.authorization.view();
  std::size_t n = 8 + target.size() + 11 + 6 + target.size() + 2 + 2;
  if (!credentials.empty()) n += 21 + credentials.size() + 2;
  std::string out;
  out.reserve(n);
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(target).append("\r\n");
  if (!credentials.empty()) out.append("Proxy-Authorization: ").append(credentials).append("\r\n");
  out.append("\r\n");
  return out;
}

ConnectAnswer read_connect_answer(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kConnectAnswerLimit) {
    if (bytes.size() >= kConnectAnswerLimit || end != std::string_view::npos)
      return bad(fmt::format("the answer to CONNECT passed its {}-byte limit", kConnectAnswerLimit));
    return {};
  }
  const std::string_view head = bytes.substr(0, end + 2);  // every line with its CRLF
  std::size_t at = head.find("\r\n");
  const std::string_view status_line = head.substr(0, at);
  // HTTP/1.x, a space, three digits, then a space and the reason or nothing.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || (status_line[7] != '0' && status_line[7] != '1') ||
      status_line[8] != ' ' || !digit(status_line[9]) || !digit(status_line[10]) || !digit(status_line[11]) ||
      (status_line.size() > 12 && status_line[12] != ' ') || !clean(status_line))
    return bad("the answer to CONNECT does not begin with an HTTP/1.x status line");
  for (at += 2; at < head.size();) {
    const auto next = head.find("\r\n", at);
    const std::string_view field = head.substr(at, next - at);
    const auto colon = field.find(':');
    if (!clean(field) || colon == std::string_view::npos || colon == 0 ||
        field.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return bad("the answer to CONNECT holds a malformed header field");
    at = next + 2;
  }
  ConnectAnswer a;
  a.state = ConnectAnswer::State::Done;
  a.status = static_cast<unsigned>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0'));
  a.length = end + 4;
  return a;
}

boost::asio::awaitable<std::expected<void, HttpError>> open_tunnel(boost::beast::tcp_stream& stream,
                                                                   const ProxyServer& proxy, const Target& origin) {
  namespace asio = boost::asio;
  std::string request = connect_request(proxy, origin);
  const brelk::WipeStringOnExit wipe_request(request);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), tuple_awaitable);
  (void)wn;
  if (wec) co_return std::unexpected(tunnel_error(HttpErrorKind::Connect, proxy, origin, "sending CONNECT: " + brelk::os_error_text(wec)));
  // The answer is read whole before anything of the origin's: a byte past
  // it can only be the proxy's, since the origin says nothing before the
  // client's TLS hello.
  std::string answer;
  std::array<char, 2048> chunk;
  for (;;) {
    const std::size_t room = std::min(chunk.size(), kConnectAnswerLimit + 1 - answer.size());
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(chunk.data(), room), tuple_awaitable);
    answer.append(chunk.data(), rn);
    const auto a = read_connect_answer(answer);
    if (a.state == ConnectAnswer::State::Bad)
      co_return std::unexpected(tunnel_error(HttpErrorKind::Protocol, proxy, origin, a.fault));
    if (a.state == ConnectAnswer::State::Done) {
      if (a.status < 200 || a.status > 299) {
        std::string what = fmt::format("the proxy refused the tunnel with status {}", a.status);
        if (a.status == 407)
          what += proxy.authorization.empty()
                      ? " (it asks for credentials: give them in the proxy URL, http://user:password@host:port)"
                      : " (it did not accept the credentials of the proxy URL)";
        co_return std::unexpected(tunnel_error(HttpErrorKind::Connect, proxy, origin, what));
      }
      if (answer.size() > a.length)
        co_return std::unexpected(
            tunnel_error(HttpErrorKind::Protocol, proxy, origin, "the proxy sent bytes past its answer to CONNECT"));
      co_return std::expected<void, HttpError>{};
    }
    if (rec == asio::error::eof)
      co_return std::unexpected(
          tunnel_error(HttpErrorKind::Protocol, proxy, origin, "the proxy closed the connection before answering CONNECT"));
    if (rec) co_return std::unexpected(tunnel_error(HttpErrorKind::Io, proxy, origin, "reading the answer to CONNECT: " + brelk::os_error_text(rec)));
  }
}

}  // namespace vesk_http::detail
