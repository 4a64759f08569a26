// One exchange: request checks, a pooled connection for the origin or a new
// one (resolve and connect), then the plain or TLS step, all within the
// deadline; the connection goes back to the pool when the response leaves it
// clean.
#include "connection.hpp"
#include "roundtrip.hpp"
#include "streams.hpp"
#include "tls_context.hpp"
#include "tunnel.hpp"

#include "http/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async_select.hpp"
#include "common/async_strand.hpp"
#include "common/cloexec.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"
#include "common/resolve.hpp"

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

// The origin as a refusal names it: scheme, host and port.
std::string origin_text(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  return brelk::quoted(fmt::format("{}://{}{}{}:{}", t.tls ? "https" : "http", v6 ? "[" : "", t.host, v6 ? "]" : "", t.port));
}

HttpError deadline_passed(const Target& t, std::string_view phase) {
  return err(HttpErrorKind::Timeout, fmt::format("{}: deadline passed while {}", origin_text(t), phase));
}

// The exchange's deadline as a wall: when it passes, the connection's socket
// is closed under whatever step is running (while connecting, the race
// below closes every socket it dials at the same time). A deadline per read would not
// do: a peer that keeps sending completes every read at once, and such a
// read never meets its expiry. The timer runs on the connection's strand,
// as every step does; `passed` tells the steps' failures that follow apart
// from the peer's own.
class Wall {
 public:
  Wall(Connection& c, Clock::time_point deadline)
      : state_(std::make_shared<State>(State{&c})), timer_(c.strand, deadline) {
    timer_.async_wait([s = state_](const boost::system::error_code& ec) {
      if (ec || s->done) return;
      s->passed = true;
      s->c->lowest().close();
    });
  }
  ~Wall() {
    state_->done = true;
    timer_.cancel();
  }
  Wall(const Wall&) = delete;
  Wall& operator=(const Wall&) = delete;
  bool passed() const { return state_->passed; }

 private:
  struct State {
    Connection* c;
    bool passed = false;
    bool done = false;  // the exchange is over: the connection may be another's
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The addresses to dial. An address literal is dialled as written, with no
// lookup; a name is looked up off the event loop (common/resolve.hpp) under
// the exchange's deadline, so a resolver that never answers holds up only
// the exchanges that wait for that name.
asio::awaitable<std::expected<brelk::async::TcpAddresses, HttpError>> addresses(const Target& t,
                                                                                Clock::time_point deadline) {
  auto port = brelk::parse_int<std::uint32_t>(t.port);
  if (!port || *port > 65535)
    co_return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("refusing port {}: not a TCP port", brelk::quoted(t.port))));
  if (t.host_is_ip) {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(t.host, ec);
    if (!ec) co_return brelk::async::TcpAddresses{tcp::endpoint(literal, static_cast<std::uint16_t>(*port))};
  }
  auto looked_up = co_await brelk::async::with_timeout(
      brelk::async::resolve_tcp(t.host, static_cast<std::uint16_t>(*port)), deadline - Clock::now());
  if (!looked_up) co_return std::unexpected(deadline_passed(t, "resolving the host name"));
  if (!*looked_up)
    co_return std::unexpected(err(HttpErrorKind::Resolve, fmt::format("resolve {}: {}", t.host, looked_up->error().message())));
  if ((*looked_up)->empty())
    co_return std::unexpected(err(HttpErrorKind::Resolve, fmt::format("resolve {}: no TCP address", t.host)));
  co_return std::move(**looked_up);
}

// How long the address being dialled has to connect before the next one is
// dialled beside it (RFC 8305's figure): a silent address (a black-holed
// IPv6 path, a host dropping packets) then costs a quarter second, not the
// whole deadline.
constexpr auto kNextAddressDelay = std::chrono::milliseconds(250);

// The addresses of one name dialled as a race, on the connection's strand:
// each address on a socket of its own, the next one when the last has not
// connected within kNextAddressDelay or has failed (a refusal moves on at
// once), the first to connect kept and every other closed at once. A timer
// for the connect phase's limit closes every attempt still open. Every
// handler holds the race, so one that runs after the race is over (a
// closed socket's aborted connect) touches nothing freed, and does nothing.
class Race : public std::enable_shared_from_this<Race> {
 public:
  using Socket = beast::tcp_stream::socket_type;

  Race(asio::any_io_executor strand, brelk::async::TcpAddresses endpoints, Clock::time_point limit)
      : strand_(std::move(strand)), endpoints_(std::move(endpoints)), limit_(limit), stagger_(strand_),
        limit_timer_(strand_, limit), wake_(strand_, Clock::time_point::max()) {}

