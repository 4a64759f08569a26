#include "tls_context.hpp"

#include "platform_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/os_error.hpp"

#include <array>
#include <limits>
#include <list>
#include <optional>
#include <utility>
#include <vector>

namespace vesk_http::detail {

namespace {

// A process keeps a handful of trust settings at most (the platform roots,
// a deployment's private CA); the bound only stops a caller that varies its
// roots per request from growing the cache without end.
constexpr std::size_t kTrustSettings = 8;
// Hosts whose sessions each setting keeps for resumption.
constexpr std::size_t kSessionsPerTrust = 64;

struct TrustKey {
  bool replace_default_roots;
  std::vector<std::string> extra_root_pems;
  // Where OpenSSL finds the platform roots (its SSL_CERT_FILE and
  // SSL_CERT_DIR variables, read when a context loads them): a context built
  // under other values trusts other roots.
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  bool operator==(const TrustKey&) const = default;
};

TrustKey trust_key(const ClientOptions& o) {
  TrustKey k{o.replace_default_roots, o.extra_root_pems, std::nullopt, std::nullopt};
  if (!o.replace_default_roots) {
    k.cert_file = brelk::env::read_raw(X509_get_default_cert_file_env());
    k.cert_dir = brelk::env::read_raw(X509_get_default_cert_dir_env());
  }
  return k;
}

// The SSL object's slot for its SessionHome.
int home_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* home = static_cast<SessionHome*>(SSL_get_ex_data(ssl, home_slot()));
  if (home == nullptr || home->trust == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  // A copy: OpenSSL marks the connection's own session as not resumable
  // when the connection is freed without a close_notify, which is how a
  // pooled connection ends.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  // OpenSSL calls this from inside a read or a handshake: nothing may be
  // thrown through it. A session there is no memory to keep is not kept;
  // the next connection shakes hands in full.
  try {
    home->trust->keep_session(home->origin, copy);
  } catch (...) {
    SSL_SESSION_free(copy);
  }
  return 0;
}

// Hands every certificate of PEM text to `add`, in order; the count, or a
// Tls error for text that cannot be read. Text around the blocks and blocks
// of other kinds are passed over; a certificate block that does not read
// (bad base64, no end line, not a certificate) is an error, never a silent
// end that drops the roots after it.
template <class Add>
std::expected<std::size_t, HttpError> read_root_pems(std::string_view pem, Add add) {
  const auto failed = [](std::string detail) {
    return std::unexpected(err(HttpErrorKind::Tls, "could not read the extra root certificates: " + detail));
  };
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return failed("too large");
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return failed("out of memory");
  std::size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    add(cert);
    X509_free(cert);
    ++n;
  }
  // A clean end is "no start line": nothing but text after the last block.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return failed(text.data());
  }
  return n;
}

std::expected<boost::asio::ssl::context, HttpError> build_context(const ClientOptions& o, const TrustKey& key) {
  namespace asio = boost::asio;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // OpenSSL decrypts a record in place, in a buffer that Asio's
  // SSL_MODE_RELEASE_BUFFERS frees as soon as it is read empty: without
  // this, an answer carrying a key (the identity provider's master key, an
  // OAuth token) would stay whole in freed memory. With it the plaintext is
  // cleansed as it is handed over, and when the connection is freed. What is
  // sent is encrypted in place and never stays as plaintext in OpenSSL; the
  // client's own buffers are wiped by the client (roundtrip_impl.hpp).
  SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (!o.replace_default_roots) add_platform_roots(store, key.cert_file.value_or(X509_get_default_cert_file()));
  for (const auto& pem : o.extra_root_pems) {
    auto read = read_root_pems(pem, [store](X509* cert) {
      X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // The client keeps its sessions itself (TlsTrust), by the name they were
  // verified for; OpenSSL's own client cache has no such key.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, on_new_session);
  return ctx;
}

}  // namespace

TlsTrust::~TlsTrust() {
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
}

SSL_SESSION* TlsTrust::session_for(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(origin);
  if (it == sessions_.end()) return nullptr;
  SSL_SESSION* s = it->second;
  if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
    sessions_.erase(it);
    return s;
  }
  SSL_SESSION_up_ref(s);
  return s;
}

void TlsTrust::keep_session(const std::string& origin, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(origin);
  if (it != sessions_.end()) {
    SSL_SESSION_free(it->second);
    it->second = session;
    return;
  }
  if (sessions_.size() >= kSessionsPerTrust) {
    SSL_SESSION_free(sessions_.begin()->second);
    sessions_.erase(sessions_.begin());
  }
  sessions_.emplace(origin, session);
}

std::expected<std::shared_ptr<TlsTrust>, HttpError> tls_trust(const ClientOptions& o) {
  static std::mutex mu;
  static std::list<std::pair<TrustKey, std::shared_ptr<TlsTrust>>> cache;  // most recently used first
  auto key = trust_key(o);
  {
    std::lock_guard lock(mu);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (!(it->first == key)) continue;
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  auto ctx = build_context(o, key);
  if (!ctx) return std::unexpected(ctx.error());
  auto trust = std::make_shared<TlsTrust>(std::move(*ctx));
  std::lock_guard lock(mu);
  for (auto& [k, existing] : cache)
    if (k == key) return existing;
  cache.emplace_front(std::move(key), trust);
  if (cache.size() > kTrustSettings) cache.pop_back();
  return trust;
}

void resume_and_remember(SSL* ssl, SessionHome* home) {
  if (SSL_SESSION* kept = home->trust->session_for(home->origin)) {
    SSL_set_session(ssl, kept);  // takes its own reference
    SSL_SESSION_free(kept);
  }
  SSL_set_ex_data(ssl, home_slot(), home);
}

std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = brelk::os_error_text(ec);
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(v));
  }
  return text;
}

}  // namespace vesk_http::detail

namespace vesk_http {

std::expected<std::size_t, HttpError> read_root_pems(std::string_view pem) {
  return detail::read_root_pems(pem, [](X509*) {});
}

}  // namespace vesk_http
