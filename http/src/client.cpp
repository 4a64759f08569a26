#include "http/client.hpp"
#include "http/url.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/cloexec.hpp"

namespace vesk_http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_header;
  std::string path;  // origin-form request target
};

HttpError err(HttpErrorKind k, std::string m) { return HttpError{k, std::move(m)}; }

// What an error text may say about a URL: its scheme, host and port. The
// user information, path, query and fragment stay out, since they can hold a
// password or a token that would otherwise reach the logs through the
// callers that pass these texts on. A text that does not parse is named by
// its scheme only, and only when that reads as one.
std::string shown_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (parsed && parsed->has_authority())
    return fmt::format("{:?}", lower(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()));
  // Only a scheme followed by "://": in "user:password@host" the user name
  // would read as one.
  const auto colon = url.find("://");
  const auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  const bool readable = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                        std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  return readable ? fmt::format("with scheme {:?} (the rest not shown)", lower(scheme)) : "(not shown)";
}

std::expected<Target, HttpError> parse_target(std::string_view url, bool allow_plain_loopback) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("invalid URL {}: expected https://host[:port]/path", shown_url(url))));
  Target t;
  std::string scheme = lower(parsed->scheme());
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = parsed->host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = parsed->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = lower(parsed->host_name());
      break;
    default:
      return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} has no usable host", shown_url(url))));
  }
  if (t.host.empty()) return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} has no host", shown_url(url))));
  if (parsed->has_userinfo())
    return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} carries credentials before its host; pass them in a header instead", shown_url(url))));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme == "http") {
    if (!allow_plain_loopback)
      return std::unexpected(err(HttpErrorKind::SchemeRefused, fmt::format("refusing plain http:// URL {}: use https", shown_url(url))));
    if (!is_loopback_host(url))
      return std::unexpected(err(HttpErrorKind::SchemeRefused,
                                 fmt::format("refusing plain http:// to non-loopback host {:?}: use https (plain http is allowed only to localhost, 127.0.0.0/8 or ::1)", t.host)));
  } else {
    return std::unexpected(err(HttpErrorKind::SchemeRefused, fmt::format("refusing URL scheme {:?}: use https", scheme)));
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  std::string hh = parsed->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = parsed->has_port() ? hh + ":" + t.port : hh;
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

std::string ssl_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format(" (certificate verification: {})", X509_verify_cert_error_string(v));
  }
  return text;
}

HttpError io_error(const boost::system::error_code& ec, std::string_view step) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out || ec == asio::error::operation_aborted)
    return err(HttpErrorKind::Timeout, fmt::format("{}: deadline passed", step));
  if (ec == bhttp::error::body_limit) return err(HttpErrorKind::BodyTooLarge, fmt::format("{}: response body exceeds the cap", step));
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() || ec == asio::error::eof)
    return err(HttpErrorKind::Protocol, fmt::format("{}: {}", step, ec.message()));
  return err(HttpErrorKind::Io, fmt::format("{}: {}", step, ec.message()));
}

template <class Stream>
asio::awaitable<std::expected<Response, HttpError>> roundtrip(Stream& stream, const Request& req, const Target& t,
                                                               const ClientOptions& o, Clock::time_point deadline) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(t.path);
  r.version(11);
  r.set(bhttp::field::host, t.host_header);
  r.set(bhttp::field::connection, "close");
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  r.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") r.prepare_payload();
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, r, tuple_awaitable);
  (void)wn;
  if (wec) co_return std::unexpected(io_error(wec, "write request"));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(o.body_cap);
  parser.header_limit(64 * 1024);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
  (void)rn;
  if (rec) co_return std::unexpected(io_error(rec, "read response"));
  auto msg = parser.release();
  Response resp;
  resp.status = msg.result_int();
  resp.reason = std::string(msg.reason());
  for (const auto& f : msg) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(msg.body());
  co_return resp;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

bool is_loopback_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return lower(parsed->host_name()) == "localhost";
    default:
      return false;
  }
}