  // The connected socket; else the last address's error, or timed_out()
  // when the limit ended the race.
  asio::awaitable<std::expected<Socket, boost::system::error_code>> run() {
    limit_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      self->timed_out_ = true;
      self->finish();
    });
    dial_next();
    // The strand runs no handler of the race before this wait begins.
    if (!done_) {
      auto [wec] = co_await wake_.async_wait(tuple_awaitable);
      // Woken by anything else (the caller's cancellation, or no memory to
      // wait at all): the race ends here, with that as its error.
      if (!done_) {
        last_ = wec ? wec : boost::system::error_code(asio::error::operation_aborted);
        finish();
      }
    }
    if (winner_) co_return std::move(*winner_);
    co_return std::unexpected(last_);
  }
  bool timed_out() const { return timed_out_; }

 private:
  // Runs in completion handlers, where nothing may be thrown (it would
  // leave the event loop, and the daemon with it): what cannot be had ends
  // the race as a failure to connect.
  void dial_next() noexcept {
    try {
      dial();
    } catch (...) {
      last_ = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      finish();
    }
  }

  // Opens and dials the next address, if any is left and the limit has not
  // passed; one that cannot even be opened moves on to the next.
  void dial() {
    while (!done_ && next_ < endpoints_.size()) {
      if (Clock::now() >= limit_) {
        timed_out_ = true;
        return finish();
      }
      const auto& endpoint = endpoints_[next_++];
      auto socket = std::make_unique<Socket>(strand_);
      // Close-on-exec from its first moment: Asio's own open would leave it
      // to any child.
      if (auto ec = brelk::open_cloexec(*socket, endpoint.protocol())) {
        last_ = ec;
        continue;
      }
      const std::size_t index = dialling_.size();
      dialling_.push_back(std::move(socket));
      ++pending_;
      dialling_[index]->async_connect(endpoint, [self = shared_from_this(), index](const boost::system::error_code& ec) {
        self->connected(index, ec);
      });
      const std::uint64_t round = ++stagger_round_;
      if (next_ < endpoints_.size()) {
        stagger_.expires_after(kNextAddressDelay);
        stagger_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
          if (ec || self->done_ || round != self->stagger_round_) return;
          self->dial_next();
        });
      }
      return;
    }
    if (!done_ && pending_ == 0) finish();
  }

  void connected(std::size_t index, const boost::system::error_code& ec) noexcept {
    if (done_) return;
    --pending_;
    if (!ec) {
      winner_.emplace(std::move(*dialling_[index]));
      return finish();
    }
    last_ = ec;
    boost::system::error_code ignored;
    dialling_[index]->close(ignored);
    dial_next();
  }

  void finish() noexcept {
    done_ = true;
    try {
      stagger_.cancel();
      limit_timer_.cancel();
      wake_.cancel();
    } catch (...) {
      // A timer that cannot be cancelled still ends; its handler finds the
      // race over.
    }
    boost::system::error_code ignored;
    for (auto& socket : dialling_)
      if (socket->is_open()) socket->close(ignored);
  }

  asio::any_io_executor strand_;
  brelk::async::TcpAddresses endpoints_;
  Clock::time_point limit_;
  asio::steady_timer stagger_;
  asio::steady_timer limit_timer_;
  asio::steady_timer wake_;  // the race's coroutine waits on it; cancelled when the race ends
  std::vector<std::unique_ptr<Socket>> dialling_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t stagger_round_ = 0;
  std::optional<Socket> winner_;
  boost::system::error_code last_ = asio::error::not_found;
  bool done_ = false;
  bool timed_out_ = false;
};

// The proxy's host and port as a target to dial.
Target proxy_target(const ProxyServer& p) {
  Target d;
  d.host = p.host;
  d.host_is_ip = p.host_is_ip;
  d.port = p.port;
  return d;
}

// A failure to reach the proxy, naming it as the proxy.
HttpError via_proxy(const ProxyServer& p, HttpError e) {
  e.message = fmt::format("proxy {}: {}", p.shown(), e.message);
  return e;
}

