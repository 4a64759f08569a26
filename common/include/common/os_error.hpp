// How an operating-system error is written inside our texts.
#pragma once

#include <string>

namespace brelk {

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace brelk
