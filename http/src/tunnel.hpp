// The CONNECT tunnel through an HTTP proxy: the request, the reading of the
// proxy's answer, and the step that asks for the tunnel on a connected
// stream. Internal to http/.
#pragma once

#include "http/proxy.hpp"
#include "target.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vesk_http::detail {

// The proxy's answer to CONNECT, status line and header fields through the
// empty line: a proxy says little here, and what it sends past this is not
// read.
inline constexpr std::size_t kConnectAnswerLimit = 16 * 1024;

// The CONNECT request for `origin`'s host and port, with the proxy's
// credentials when it has some. The caller wipes it.
std::string connect_request(const ProxyServer& proxy, const Target& origin);

// What the bytes read so far of the answer to CONNECT make: more needed, a
// complete answer (its status and its length through the empty line), or a
// refusal saying what is wrong without repeating the proxy's bytes.
struct ConnectAnswer {
  enum class State { NeedMore, Done, Bad };
  State state = State::NeedMore;
  unsigned status = 0;
  std::size_t length = 0;
  std::string fault;
};
ConnectAnswer read_connect_answer(std::string_view bytes);

// Over `stream`, connected to the proxy: asks for a tunnel to `origin` and
// reads the answer within kConnectAnswerLimit. Success is a 2xx answer with
// nothing after it; the stream then carries the origin's bytes. The
// caller's deadline closes the stream under it.
boost::asio::awaitable<std::expected<void, HttpError>> open_tunnel(boost::beast::tcp_stream& stream,
                                                                   const ProxyServer& proxy, const Target& origin);

}  // namespace vesk_http::detail
