// Host names to TCP addresses through the system's resolver. getaddrinfo has
// no asynchronous form and no way to stop a lookup, so each runs on the
// process's blocking pool: the event loop never waits on a lookup, one
// stalled name holds only its own pool thread, and a caller that stops
// waiting (its deadline passed) leaves the late answer to be dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace brelk::async {

using TcpAddresses = std::vector<boost::asio::ip::tcp::endpoint>;

// The addresses of `host` (a name or an address literal) for `port`, in the
// resolver's order; the resolver's own text (gai_strerror) on failure.
boost::asio::awaitable<std::expected<TcpAddresses, Error>> resolve_tcp(std::string host, std::uint16_t port);

}  // namespace brelk::async
