// The start of every daemon role: its runtime built as the role asks (how
// many threads, whether its tasks run in turn) and its body run to
// completion on it. Logging is set up by the caller, before or inside the
// body, as each role's own start-up requires.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_runtime.hpp"
#include "common/async_strand.hpp"
#include "common/error.hpp"

namespace brelk::async {

// How a daemon's runtime is built.
struct DaemonRuntime {
  // Threads running the runtime (0: one per CPU).
  unsigned threads = 1;
  // Every task the body spawns on its own executor runs in turn, so the
  // sockets and the loop's state are never touched from two threads at once:
  // with one thread the thread itself sees to that and no strand is made,
  // with more the body runs on one strand (which the threads would only pass
  // between them through wake-ups).
  bool one_strand = true;
};

namespace detail {

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
};

template <class T>
struct IsErrorResult : std::false_type {};
template <class T>
struct IsErrorResult<std::expected<T, Error>> : std::true_type {};

// The body's result, or the runtime's failure beside it: a body that already
// returns std::expected<_, Error> keeps its own type.
template <class T>
using DaemonResult = std::conditional_t<IsErrorResult<T>::value, T, std::expected<T, Error>>;

}  // namespace detail

// Builds the runtime `how` says, runs the awaitable `start()` gives on it
// and returns its result, or the error when the runtime cannot be built.
// `start` is called on the calling thread; the body it returns runs on the
// runtime (in turn when `one_strand`).
template <class Start>
auto run_daemon(DaemonRuntime how, Start start)
    -> detail::DaemonResult<typename detail::AwaitableValue<decltype(start())>::type> {
  auto runtime = Runtime::start(how.threads);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // One thread already runs everything in turn: no strand over it (see
  // is_strand). A strand, when more threads need one, is made on the
  // io_context itself (strand_for), not over the type-erased executor, whose
  // strand Asio copies onto the heap at every socket operation.
  const asio::any_io_executor ex =
      how.one_strand && runtime->threads() != 1 ? strand_for(runtime->executor()) : runtime->executor();
  return asio::co_spawn(ex, start(), asio::use_future).get();
}

}  // namespace brelk::async
