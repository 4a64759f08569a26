// The TLS exchange: handshake with chain and host-name verification, then
// the request/response step over the TLS stream.
#include "roundtrip.hpp"
#include "streams.hpp"
#include "tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

namespace vesk_http::detail {

boost::asio::awaitable<std::expected<Response, HttpError>> exchange_tls(boost::beast::tcp_stream stream, const Request& req,
                                                                        const Target& t, const ClientOptions& o,
                                                                        Clock::time_point deadline) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  auto ctx = make_tls_context(o);
  if (!ctx) co_return std::unexpected(ctx.error());
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), **ctx);
  SSL* ssl = tls.native_handle();
  if (t.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    SSL_set1_host(ssl, t.host.c_str());
  }
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    if (hec == beast::error::timeout)
      co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("TLS handshake with {}: deadline passed", t.host)));
    co_return std::unexpected(err(HttpErrorKind::Tls, fmt::format("TLS handshake with {}: {}", t.host, ssl_error_text(hec, ssl))));
  }
  co_return co_await roundtrip(tls, req, t, o, deadline);
}

}  // namespace vesk_http::detail
