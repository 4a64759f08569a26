#include "common/async_runtime.hpp"
#include "common/async_strand.hpp"

#include <fmt/format.h>

#include <cstring>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "common/async_contain.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"

namespace brelk::async {

namespace {

constexpr std::string_view kTarget = "brelk::async";

// Runs `ctx` on this thread until it stops. An exception escaping a handler
// (an allocation failure in a composed operation, say) comes out of run():
// it ends the handler that threw, and the task that waited on it (see
// async_contain.hpp), never the thread and with it the process. Asio lets
// run() be called again at once.
void run_contained(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      report_escaped(std::current_exception());
    }
  }
}

}  // namespace

Runtime::Runtime() = default;

std::expected<Runtime, Error> Runtime::start(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  Runtime rt;
  rt.ctx_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
  // The pool runs until stop(), also while every task is waiting.
  rt.work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      rt.ctx_->get_executor());
  rt.threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      rt.threads_.emplace_back([ctx = rt.ctx_.get(), alone = threads == 1] {
        // The only thread of its context: everything there runs in turn.
        const SoleRunner sole(alone ? ctx : nullptr);
        run_contained(*ctx);
      });
    } catch (const std::system_error& e) {
      // `rt` stops and joins the threads already started when it goes.
      return std::unexpected(Error(os_error_text(e.code())).context(
          fmt::format("failed to start worker thread {} of {} of the async runtime", i + 1, threads)));
    }
  }
  return rt;
}

Runtime::~Runtime() {
  if (!ctx_) return;  // moved from
  stop();
  join();
}

void Runtime::stop() noexcept {
  if (!ctx_) return;
  if (work_) work_->reset();
  ctx_->stop();
}

void Runtime::join() noexcept {
  for (auto& t : threads_) {
    // A task that destroys the last handle from a pool thread must not join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::string signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default:
      // Every other signal the C library can name (SIGKILL, SIGSEGV, ...).
      if (const char* abbrev = ::sigabbrev_np(signo)) return fmt::format("SIG{}", abbrev);
      return fmt::format("signal {}", signo);
  }
}

namespace {

asio::awaitable<void> watch_signals(std::unique_ptr<asio::signal_set> set, ShutdownFlag::Writer writer,
                                    std::function<void(int)> announce) {
  int signo = co_await set->async_wait(asio::use_awaitable);
  log::info(kTarget, "shutdown signal received", {log::field("signal", signal_name(signo))});
  if (announce) announce(signo);
  writer.set();
  { auto released = std::move(writer); }
  // Later signals are swallowed: the handlers stay installed so that the
  // default action (termination) cannot cut the orderly shutdown short.
  for (;;) co_await set->async_wait(asio::use_awaitable);
}

}  // namespace

std::expected<asio::awaitable<void>, Error> signal_task(const asio::any_io_executor& ex,
                                                        ShutdownFlag::Writer writer,
                                                        std::initializer_list<int> signals,
                                                        std::function<void(int)> announce) {
  auto set = std::make_unique<asio::signal_set>(ex);
  for (int signo : signals) {
    boost::system::error_code ec;
    set->add(signo, ec);
    if (ec) return std::unexpected(Error(os_error_text(ec)).context(fmt::format("failed to register {} handler", signal_name(signo))));
  }
  return watch_signals(std::move(set), std::move(writer), std::move(announce));
}

}  // namespace brelk::async
