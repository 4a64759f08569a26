// The peer-credential gate of every server socket: a freshly accepted
// connection is admitted only when the kernel says its peer runs as the
// expected uid, and that is decided before a single byte is read from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>

#include "ipc/error.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_proc_hardening {

// Reads SO_PEERCRED of the connected Unix socket `fd` and compares the
// peer's uid with `expected_uid`. PeerCredentialUnavailable when the kernel
// gives no credentials, UnauthorizedPeer on another uid; both are written to
// the security audit log. Reads nothing from the socket; on an error the
// caller closes the connection unread.
std::expected<void, vesk_ipc::IpcError> check_peer_uid(int fd, std::uint32_t expected_uid);
std::expected<void, vesk_ipc::IpcError> check_peer_uid(
    boost::asio::local::stream_protocol::socket& socket, std::uint32_t expected_uid);

// Hands the listening socket to an Asio acceptor on `executor`, so that a
// daemon can accept asynchronously. On failure the listener is closed.
std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener);

}  // namespace vesk_proc_hardening
