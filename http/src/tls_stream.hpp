// The TLS stream of a connection. Internal to http/; included only where
// Asio's TLS layer is compiled anyway.
#pragma once

#include "connection.hpp"
#include "tls_context.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vesk_http::detail {

struct TlsStream {
  TlsStream(const boost::asio::any_io_executor& ex, TlsTrust& trust) : stream(ex, trust.ctx) {}
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
  SessionHome home;  // where the server's session tickets go
};

}  // namespace vesk_http::detail
