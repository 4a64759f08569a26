// How an operating-system error is written inside our texts.
#pragma once

#include <string>
#include <system_error>

namespace brelk {

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);
// An errno (generic or system category) as above; an error of another
// category (a write that accepted no bytes, say) as its own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace brelk
