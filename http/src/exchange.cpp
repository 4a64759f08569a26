// One exchange up to a connected stream: request checks, resolve and
// connect under the deadline, then the plain or TLS step.
#include "roundtrip.hpp"
#include "streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/cloexec.hpp"

namespace vesk_http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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
  co_return co_await exchange_tls(std::move(tcp_stream), req, *target, o, deadline);
}

}  // namespace vesk_http::detail
