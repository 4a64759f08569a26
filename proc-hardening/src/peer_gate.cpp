#include "proc_hardening/peer_gate.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/os_error.hpp"

namespace vesk_proc_hardening {

std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener) {
  // Non-blocking on the open file itself, not only in the reactor's view: a
  // listener we hand on to a child (a seat) or got from a parent is shared
  // with it, and an accept on it must never block either of us.
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    return std::unexpected(IoError(IoError::Kind::Os, std::error_code(err, std::system_category()),
                                   std::string(kSetNonblockingStep) + brelk::os_error_text(err)));
  }
  boost::asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), listener.fd(), ec);
  if (ec) {
    return std::unexpected(IoError(IoError::Kind::Os, std::error_code(ec.value(), std::system_category()),
                                   brelk::os_error_text(ec)));
  }
  listener.release();
  return acceptor;
}

}  // namespace vesk_proc_hardening
