// The one client-side connect of a Unix stream socket, for every caller that
// reaches a local daemon by path. A path that no socket address can hold is
// that connect's error, reported like any other, never an exception: a
// caller words it as its own connect failure ("connect {path}: {error}").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace brelk {

// The address of the socket file at `path`, or an operating-system error
// code: a path longer than a socket address holds with its terminating NUL
// (more than 107 bytes) is ENAMETOOLONG ("File name too long"); a path
// holding a NUL byte is EINVAL ("Invalid argument"), as the kernel would
// read only the text before it (and a leading NUL names an abstract socket,
// not a file).
std::expected<boost::asio::local::stream_protocol::endpoint, boost::system::error_code> unix_endpoint(
    std::string_view path);

// Opens the (closed) `socket` close-on-exec (open_cloexec) and connects it
// to `path`. The result is the first failure (of unix_endpoint, the open or
// the connect), or no error. A cancelled caller gets its cancellation
// thrown (throw_if_cancelled), as from every wait of this code base; under
// with_timeout the deadline is then reported as TimedOut.
boost::asio::awaitable<boost::system::error_code> connect_unix(boost::asio::local::stream_protocol::socket& socket,
                                                               std::string path);

}  // namespace brelk
