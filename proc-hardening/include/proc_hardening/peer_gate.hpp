// A hardened listener handed to Asio. Who may connect is decided by the
// local-IPC peer check (ipc/peer_auth.hpp) before a byte is read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>

#include "proc_hardening/socket.hpp"

namespace vesk_proc_hardening {

// Hands the listening socket to an Asio acceptor on `executor`, so that a
// daemon can accept asynchronously. On failure the listener is closed.
std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener);

}  // namespace vesk_proc_hardening
