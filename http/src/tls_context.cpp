#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace vesk_http::detail {

std::expected<std::shared_ptr<boost::asio::ssl::context>, HttpError> make_tls_context(const ClientOptions& o) {
  namespace asio = boost::asio;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (!o.replace_default_roots) SSL_CTX_set_default_verify_paths(native);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& pem : o.extra_root_pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::unexpected(err(HttpErrorKind::Tls, "could not read the extra root certificates"));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is harmless
      X509_free(cert);
    }
    ERR_clear_error();  // the loop ends on "no start line"
  }
  return ctx;
}

std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(v));
  }
  return text;
}

}  // namespace vesk_http::detail
