// Turns an exception escaping the Asio machinery (an allocation failure)
// into an Io error value. A cancellation is not a failure of the I/O: it
// passes through as operation_aborted thrown, the way every cancelled wait
// of this code base ends, so a task that its daemon's stop cancels ends
// quietly instead of reporting "Operation canceled" as an error.
#pragma once

#include <exception>

#include "ipc/error.hpp"

namespace vesk_ipc::detail {

// Rethrows `failure` when it is a cancellation.
IpcError io_failure(std::exception_ptr failure);

}  // namespace vesk_ipc::detail
