// The entry of a daemon whose tasks all share one strand: log output on
// standard output, a runtime of one thread, and the daemon's start-up (which
// becomes its main loop) run to completion on a strand of that runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_runtime.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace brelk::async {

// `start` is called on the strand and gives the daemon's body; its exit
// status is returned, or the error when the runtime cannot be built. Every
// task the body spawns on its own executor runs on the same strand, so the
// sockets and the loop's state are never touched from two threads at once.
// One thread is enough: with more, the strand's work only moves from thread to
// thread through wake-ups.
template <class Start>
std::expected<std::uint8_t, Error> run_daemon_on_strand(Start start) {
  brelk::log::init(brelk::log::Output::Stdout, "info");
  auto runtime = Runtime::start(1);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto strand = asio::make_strand(runtime->executor());
  return asio::co_spawn(strand, start(), asio::use_future).get();
}

}  // namespace brelk::async