std::optional<UrlParts> url_parts(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  UrlParts parts{std::string(parsed->scheme()), {}};
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      parts.host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      parts.host = parsed->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      parts.host = lower(parsed->host_name());
      break;
    default:
      return std::nullopt;
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

namespace {

// Builds the TLS context: verification always on, platform roots unless
// replaced, plus the caller's PEM roots.
std::expected<std::shared_ptr<asio::ssl::context>, HttpError> make_tls_context(const ClientOptions& o) {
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

asio::awaitable<std::expected<Response, HttpError>> exchange(const ClientOptions& o, const Request& req,
                                                             Clock::time_point deadline) {
  auto target = parse_target(req.url, o.allow_plain_loopback);
  if (!target) co_return std::unexpected(target.error());
  if (has_line_break(req.method) || req.method.empty())
    co_return std::unexpected(err(HttpErrorKind::BadUrl, "refusing an empty HTTP method or one with a line break"));
  for (const auto& [k, v] : req.headers)
    if (has_line_break(k) || has_line_break(v) || k.empty())
      co_return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("refusing header {:?}: empty name or a line break", k)));
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto raced = co_await (resolver.async_resolve(target->host, target->port, tuple_awaitable) ||
                         timer.async_wait(tuple_awaitable));
  if (raced.index() == 1) co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("resolve {}: deadline passed", target->host)));
  auto [rec, results] = std::get<0>(std::move(raced));
  if (rec) co_return std::unexpected(err(HttpErrorKind::Resolve, fmt::format("resolve {}: {}", target->host, rec.message())));

  beast::tcp_stream tcp_stream(ex);
  auto connect_deadline = deadline;
  if (o.connect_timeout) connect_deadline = std::min(deadline, Clock::now() + *o.connect_timeout);
  // Each address in turn, as a range connect would try them, but on a socket
  // opened close-on-exec: Asio's own open would leave it to any child.
  boost::system::error_code cec = asio::error::not_found;
  for (const auto& entry : results) {
    tcp_stream.socket().close(cec);
    cec = brelk::open_cloexec(tcp_stream.socket(), entry.endpoint().protocol());
    if (cec) continue;
    tcp_stream.expires_at(connect_deadline);
    std::tie(cec) = co_await tcp_stream.async_connect(entry.endpoint(), tuple_awaitable);
    if (!cec || cec == beast::error::timeout) break;
  }
  if (cec) {
    if (cec == beast::error::timeout)
      co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("connect {}:{}: deadline passed", target->host, target->port)));
    co_return std::unexpected(err(HttpErrorKind::Connect, fmt::format("connect {}:{}: {}", target->host, target->port, cec.message())));
  }
  if (!target->tls) co_return co_await roundtrip(tcp_stream, req, *target, o, deadline);

  auto ctx = make_tls_context(o);
  if (!ctx) co_return std::unexpected(ctx.error());
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), **ctx);
  SSL* ssl = tls.native_handle();
  if (target->host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target->host.c_str());
    SSL_set1_host(ssl, target->host.c_str());
  }
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    if (hec == beast::error::timeout)
      co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("TLS handshake with {}: deadline passed", target->host)));
    co_return std::unexpected(err(HttpErrorKind::Tls, fmt::format("TLS handshake with {}: {}", target->host, ssl_error_text(hec, ssl))));
  }
  co_return co_await roundtrip(tls, req, *target, o, deadline);
}

}  // namespace

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  auto deadline = Clock::now() + options_.total_timeout;
  for (unsigned hop = 0;; ++hop) {
    // Each exchange runs on a strand of its own: the stream's deadline
    // handler, its I/O completions and its closing must never run at the same
    // time (Beast's timeout bookkeeping is not thread-safe), also when the
    // caller's executor is a multi-threaded pool.
    auto caller = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(caller);
    auto r = co_await asio::co_spawn(strand, exchange(options_, request, deadline), asio::use_awaitable);
    if (!r) co_return r;
    bool redirect = r->status == 301 || r->status == 302 || r->status == 303 || r->status == 307 || r->status == 308;
    auto location = r->header("location");
    if (!redirect || !location || hop >= options_.max_redirects) co_return r;
    auto base = parse_url(request.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) co_return r;
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) co_return r;
    // Credentials set for one origin never travel to another: a redirect to
    // a different scheme, host or port drops them.
    auto from = parse_target(request.url, true);
    auto to = parse_target(next.buffer(), true);
    if (!from || !to || from->tls != to->tls || from->host != to->host || from->port != to->port) {
      std::erase_if(request.headers, [](const auto& h) {
        auto name = lower(h.first);
        return name == "authorization" || name == "proxy-authorization" || name == "cookie";
      });
    }
    request.url = std::string(next.buffer());
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

std::expected<Response, HttpError> send_blocking(const Client& client, Request request) {
  asio::io_context io;
  std::expected<Response, HttpError> out = std::unexpected(err(HttpErrorKind::Io, "exchange did not run"));
  asio::co_spawn(io, client.send(std::move(request)), [&](std::exception_ptr e, std::expected<Response, HttpError> r) {
    if (e) out = std::unexpected(err(HttpErrorKind::Io, "exchange failed unexpectedly"));
    else out = std::move(r);
  });
  io.run();
  return out;
}

}  // namespace vesk_http
