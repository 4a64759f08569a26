// The runtime every daemon role builds the same way (one io_context run by a
// small pool of threads), and the signal task that turns SIGTERM/SIGINT into
// the shutdown flag.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "common/async_flag.hpp"
#include "common/error.hpp"

namespace brelk::async {

namespace asio = boost::asio;

class Runtime {
 public:
  // Builds the io_context and starts `threads` threads running it (0: one per
  // CPU). Fails when a thread cannot be created; threads already started are
  // stopped and joined first. An exception escaping a handler ends only that
  // handler (and the task waiting on it): the thread logs it (see
  // report_escaped) and runs on.
  static std::expected<Runtime, Error> start(unsigned threads = 0);

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) = delete;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and joins the threads; handlers still pending (tasks
  // still running) are destroyed with the context.
  ~Runtime();

  asio::io_context& context() noexcept { return *ctx_; }
  asio::any_io_executor executor() const { return ctx_->get_executor(); }
  std::size_t threads() const noexcept { return threads_.size(); }

  // Stops the context: the threads return once their current handler ends.
  void stop() noexcept;

  // Runs `task` on the pool and blocks the calling thread (which must not be
  // one of the pool's) until it finishes; returns its result or rethrows its
  // exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(*ctx_, std::move(task), asio::use_future).get();
  }

 private:
  Runtime();
  void join() noexcept;

  std::unique_ptr<asio::io_context> ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Installs handlers for `signals` at once, so that no signal raised after this
// call is missed, and returns the task to spawn. The task waits for the first
// of them, logs which arrived (INFO "shutdown signal received", field
// `signal`), raises the flag through `writer` and releases it. It then keeps
// the handlers installed and ignores later signals, so a second SIGTERM during
// the orderly shutdown cannot kill the process; it ends when cancelled or when
// the context stops. Fails with "failed to register SIGTERM handler" (or the
// name of whichever signal could not be registered). `announce`, when given,
// is called with the signal after that line and before the flag is raised,
// for a daemon whose own shutdown line must say which signal came.
std::expected<asio::awaitable<void>, Error> signal_task(const asio::any_io_executor& ex,
                                                        ShutdownFlag::Writer writer,
                                                        std::initializer_list<int> signals = {SIGTERM, SIGINT},
                                                        std::function<void(int)> announce = {});

// "SIGTERM", "SIGINT", "SIGKILL", ... or "signal N" for a signal without a
// name.
std::string signal_name(int signo);

}  // namespace brelk::async
