// The precompute's configuration of its sockets: how many JIT seats it
// serves, the one socket its authenticator connects to, and one listening
// socket per seat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_tqs_precompute_bin::runtime {

// One seat number is one byte on the wire, so seats 0 … 255.
inline constexpr std::size_t kMaxSeats = 256;

// VESK_TQS_POOL_SIZE: a plain decimal number (one leading "+" allowed) of
// seats, 1 when unset or malformed, 0 meaning none. More seats than a seat
// number can name is refused with the start-up error text.
std::expected<std::size_t, brelk::Error> read_pool_size();

// The authenticator's socket at `path`, mode 0600 whatever the umask: a
// stale socket file (nobody listens on it) is replaced; a live listener or a
// file of another kind is refused and left alone. The refusal text is
// "failed to bind auth socket {path}: {error}".
std::expected<vesk_proc_hardening::UnixListener, brelk::Error> bind_auth_socket(std::string_view path);

struct JitEndpoint {
  std::uint8_t seat = 0;
  boost::asio::local::stream_protocol::acceptor listener;
  std::string path;
};

// One listening socket per seat 0 … n−1, at the path in
// VESK_TQS_JIT_PRECOMPUTE_SOCKET_<i>, owned by this daemon's uid with mode
// 0600 (a stale socket is replaced; another file or a live listener is
// refused). The first failure stops the walk and is returned as its text;
// the sockets bound so far are closed, their files kept.
std::expected<std::vector<JitEndpoint>, brelk::Error> bind_jit_endpoints(std::size_t n,
                                                                          const boost::asio::any_io_executor& ex);

}  // namespace vesk_tqs_precompute_bin::runtime
