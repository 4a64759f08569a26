// A hardened listener handed to Asio. Who may connect is decided by the
// local-IPC peer check (ipc/peer_auth.hpp) before a byte is read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <string_view>

#include "proc_hardening/socket.hpp"

namespace vesk_proc_hardening {

// Hands a listening socket, bound here or inherited (adopted first by
// adopt_inherited_unix_listener or adopt_listener_descriptor), to an Asio
// acceptor on `executor`, non-blocking, so that a daemon can accept
// asynchronously. The one way every daemon turns a listener into an
// acceptor. On failure the listener is closed; the error of the
// non-blocking switch begins with kSetNonblockingStep ("set_nonblocking: "),
// that of the registration with the event loop is the system's own text.
std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener);

inline constexpr std::string_view kSetNonblockingStep = "set_nonblocking: ";

}  // namespace vesk_proc_hardening
