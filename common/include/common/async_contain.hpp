// Keeping one task's failure to that task.
//
// An exception thrown inside a coroutine ends that coroutine and reaches
// whoever awaits it. One thrown by a completion handler that is not a
// coroutine (an allocation failure inside a library's composed operation,
// say) does not: it unwinds out of the io_context's run(), the runtime logs
// it and runs on, and Asio destroys the coroutines that waited on that
// operation without resuming them. Their task would end without a word: its
// caller never resumed (and dropped in turn, up to the daemon's main loop),
// its task group never told. A task spawned here instead ends with
// TaskDropped, delivered to whoever awaits it like any other failure.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace brelk::async {

namespace asio = boost::asio;

// The failure of a task whose coroutines were destroyed before it completed:
// an exception escaped one of its operations (logged by the runtime, with
// the exception's own words).
class TaskDropped : public std::runtime_error {
 public:
  TaskDropped();
};

// What a task's exception says: its what(), or "unknown failure".
std::string describe_failure(std::exception_ptr e) noexcept;

// Logs an exception that escaped a completion handler rather than ending a
// task by itself: ERROR "operation failed outside its task; that task is
// dropped and the runtime goes on" (field `error`). Never throws; without
// memory for the line, nothing is written.
void report_escaped(std::exception_ptr e) noexcept;

// Whether the exception is a cancellation (operation_aborted, a cancelled
// channel): the quiet end of a task that was asked to stop.
bool is_cancellation(std::exception_ptr e) noexcept;

// After a wait that completed with `ec` rather than throwing (as_tuple):
// throws operation_aborted when `ec` is an abort and the awaiting coroutine
// was cancelled, so the wait ends the way every cancelled wait of this code
// base does and its caller never reports its own stop as a failure ("Operation
// canceled"). Returns otherwise: an abort without a cancellation (a socket
// closed under the wait by another task) stays the caller's error to report.
asio::awaitable<void> throw_if_cancelled(boost::system::error_code ec);

namespace detail {

// A completion handler that calls `Handler` as it is called, and, when it is
// destroyed without having been called, calls it with TaskDropped (and a
// default value of each `Values`) the way co_spawn completes a task. During the
// destruction of the io_context itself that call is destroyed unrun, as
// every other pending handler is.
template <class Handler, class... Values>
class ReportDropped {
 public:
  ReportDropped(Handler handler, asio::any_io_executor ex) : handler_(std::move(handler)), ex_(std::move(ex)) {}
  ReportDropped(ReportDropped&& other) noexcept(std::is_nothrow_move_constructible_v<Handler>)
      : handler_(std::move(other.handler_)), ex_(other.ex_) {
    other.handler_.reset();
  }
  ReportDropped& operator=(ReportDropped&&) = delete;
  ReportDropped(const ReportDropped&) = delete;
  ReportDropped& operator=(const ReportDropped&) = delete;

  ~ReportDropped() {
    if (!handler_) return;
    try {
      // As co_spawn completes: from the task's executor (posted, never from
      // inside this destructor), then dispatched to the handler's own, which
      // for some handlers (a parallel group's branch) is the system executor
      // and must then run right there, on the task's strand.
      asio::post(ex_, [h = std::move(*handler_), ex = ex_]() mutable {
        auto target = asio::get_associated_executor(h, ex);
        asio::dispatch(target, [h = std::move(h)]() mutable {
          std::move(h)(std::make_exception_ptr(TaskDropped()), Values{}...);
        });
      });
    } catch (...) {
      // No memory even for the report: the awaiting side stays unanswered,
      // as it would have without this handler.
    }
  }

  template <class... Args>
  void operator()(std::exception_ptr e, Args&&... args) {
    Handler h = std::move(*handler_);
    handler_.reset();
    std::move(h)(std::move(e), std::forward<Args>(args)...);
  }

  const Handler& handler() const noexcept { return *handler_; }

 private:
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
};

struct InitiateContained {
  template <class Handler, class T>
  void operator()(Handler&& handler, const asio::any_io_executor& ex, asio::awaitable<T> task) const {
    using H = std::decay_t<Handler>;
    if constexpr (std::is_void_v<T>)
      asio::co_spawn(ex, std::move(task), ReportDropped<H>(std::forward<Handler>(handler), ex));
    else
      asio::co_spawn(ex, std::move(task), ReportDropped<H, T>(std::forward<Handler>(handler), ex));
  }
};

template <class T>
struct ContainedSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct ContainedSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// co_spawn of `task` on `ex`, completing with TaskDropped should the task's
// coroutines be destroyed before it completes. A non-void T must be default
// constructible, as for co_spawn itself.
template <class T, class Token>
auto co_spawn_contained(const asio::any_io_executor& ex, asio::awaitable<T> task, Token&& token) {
  return asio::async_initiate<Token, typename detail::ContainedSignature<T>::type>(detail::InitiateContained{}, token, ex,
                                                                    std::move(task));
}

// Awaits `op` as a task of its own on the caller's executor: a failure that
// escapes one of its operations ends it with TaskDropped thrown here, and
// the caller goes on.
template <class T>
asio::awaitable<T> contained(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>)
    co_await co_spawn_contained(ex, std::move(op), asio::use_awaitable);
  else
    co_return co_await co_spawn_contained(ex, std::move(op), asio::use_awaitable);
}

}  // namespace brelk::async

namespace boost::asio {

// The wrapped handler's executor, allocator and cancellation slot are the
// wrapper's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate, class... Values>
struct associator<Associator, brelk::async::detail::ReportDropped<Handler, Values...>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const brelk::async::detail::ReportDropped<Handler, Values...>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler());
  }
  static auto get(const brelk::async::detail::ReportDropped<Handler, Values...>& h,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
  }
};

}  // namespace boost::asio
