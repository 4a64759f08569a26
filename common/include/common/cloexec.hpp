// Sockets opened or accepted through Asio, close-on-exec from their first
// moment. Asio 1.81 opens sockets and accepts connections without
// SOCK_CLOEXEC, so a child started by any thread would inherit them (a
// peer's connection, a listener). These helpers create the descriptor with
// the flag already set rather than setting it afterwards, so a fork in
// another thread cannot slip in between.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <tuple>
#include <type_traits>

namespace brelk {

// Marks an open descriptor close-on-exec (for one handed over from
// elsewhere).
boost::system::error_code set_cloexec(int fd) noexcept;

// socket(2) with SOCK_CLOEXEC: the descriptor, or -1 with errno set.
int socket_cloexec(int family, int type, int protocol) noexcept;

// accept4(2) with SOCK_CLOEXEC on a listening descriptor: the connection, or
// -1 with errno set.
int accept_cloexec(int listen_fd) noexcept;

// close(2), for a descriptor no Asio object took over.
void close_fd(int fd) noexcept;

// Hands `fd` to `socket`, or closes it: the reactor allocates to register a
// descriptor, and an allocation that fails there is ENOMEM like any other
// failure to take it, not an exception (the callers run inside completion
// handlers and noexcept functions).
template <class Socket, class Protocol>
boost::system::error_code assign_or_close(Socket& socket, const Protocol& protocol, int fd) noexcept {
  boost::system::error_code ec;
  try {
    socket.assign(protocol, fd, ec);
  } catch (...) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  if (ec) close_fd(fd);
  return ec;
}

// Opens the (closed) `socket` for `protocol` on a close-on-exec descriptor.
// Call it before connecting, so Asio's connect finds the socket open and does
// not open one without the flag.
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) noexcept {
  const int fd = socket_cloexec(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  return assign_or_close(socket, protocol, fd);
}

// Accepts one connection on `acceptor` as async_accept does (same errors,
// cancelled by closing the acceptor), but takes it with accept4 and
// SOCK_CLOEXEC once the listener is readable. The connection's socket runs
// on `socket_ex` (the acceptor's executor by default), so a caller that
// serves it elsewhere does not have to move it there.
template <class Acceptor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
async_accept_cloexec(Acceptor& acceptor, boost::asio::any_io_executor socket_ex) {
  using Protocol = typename Acceptor::protocol_type;
  typename Protocol::socket socket(socket_ex);
  boost::system::error_code ec;
  // A readable listener may still have nothing to take (another process
  // took it, or the peer gave up): the accept must not block then. Set once;
  // Asio remembers it.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    const int fd = accept_cloexec(acceptor.native_handle());
    if (fd >= 0) {
      // A Unix stream listener's protocol is always the same; any other is
      // read from the listener (an IP acceptor's address family).
      if constexpr (std::is_same_v<Protocol, boost::asio::local::stream_protocol>) {
        ec = assign_or_close(socket, Protocol(), fd);
      } else {
        const auto local = acceptor.local_endpoint(ec);
        if (ec) close_fd(fd);
        else ec = assign_or_close(socket, local.protocol(), fd);
      }
      co_return std::tuple{ec, std::move(socket)};
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED)
      co_return std::tuple{boost::system::error_code(e, boost::system::system_category()), std::move(socket)};
    // A wake-up can be spurious, and the cancellation may have come while
    // its handler was queued: awaiting again then would throw instead of
    // reporting the cancellation as an error like every other outcome.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      co_return std::tuple{boost::system::error_code(boost::asio::error::operation_aborted), std::move(socket)};
    auto [wec] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) co_return std::tuple{wec, std::move(socket)};
  }
}

template <class Acceptor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
async_accept_cloexec(Acceptor& acceptor) {
  return async_accept_cloexec(acceptor, acceptor.get_executor());
}

}  // namespace brelk
