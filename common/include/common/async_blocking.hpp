// Blocking work (a file-system call, a test for a file) handed off the event
// loop: a coroutine on a loop passes a function to `run_blocking` and awaits
// its result, while the loop's own threads go on serving everything else.
//
// The work runs on a small pool of threads that belongs to the loop (a
// service of its io_context, made on first use), never on a loop thread. A
// finished job rings the loop's bell, a handler queued on the loop's own
// scheduler, and the bell hands the result to the caller's executor from
// the loop's thread; a pool thread touches the loop in no other way, and
// nothing of the loop (the caller's frame, its executor, the function or
// its result) is let go on a pool thread or under the pool's lock.
//
// When the loop is destroyed, the pool's shutdown (which runs before the
// scheduler's, whatever other services the loop has) drops the jobs not yet
// started and waits for the ones running to end their current call: a
// job's function may use the caller's frame, so the frame goes only once
// nothing runs it. The jobs, with their callers' frames, are then let go on
// the thread destroying the loop. A job must not destroy its own loop.
//
// A call that is waiting cannot be cancelled: the job it handed over is
// bounded by the blocking call it makes, and its caller sees a cancellation
// at its next wait.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async_contain.hpp"
#include "common/async_strand.hpp"
#include "common/error.hpp"

namespace brelk::async {

// Threads a loop's pool starts, one at a time as jobs find none idle.
inline constexpr std::size_t kBlockingThreads = 4;

namespace detail {

// One job: run on a pool thread, then delivered on the loop.
class BlockingJob {
 public:
  BlockingJob() = default;
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  virtual ~BlockingJob() = default;
  // On a pool thread; nothing thrown leaves it.
  virtual void run() noexcept = 0;
  // On the loop: the result goes to the waiting call.
  virtual void deliver() noexcept = 0;

  // The next job of the list it is on (the pool's queue, or the loop's
  // finished ones); under the pool's lock.
  BlockingJob* next = nullptr;
};

class BlockingPool;

// The pool of `io`, made on first use.
BlockingPool& blocking_pool(asio::io_context& io);

// Makes sure the pool has a thread to run a job: fails when it has none and
// none could be started, or when its loop is shutting down.
std::expected<void, Error> admit(BlockingPool& pool);

// Queues `job`; the pool owns it from here on.
void submit(BlockingPool& pool, std::unique_ptr<BlockingJob> job) noexcept;

template <class F, class R, class Handler>
class Job final : public BlockingJob {
 public:
  Job(F f, Handler handler) : f_(std::move(f)), handler_(std::move(handler)) {}

  void run() noexcept override {
    try {
      result_.emplace(std::in_place, f_());
    } catch (...) {
      try {
        result_.emplace(std::unexpected(Error("the blocking job failed: " + describe_failure(std::current_exception()))));
      } catch (...) {
        result_.reset();
      }
    }
  }

  void deliver() noexcept override {
    try {
      std::expected<R, Error> result =
          result_ ? std::move(*result_) : std::unexpected(Error("the blocking job ended without a result"));
      // The bell runs on the loop's scheduler: a caller on that executor
      // resumes here, one on a strand has its resumption queued there.
      asio::dispatch(asio::append(std::move(handler_), std::move(result)));
    } catch (...) {
      // No memory to hand it over: the caller's task is dropped here, on
      // its loop, as its handler goes.
    }
  }

 private:
  F f_;
  std::optional<std::expected<R, Error>> result_;
  Handler handler_;
};

// For tests only: when set, a pool thread calls it after it has handed a
// finished job back to its loop and released the pool's lock, before it
// takes the next, so a test can put the loop's shutdown exactly there.
extern std::atomic<void (*)()> blocking_job_handed_over;

}  // namespace detail

// Runs `f()` on the pool of the loop the calling coroutine runs on and
// returns its result. An error when the job cannot be run: called off an
// io_context's loop, no pool thread could be started, the loop is shutting
// down, or `f` threw. `f` (and whatever it refers to) must stay usable until
// the call returns; it is destroyed on the loop.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, Error>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, Error>;
  const auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = io_context_of(ex);
  if (io == nullptr) co_return std::unexpected(Error("blocking work runs only on an io_context's event loop"));
  detail::BlockingPool& pool = detail::blocking_pool(*io);
  if (auto admitted = detail::admit(pool); !admitted) co_return std::unexpected(std::move(admitted.error()));
  auto initiate = [&pool, &f](auto handler) {
    using Handler = decltype(handler);
    detail::submit(pool, std::make_unique<detail::Job<F, R, Handler>>(std::move(f), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(initiate, asio::use_awaitable);
}

}  // namespace brelk::async
