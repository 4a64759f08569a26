// One exchange: request checks, a pooled connection for the origin or a new
// one (resolve and connect under the deadline), then the plain or TLS step;
// the connection goes back to the pool when the response leaves it clean.
#include "connection.hpp"
#include "roundtrip.hpp"
#include "streams.hpp"
#include "tls_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/async_select.hpp"
#include "common/async_strand.hpp"
#include "common/cloexec.hpp"

namespace vesk_http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Methods a client may send again when it cannot tell whether the first
// attempt reached the server (RFC 9110 section 9.2.2).
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// What one attempt on one connection gave.
struct Attempt {
  std::expected<Response, HttpError> response = std::unexpected(err(HttpErrorKind::Io, "exchange did not run"));
  std::unique_ptr<Connection> keep;  // the connection, when it may carry another exchange
  bool may_retry = false;
};

asio::awaitable<std::expected<void, HttpError>> connect(Connection& c, const Target& t, const ClientOptions& o,
                                                        Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolved = co_await brelk::async::with_timeout(resolver.async_resolve(t.host, t.port, tuple_awaitable),
                                                      deadline - Clock::now());
  if (!resolved) co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("resolve {}: deadline passed", t.host)));
  auto [rec, results] = std::move(*resolved);
  if (rec) co_return std::unexpected(err(HttpErrorKind::Resolve, fmt::format("resolve {}: {}", t.host, rec.message())));

  auto& stream = c.lowest();
  auto connect_deadline = deadline;
  if (o.connect_timeout) connect_deadline = std::min(deadline, Clock::now() + *o.connect_timeout);
  // Each address in turn, as a range connect would try them, but on a socket
  // opened close-on-exec: Asio's own open would leave it to any child.
  boost::system::error_code cec = asio::error::not_found;
  for (const auto& entry : results) {
    stream.socket().close(cec);
    cec = brelk::open_cloexec(stream.socket(), entry.endpoint().protocol());
    if (cec) continue;
    stream.expires_at(connect_deadline);
    std::tie(cec) = co_await stream.async_connect(entry.endpoint(), tuple_awaitable);
    if (!cec || cec == beast::error::timeout) break;
  }
  if (cec) {
    if (cec == beast::error::timeout)
      co_return std::unexpected(err(HttpErrorKind::Timeout, fmt::format("connect {}:{}: deadline passed", t.host, t.port)));
    co_return std::unexpected(err(HttpErrorKind::Connect, fmt::format("connect {}:{}: {}", t.host, t.port, cec.message())));
  }
  co_return std::expected<void, HttpError>{};
}

// Runs on the connection's strand. The connection is given back only after
// a clean response; dropped (and closed) on any failure.
asio::awaitable<Attempt> attempt(std::unique_ptr<Connection> c, const ClientOptions& o, const Request& req,
                                 const Target& t, Clock::time_point deadline, bool keep_alive) {
  Attempt out;
  const bool reused = c->connected;
  if (!c->connected) {
    if (auto up = co_await connect(*c, t, o, deadline); !up) {
      out.response = std::unexpected(up.error());
      co_return out;
    }
    if (!c->tls) c->connected = true;
  }
  StepInfo info;
  if (c->tls) out.response = co_await exchange_tls(*c, req, t, o, deadline, info);
  else out.response = co_await roundtrip(*c->plain, req, t, o, deadline, info);
  if (out.response) {
    if (keep_alive && info.reusable) {
      c->lowest().expires_never();
      out.keep = std::move(c);
    }
    co_return out;
  }
  // A pooled connection the peer closed just as the request went out. The
  // request goes again, once, on a new connection only when the peer cannot
  // have acted on it (no byte left) or acting twice is harmless (an
  // idempotent method and no byte of an answer): a POST that may have
  // reached the server is never repeated.
  out.may_retry = reused && (info.nothing_sent || (info.no_answer && idempotent(req.method)));
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<Response, HttpError>> exchange(const ClientOptions& o, const Request& req,
                                                             Clock::time_point deadline) {
  auto target = req.target ? std::expected<Target, HttpError>(*req.target) : parse_target(req.url);
  if (!target) co_return std::unexpected(target.error());
  if (auto ok = check_scheme(*target, o.allow_plain_loopback); !ok) co_return std::unexpected(ok.error());
  if (has_line_break(target->path) || has_line_break(target->host_header) || target->path.empty())
    co_return std::unexpected(err(HttpErrorKind::BadUrl, "refusing a request target that is empty or has a line break"));
  if (has_line_break(req.method) || req.method.empty())
    co_return std::unexpected(err(HttpErrorKind::BadUrl, "refusing an empty HTTP method or one with a line break"));
  for (const auto& [k, v] : req.headers)
    if (has_line_break(k) || has_line_break(v) || k.empty())
      co_return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("refusing header {:?}: empty name or a line break", k)));

  std::shared_ptr<TlsTrust> trust;
  if (target->tls) {
    auto built = tls_trust(o);
    if (!built) co_return std::unexpected(built.error());
    trust = std::move(*built);
  }
  const PoolKey key{target->tls, target->host, target->port, trust.get()};
  auto caller = co_await asio::this_coro::executor;
  Pool* pool = Pool::of(caller);
  const bool keep_alive = pool != nullptr && o.keep_alive_idle > std::chrono::milliseconds::zero() && !asks_close(req);
  for (int tries = 0;; ++tries) {
    std::unique_ptr<Connection> c = tries == 0 && pool != nullptr ? pool->take(key) : nullptr;
    // A new connection lives on the caller's strand, or on a strand of its
    // own on the caller's context (the pool's) when the caller has none.
    if (!c) c = std::make_unique<Connection>(brelk::async::strand_for(caller), key, trust);
    // Already on the connection's strand (a daemon's one strand): the steps
    // run in place rather than through a hand-over to that strand and back.
    Attempt a;
    if (c->strand == caller) {
      a = co_await attempt(std::move(c), o, req, *target, deadline, keep_alive);
    } else {
      auto strand = c->strand;
      a = co_await asio::co_spawn(strand, attempt(std::move(c), o, req, *target, deadline, keep_alive),
                                  asio::use_awaitable);
    }
    if (a.keep) pool->put(std::move(a.keep), o.keep_alive_idle);
    if (a.response || !a.may_retry || tries > 0) co_return std::move(a.response);
  }
}

}  // namespace vesk_http::detail
