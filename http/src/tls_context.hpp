// The client's TLS contexts, built once per trust setting, with the sessions
// they may resume, and the text of a failed handshake. Internal to http/.
#pragma once

#include "target.hpp"

#include <boost/asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace vesk_http::detail {

// One trust setting (platform roots or not, the caller's PEM roots) and the
// context built from it, shared by every exchange with the same setting
// (the platform roots it has parsed stay in its store).
struct TlsTrust {
  explicit TlsTrust(boost::asio::ssl::context c) : ctx(std::move(c)) {}
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  boost::asio::ssl::context ctx;

  // Sessions to resume, by the host and port they were verified for: a
  // resumed session skips certificate checks, so it is only offered to the
  // name it was first verified against, under the same roots. A TLS 1.3
  // ticket is handed out once (RFC 8446 advises against reuse); a TLS 1.2
  // session stays for the next connection.
  SSL_SESSION* session_for(const std::string& origin);
  void keep_session(const std::string& origin, SSL_SESSION* session);

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// The shared context of the options' trust setting, built on first use.
// Verification always on, platform roots unless replaced, plus the caller's
// PEM roots.
std::expected<std::shared_ptr<TlsTrust>, HttpError> tls_trust(const ClientOptions& o);

// Where the sessions a server issues on one connection are kept.
struct SessionHome {
  TlsTrust* trust = nullptr;
  std::string origin;  // host and port, as verified
};

// Offers `home`'s kept session, if any, on `ssl` and makes `ssl` hand the
// sessions its server issues to `home`, which must outlive the SSL object.
void resume_and_remember(SSL* ssl, SessionHome* home);

// The error's text, with the certificate verification result when there is one.
std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace vesk_http::detail
