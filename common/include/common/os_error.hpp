// How an operating-system error is written inside our texts: the one
// rendering for every errno, whether it came from a call's errno, a
// std::error_code or an Asio/Boost error code, so a missing file reads the
// same in every command and daemon.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <system_error>

namespace brelk {

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
// An errno (generic or system category) as above; an error of another
// category (a write that accepted no bytes, say) as its own message.
std::string os_error_text(const std::error_code& ec);
// The same for an Asio/Boost error code: an errno as above; an error of
// another category (end of file, an HTTP parser's "partial message", a TLS
// failure) as its own message.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace brelk
