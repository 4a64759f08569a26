// The TLS exchange over a connected stream, in a translation unit of its own
// so the resolve/connect step does not compile Beast's TLS stream. Internal
// to http/.
#pragma once

#include "target.hpp"

#include <boost/beast/core/tcp_stream.hpp>

namespace vesk_http::detail {

// Runs the TLS handshake (chain and host-name verification on) over a
// connected stream, then sends the request and reads the response.
boost::asio::awaitable<std::expected<Response, HttpError>> exchange_tls(boost::beast::tcp_stream stream, const Request& req,
                                                                        const Target& t, const ClientOptions& o,
                                                                        Clock::time_point deadline);

}  // namespace vesk_http::detail
