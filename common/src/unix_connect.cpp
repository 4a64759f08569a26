#include "common/unix_connect.hpp"

#include <sys/un.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_contain.hpp"
#include "common/cloexec.hpp"

namespace brelk {

namespace asio = boost::asio;

std::expected<asio::local::stream_protocol::endpoint, boost::system::error_code> unix_endpoint(std::string_view path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(boost::system::error_code(EINVAL, boost::system::system_category()));
  // Checked above: the constructor throws only for a path that is too long.
  return asio::local::stream_protocol::endpoint(path);
}

asio::awaitable<boost::system::error_code> connect_unix(asio::local::stream_protocol::socket& socket,
                                                        std::string path) {
  auto endpoint = unix_endpoint(path);
  if (!endpoint) co_return endpoint.error();
  if (auto ec = open_cloexec(socket, asio::local::stream_protocol())) co_return ec;
  auto [ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  // A caller that was cancelled (its daemon stopping) gets the cancellation
  // thrown, as from every other wait, never an error to report.
  co_await async::throw_if_cancelled(ec);
  co_return ec;
}

}  // namespace brelk
