// Real Unix socketpairs on a multi-threaded io_context for the codec and
// handshake tests. Each end has its own strand, so the tasks of one end may
// share the pool's threads safely.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace ipc_test {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

class SocketPair {
 public:
  SocketPair() : guard_(asio::make_work_guard(ioc_)), a(asio::make_strand(ioc_)), b(asio::make_strand(ioc_)) {
    // socketpair(2) close-on-exec, as every descriptor of the project
    // (asio::local::connect_pair would open it without the flag).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.assign(asio::local::stream_protocol(), fds[0]);
    b.assign(asio::local::stream_protocol(), fds[1]);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~SocketPair() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts `task` on the strand of `on`; get() on the returned future waits
  // for it (at most 20 s, so a hang fails the test instead of stalling it).
  template <class T>
  std::future<T> spawn(Socket& on, asio::awaitable<T> task) {
    return asio::co_spawn(on.get_executor(), std::move(task), asio::use_future);
  }
  template <class T>
  static T get(std::future<T> f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      throw std::runtime_error("socket task did not finish");
    return f.get();
  }
  template <class T>
  T run(Socket& on, asio::awaitable<T> task) {
    return get(spawn(on, std::move(task)));
  }

  // Blocking raw I/O on an end that has no task running on it.
  static void send_raw(Socket& s, const Bytes& bytes) { asio::write(s, asio::buffer(bytes)); }
  static Bytes recv_raw(Socket& s, std::size_t n) {
    Bytes out(n);
    asio::read(s, asio::buffer(out));
    return out;
  }

 private:
  asio::io_context ioc_{4};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;

 public:
  Socket a;
  Socket b;

 private:
  std::vector<std::thread> threads_;
};

inline Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

inline Bytes concat(Bytes x, const Bytes& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

}  // namespace ipc_test
