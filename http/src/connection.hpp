// Keep-alive connections and their pool. Internal to http/.
#pragma once

#include "target.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk_http::detail {

struct TlsTrust;
struct TlsStream;  // tls_stream.hpp

// What a connection may be reused for: the same scheme, host and port, and
// for TLS the same trust setting. Each setting has one shared context
// (tls_trust), which every connection made under it holds, so its address
// names the setting for as long as such a connection lives.
struct PoolKey {
  bool tls = false;
  std::string host;
  std::string port;
  const TlsTrust* trust = nullptr;
  bool operator==(const PoolKey&) const = default;
};

struct Connection {
  Connection(boost::asio::any_io_executor strand, PoolKey key, std::shared_ptr<TlsTrust> trust);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every operation on the connection runs here, whichever exchange holds
  // it: the stream's deadline handler, its I/O completions and its closing
  // must never run at the same time (Beast's timeout bookkeeping is not
  // thread-safe), also on a multi-threaded pool.
  boost::asio::any_io_executor strand;
  PoolKey key;
  std::shared_ptr<TlsTrust> trust;
  std::optional<boost::beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  bool connected = false;  // connected (and for TLS handshaken) by an earlier exchange
  std::chrono::steady_clock::time_point idle_until{};
  // While the connection is idle in the pool: its number there, and a wait
  // for anything to arrive on it (on a duplicate of its descriptor, so the
  // wait belongs to the pool and not to the connection's strand).
  std::uint64_t serial = 0;
  std::optional<boost::asio::posix::stream_descriptor> watch;

  boost::beast::tcp_stream& lowest();
  // Nothing waits to be read: no bytes and no close from the peer since the
  // last response, in the kernel or in the TLS layer. Anything there (a
  // close, an alert, an answer nobody asked for) would be read as the next
  // exchange's response, so such a connection is not used again.
  bool quiet();
};

// The idle connections of one io_context: taken by an exchange for the same
// key, given back after a cleanly delimited keep-alive response, closed once
// idle past their time, or as soon as anything arrives on them (an answer
// nobody asked for, which a later exchange would read as its own; the
// peer's close). It lives and dies with the io_context (an Asio
// service), so no pooled socket outlives the context it is registered with.
class Pool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  // At most this many idle connections per key and in all.
  static constexpr std::size_t kIdlePerKey = 4;
  static constexpr std::size_t kIdleTotal = 32;

  explicit Pool(boost::asio::execution_context& ctx);
  ~Pool() override;

  // The pool of the io_context `ex` belongs to; none for another context.
  static Pool* of(const boost::asio::any_io_executor& ex);
  boost::asio::io_context& context() { return io_; }

  // The most recently used idle connection for `key` that is still quiet.
  std::unique_ptr<Connection> take(const PoolKey& key);
  // Keeps `c` for `idle` (closes it when zero, when the pool is full, or when
  // there is no memory to watch and keep it).
  void put(std::unique_ptr<Connection> c, std::chrono::milliseconds idle) noexcept;
  std::size_t idle_count();

 private:
  void shutdown() override;
  void arm(std::chrono::steady_clock::time_point at) noexcept;
  void sweep() noexcept;
  bool watch(Connection& c) noexcept;
  void unasked(std::uint64_t serial) noexcept;
  static void close_later(std::unique_ptr<Connection> c) noexcept;

  boost::asio::io_context& io_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // oldest first
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> armed_for_;
  std::uint64_t next_serial_ = 0;
  bool down_ = false;
};

}  // namespace vesk_http::detail
