/*
 * Sorts out exceptions and error codes that end a coroutine's work. describe_failure turns an
 * exception into text and report_escaped logs it, neither letting a further exception out, while
 * is_cancellation and throw_if_cancelled separate a cancelled wait from a real failure.
 */
#include "common/async_contain.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"

namespace brelk::async {

TaskDropped::TaskDropped()
    : std::runtime_error("the task was dropped: an exception escaped one of its operations") {}

std::string describe_failure(std::exception_ptr e) noexcept {
  try {
    // The handlers below build a std::string, which can throw. A throw from a handler passes its
    // sibling handlers by, so only the enclosing try can catch it.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      return err.what();
    } catch (...) {
      return "unknown failure";
    }
  } catch (...) {
    // No memory for the text itself.
    return {};
  }
}

void report_escaped(std::exception_ptr e) noexcept {
  try {
    log::error("brelk::async", "operation failed outside its task; that task is dropped and the runtime goes on",
               {log::field("error", describe_failure(e))});
  } catch (...) {
  }
}

bool is_cancellation(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted || err.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> throw_if_cancelled(boost::system::error_code ec) {
  if (ec != asio::error::operation_aborted) co_return;
  // Read in place: awaiting anything else after a cancellation throws.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // operation_aborted also arrives when only the operation was cancelled, for example by a timer's
  // cancel(). The coroutine's own state is then still none, and the caller goes on to handle ec
  // itself.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace brelk::async