// Through a proxy, the proxy's host is the one resolved and dialled; the
// origin's name is the proxy's to resolve, and the tunnel then carries the
// exchange with the origin.
asio::awaitable<std::expected<void, HttpError>> connect(Connection& c, const Target& t, const ClientOptions& o,
                                                        Clock::time_point deadline, StepInfo& info) {
  const ProxyServer* via = o.proxy ? o.proxy->route(t) : nullptr;
  const Target dialled = via != nullptr ? proxy_target(*via) : t;
  info.phase = via != nullptr ? "resolving the proxy's host name" : "resolving the host name";
  auto found = co_await addresses(dialled, deadline);
  if (!found) co_return std::unexpected(via != nullptr ? via_proxy(*via, found.error()) : found.error());

  info.phase = via != nullptr ? "connecting to the proxy" : "connecting";
  // A caller's connect deadline, shorter than the exchange's, bounds the
  // whole connect phase, every address included.
  auto limit = deadline;
  if (o.connect_timeout) limit = std::min(limit, deadline_after(Clock::now(), *o.connect_timeout));
  auto race = std::make_shared<Race>(c.strand, std::move(*found), limit);
  auto won = co_await race->run();
  if (race->timed_out()) co_return std::unexpected(deadline_passed(t, info.phase));
  if (!won) {
    auto e = err(HttpErrorKind::Connect, fmt::format("connect {}:{}: {}", dialled.host, dialled.port, brelk::os_error_text(won.error())));
    co_return std::unexpected(via != nullptr ? via_proxy(*via, std::move(e)) : std::move(e));
  }
  c.lowest().socket() = std::move(*won);
  if (via != nullptr) {
    info.phase = "asking the proxy for a tunnel";
    if (auto tunnel = co_await open_tunnel(c.lowest(), *via, t); !tunnel) co_return std::unexpected(tunnel.error());
  }
  co_return std::expected<void, HttpError>{};
}

// Runs on the connection's strand. The connection is given back only after
// a clean response; dropped (and closed) on any failure.
asio::awaitable<Attempt> attempt(std::unique_ptr<Connection> c, const ClientOptions& o, const Request& req,
                                 const Target& t, Clock::time_point deadline, bool keep_alive) {
  Attempt out;
  bool reused = c->connected;
  // Anything that came on a kept connection since its last answer (an
  // answer nobody asked for, a close) would be read as this request's
  // answer: looked for again here, right before the request is written,
  // and such a connection is dropped for a new one.
  if (reused && !c->quiet()) {
    c = std::make_unique<Connection>(c->strand, c->key, c->trust);
    reused = false;
  }
  StepInfo info;
  Wall wall(*c, deadline);
  if (!c->connected) {
    if (auto up = co_await connect(*c, t, o, deadline, info); !up) {
      out.response = std::unexpected(wall.passed() ? deadline_passed(t, info.phase) : up.error());
      co_return out;
    }
    if (!c->tls) c->connected = true;
  } else {
    info.phase = "writing the request";
  }
  // The wall's timer may not have run yet: no step starts once the
  // deadline has passed.
  if (Clock::now() >= deadline) {
    out.response = std::unexpected(deadline_passed(t, info.phase));
    co_return out;
  }
  if (c->tls) out.response = co_await exchange_tls(*c, req, t, o, info);
  else out.response = co_await roundtrip(*c->plain, req, t, o, info);
  if (!out.response && wall.passed()) out.response = std::unexpected(deadline_passed(t, info.phase));
  if (!out.response && info.phase == kReadingBody) {
    out.response.error().reading_body = true;
    out.response.error().status = info.status;
  }
  if (out.response) {
    if (keep_alive && info.reusable && !wall.passed()) out.keep = std::move(c);
    co_return out;
  }
  // A pooled connection the peer closed just as the request went out. The
  // request goes again, once, on a new connection only when the peer cannot
  // have acted on it (no byte left) or acting twice is harmless (an
  // idempotent method and no byte of an answer): a POST that may have
  // reached the server is never repeated. Never once the deadline passed.
  out.may_retry = reused && !wall.passed() && (info.nothing_sent || (info.no_answer && idempotent(req.method)));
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
  for (const auto& [k, v] : req.headers) {
    if (has_line_break(k) || k.empty())
      co_return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("refusing header {:?}: empty name or a line break", k)));
    // The value may be a credential: the refusal names the header only.
    if (!is_field_value(v))
      co_return std::unexpected(err(
          HttpErrorKind::BadUrl,
          fmt::format("refusing header {:?}: its value is not a valid header value (visible ASCII, bytes from 0x80, "
                      "spaces and tabs; no other control character)",
                      k)));
  }

  std::shared_ptr<TlsTrust> trust;
  if (target->tls) {
    auto built = tls_trust(o);
    if (!built) co_return std::unexpected(built.error());
    trust = std::move(*built);
  }
  const PoolKey key{target->tls, target->host, target->port, trust.get()};
  auto caller = co_await asio::this_coro::executor;
  // A tunnelled connection is neither taken from the pool (whose
  // connections to the same origin are direct) nor given back to it.
  const bool tunnelled = o.proxy && o.proxy->route(*target) != nullptr;
  Pool* pool = tunnelled ? nullptr : Pool::of(caller);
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
