// Pausing a coroutine for a while: the one sleep of every daemon.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace brelk::async {

// Waits on the caller's executor for `d`, or until `t`; cancelled like any
// Asio wait (the cancellation is thrown as operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace brelk::async
