// A small, bounded pool of threads for calls that block and have no
// asynchronous form (the system resolver's getaddrinfo). The event loop's
// own threads must never sit in such a call, and a single helper thread
// would queue every caller behind the slowest one; this pool runs up to a
// fixed number of calls at once and refuses work beyond a bounded queue, so
// a flood of slow calls cannot grow threads or memory without end.
//
// A caller that stops waiting (its deadline passed, its task was cancelled)
// leaves the call to finish on its thread; a queued call whose caller is gone
// is skipped without running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async_oneshot.hpp"
#include "common/error.hpp"

namespace brelk::async {

class BlockingPool {
 public:
  // At most `max_threads` calls run at once (threads start as work arrives);
  // at most `max_queued` wait behind them.
  BlockingPool(std::size_t max_threads, std::size_t max_queued);
  // Stops taking work and joins the threads (after their current call).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process's pool (8 threads, 1,024 queued), made on first use and kept
  // until the process ends: a thread still inside a slow call then never
  // holds up the exit.
  static BlockingPool& process_wide();

  // Runs `call` on one of the pool's threads and completes with its result
  // on the awaiting coroutine's executor. Fails when the queue is full or
  // no thread could be started. Cancelling the waiting coroutine stops the
  // wait at once (system_error, as any cancelled wait).
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<std::expected<R, Error>> run(F call) {
    static_assert(std::is_default_constructible_v<R>, "the result is carried through a one-shot channel");
    auto [tx, rx] = oneshot<R>(co_await asio::this_coro::executor);
    auto job = [call = std::move(call), tx = std::make_shared<OneshotSender<R>>(std::move(tx))]() mutable {
      // A caller that has given up is not worth the blocking call.
      if (!tx->receiver_alive()) return;
      try {
        tx->send(call());
      } catch (...) {
        // The sender goes unsent: the caller reads "ended without a result".
      }
    };
    if (auto queued = submit(std::move(job)); !queued) co_return std::unexpected(std::move(queued.error()));
    auto got = co_await rx.receive();
    if (!got) co_return std::unexpected(Error("blocking pool: the call ended without a result"));
    co_return std::move(*got);
  }

  // Threads started so far.
  std::size_t threads() const;

 private:
  std::expected<void, Error> submit(std::function<void()> job);
  void work();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  // Calls running now; a queued call that a free thread is about to take is
  // not waiting, so it does not count against the queue's bound.
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace brelk::async
