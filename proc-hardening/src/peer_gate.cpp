#include "proc_hardening/peer_gate.hpp"

#include <system_error>

namespace vesk_proc_hardening {

std::expected<boost::asio::local::stream_protocol::acceptor, IoError> into_asio_acceptor(
    const boost::asio::any_io_executor& executor, UnixListener listener) {
  boost::asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), listener.fd(), ec);
  if (ec) {
    return std::unexpected(IoError(IoError::Kind::Os, std::error_code(ec.value(), std::system_category()),
                                   ec.message()));
  }
  listener.release();
  return acceptor;
}

}  // namespace vesk_proc_hardening
