/*
 * Sorts a caught exception by rethrowing it: a cancellation goes on to the caller, a Boost
 * system_error keeps its own code, and anything else becomes a generic io_error.
 */
#include "io_failure.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "common/async_contain.hpp"

namespace vesk_ipc::detail {

IpcError io_failure(std::exception_ptr failure) {
  // Must come first: a cancellation thrown as a system_error would otherwise match the handler
  // below and be returned as a value.
  if (brelk::async::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return IpcError::io(e.code());
  } catch (const std::exception& e) {
    return IpcError::io(std::make_error_code(std::errc::io_error), e.what());
  } catch (...) {
    return IpcError::io(std::make_error_code(std::errc::io_error), "unknown failure");
  }
}

}  // namespace vesk_ipc::detail
