// The pooled connection and the pool of one io_context.
#include "connection.hpp"
#include "tls_stream.hpp"

#include "common/async_strand.hpp"
#include "common/durations.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk_http::detail {

namespace asio = boost::asio;

Connection::Connection(asio::any_io_executor s, PoolKey k, std::shared_ptr<TlsTrust> t)
    : strand(std::move(s)), key(std::move(k)), trust(std::move(t)) {
  if (trust) {
    tls = std::make_unique<TlsStream>(strand, *trust);
    tls->home = SessionHome{trust.get(), key.host + " " + key.port};
  } else {
    plain.emplace(strand);
  }
}

Connection::~Connection() = default;

boost::beast::tcp_stream& Connection::lowest() { return tls ? boost::beast::get_lowest_layer(tls->stream) : *plain; }

bool Connection::quiet() {
  auto& socket = lowest().socket();
  if (!socket.is_open()) return false;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  if (tls) {
    SSL* ssl = tls->stream.native_handle();
    if (SSL_has_pending(ssl) != 0 || BIO_pending(SSL_get_rbio(ssl)) > 0) return false;
  }
  return true;
}

asio::execution_context::id Pool::id;

// Only made by `of`, for an io_context.
Pool::Pool(asio::execution_context& ctx) : service(ctx), io_(static_cast<asio::io_context&>(ctx)) {}

Pool::~Pool() = default;

Pool* Pool::of(const asio::any_io_executor& ex) {
  asio::io_context* io = brelk::async::io_context_of(ex);
  return io != nullptr ? &asio::use_service<Pool>(*io) : nullptr;
}

// Closed on the connection's own strand, where a late deadline handler of
// its stream may still run. Without memory to hand it over, closed here:
// its exchange is over, and that handler, should it still run, finds so and
// touches nothing of it.
void Pool::close_later(std::unique_ptr<Connection> c) noexcept {
  if (!c) return;
  try {
    auto strand = c->strand;
    asio::post(strand, [c = std::move(c)]() mutable { c.reset(); });
  } catch (...) {
    c.reset();
  }
}

std::unique_ptr<Connection> Pool::take(const PoolKey& key) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Connection>> gone;
  // Room for every connection of the key, so none is dropped under the lock.
  gone.reserve(kIdlePerKey);
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if ((*it)->key != key) continue;
      auto c = std::move(*it);
      it = idle_.erase(it);
      c->watch.reset();
      if (c->idle_until > now && c->quiet()) {
        found = std::move(c);
        break;
      }
      gone.push_back(std::move(c));
    }
  }
  for (auto& c : gone) close_later(std::move(c));
  return found;
}

// Whatever cannot be had on the way (memory for the watch, the timer, the
// pool's place) closes the connection instead of keeping it: the exchange
// that gives it back has its answer already.
void Pool::put(std::unique_ptr<Connection> c, std::chrono::milliseconds idle) noexcept {
  if (idle <= std::chrono::milliseconds::zero()) return close_later(std::move(c));
  c->idle_until = brelk::durations::deadline_after(std::chrono::steady_clock::now(), idle);
  std::vector<std::unique_ptr<Connection>> gone;
  try {
    // The oldest of the key, the oldest of all, and `c`: none is dropped
    // under the lock.
    gone.reserve(3);
    std::lock_guard lock(mu_);
    if (down_) return;  // the context is going: c closes here
    const auto same = std::count_if(idle_.begin(), idle_.end(), [&](const auto& o) { return o->key == c->key; });
    if (static_cast<std::size_t>(same) >= kIdlePerKey) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& o) { return o->key == c->key; });
      gone.push_back(std::move(*oldest));
      idle_.erase(oldest);
    }
    if (idle_.size() >= kIdleTotal) {
      gone.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (watch(*c)) {
      if (!armed_for_ || c->idle_until < *armed_for_) arm(c->idle_until);
      idle_.push_back(std::move(c));
    } else {
      gone.push_back(std::move(c));
    }
  } catch (...) {
    // `c`, unless it made it into the pool, closes below.
  }
  for (auto& g : gone) close_later(std::move(g));
  close_later(std::move(c));
}

// Like the sweep's timer, the wait does not count as work of the context.
// False when the connection cannot be watched (no descriptor, no memory for
// the watch), or something is there already; it is not kept then. Called
// with mu_ held.
bool Pool::watch(Connection& c) noexcept {
  const int fd = ::fcntl(c.lowest().socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  bool taken = false;  // the watch owns the duplicate, and closes it
  try {
    boost::system::error_code ec;
    c.watch.emplace(io_);
    c.watch->assign(fd, ec);
    if (ec) {
      ::close(fd);
      c.watch.reset();
      return false;
    }
    taken = true;
    c.serial = ++next_serial_;
    c.watch->async_wait(asio::posix::descriptor_base::wait_read, [this, serial = c.serial](boost::system::error_code e) {
      io_.get_executor().on_work_started();  // the scheduler counts this wait off after the handler
      if (!e) unasked(serial);
    });
  } catch (...) {
    c.watch.reset();
    if (!taken) ::close(fd);
    return false;
  }
  io_.get_executor().on_work_finished();
  // Bytes that came before the wait began raise no wake-up of their own.
  return c.quiet();
}

void Pool::unasked(std::uint64_t serial) noexcept {
  std::unique_ptr<Connection> gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->serial == serial; });
    if (it == idle_.end()) return;  // taken, or closed already
    gone = std::move(*it);
    idle_.erase(it);
  }
  close_later(std::move(gone));
}

std::size_t Pool::idle_count() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// One timer for the whole pool, armed for the earliest idle deadline and
// only moved when a sooner one comes: a steady flow of exchanges does not
// re-arm it per exchange. Its wait does not count as work of the context,
// so a context run to completion (send_blocking, a test's run()) returns
// when its exchanges are done instead of waiting for idle connections.
// A timer that cannot be armed for want of memory is left unarmed: the next
// connection given back arms it again. Called with mu_ held.
void Pool::arm(std::chrono::steady_clock::time_point at) noexcept {
  armed_for_.reset();
  try {
    if (!timer_) timer_.emplace(io_);
    timer_->expires_at(at);
    timer_->async_wait([this](boost::system::error_code ec) {
      io_.get_executor().on_work_started();  // the scheduler counts this wait off after the handler
      if (!ec) sweep();
    });
  } catch (...) {
    return;
  }
  armed_for_ = at;
  io_.get_executor().on_work_finished();
}

// Runs in the timer's handler, where nothing may be thrown.
void Pool::sweep() noexcept {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Connection>> gone;
  try {
    gone.reserve(kIdleTotal);  // as many as the pool ever holds
  } catch (...) {
    // No memory to sweep with: the next connection given back arms the
    // timer again, and each idle one still closes when its peer does.
    std::lock_guard lock(mu_);
    armed_for_.reset();
    return;
  }
  {
    std::lock_guard lock(mu_);
    armed_for_.reset();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->idle_until <= now) {
        gone.push_back(std::move(*it));
        it = idle_.erase(it);
        continue;
      }
      if (!next || (*it)->idle_until < *next) next = (*it)->idle_until;
      ++it;
    }
    if (next && !down_) arm(*next);
  }
  for (auto& c : gone) close_later(std::move(c));
}

void Pool::shutdown() {
  std::vector<std::unique_ptr<Connection>> gone;
  std::optional<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    down_ = true;
    gone.swap(idle_);
    timer.swap(timer_);
  }
  // Closed here and now: nothing runs on the context any more.
}

}  // namespace vesk_http::detail
