// The client's TLS context and the text of a failed handshake. Internal to
// http/.
#pragma once

#include "target.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

typedef struct ssl_st SSL;

namespace vesk_http::detail {

// Verification always on, platform roots unless replaced, plus the caller's
// PEM roots.
std::expected<std::shared_ptr<boost::asio::ssl::context>, HttpError> make_tls_context(const ClientOptions& o);

// The error's text, with the certificate verification result when there is one.
std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace vesk_http::detail
