// Turns an exception escaping the Asio machinery (a cancellation between two
// operations, an allocation failure) into an Io error value.
#pragma once

#include <exception>

#include "ipc/error.hpp"

namespace vesk_ipc::detail {

IpcError io_failure(std::exception_ptr failure);

}  // namespace vesk_ipc::detail
