// The TLS exchange: handshake with chain and host-name verification on a new
// connection, then the request/response step over the TLS stream.
#include "roundtrip.hpp"
#include "streams.hpp"
#include "tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace vesk_http::detail {

// The handshake runs once per connection: c.connected is set only after it succeeds, so a reused
// connection goes straight to roundtrip. The name or address to verify must be set beforehand,
// since the handshake checks the certificate against it.
boost::asio::awaitable<std::expected<Response, HttpError>> exchange_tls(Connection& c, const Request& req, const Target& t,
                                                                        const ClientOptions& o, StepInfo& info) {
  namespace asio = boost::asio;
  auto& tls = c.tls->stream;
  SSL* ssl = tls.native_handle();
  if (!c.connected) {
    // An IP literal is matched against the certificate's address entries and sends no SNI, which
    // carries DNS names only.
    if (t.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    }
    resume_and_remember(ssl, &c.tls->home);
    info.phase = "performing the TLS handshake";
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) {
      co_return std::unexpected(err(HttpErrorKind::Tls, fmt::format("TLS handshake with {}: {}", t.host, ssl_error_text(hec, ssl))));
    }
    c.connected = true;
  }
  auto r = co_await roundtrip(tls, req, t, o, info);
  // Bytes beyond the response, decrypted or still in the read BIO, would be taken for the next
  // response's start.
  if (info.reusable && (SSL_has_pending(ssl) != 0 || BIO_pending(SSL_get_rbio(ssl)) > 0)) info.reusable = false;
  co_return r;
}

}  // namespace vesk_http::detail
