// The steps of one exchange on its connection: the plain and TLS halves live
// in translation units of their own, so the resolve/connect step does not
// compile Beast's TLS stream. Internal to http/.
#pragma once

#include "connection.hpp"
#include "roundtrip.hpp"

namespace vesk_http::detail {

// On a connection not yet used: the TLS handshake (chain and host-name
// verification on, a kept session offered); then the request and response
// over the TLS stream. `info.reusable` also asks that the TLS layer holds
// nothing unread.
boost::asio::awaitable<std::expected<Response, HttpError>> exchange_tls(Connection& c, const Request& req, const Target& t,
                                                                        const ClientOptions& o, StepInfo& info);

}  // namespace vesk_http::detail
