// Starting an operation that can fail for want of memory, with the failure
// reported to the one waiting on it.
//
// Starting an Asio operation allocates (the operation's state, a timer's
// place in its queue, a descriptor's registration). Awaited with
// use_awaitable, that start runs after the coroutine has suspended, so an
// exception thrown there does not reach the coroutine: it leaves through
// whatever resumed the coroutine (a completion handler, out of the event
// loop), and the coroutine is destroyed without ever resuming, its caller
// with no result. An operation started through `start_guarded(token)`
// instead completes at once with errc::not_enough_memory when its start
// throws std::bad_alloc, and the coroutine goes on to handle it as it
// handles any other error of that step.
//
// For operations whose completion signature begins with an error_code. The
// waiting handler is held apart from the operation while it starts (one
// allocation, itself guarded), so an operation that throws after it took
// the handler and dropped it while unwinding still leaves it to be
// completed here. A failure is completed from inside the start itself:
// for a coroutine that means it resumes there, which is where it stood.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>

#include <new>
#include <type_traits>
#include <utility>

namespace brelk::async {

template <class Inner>
struct StartGuarded {
  Inner inner;
};

// `token`, whose operation's failure to start for want of memory completes
// it with errc::not_enough_memory instead of throwing.
template <class Inner>
constexpr StartGuarded<std::decay_t<Inner>> start_guarded(Inner&& token) {
  return {std::forward<Inner>(token)};
}

namespace detail {

// The start under way on this thread: the handler it holds, and whether the
// relay carrying that handler was destroyed while the start unwound.
struct GuardedStart {
  const void* held = nullptr;
  bool dropped = false;
};
inline thread_local GuardedStart* t_guarded_start = nullptr;

// What the operation holds instead of the waiting handler: the handler's
// place. Called, it calls the handler. Destroyed uncalled, it destroys the
// handler as the operation would have, unless that happens while the start
// unwinds: the handler then stays to be completed with the failure.
template <class Handler>
class StartRelay {
 public:
  explicit StartRelay(Handler* held) noexcept : held_(held), of_(held) {}
  StartRelay(StartRelay&& other) noexcept : held_(std::exchange(other.held_, nullptr)), of_(other.of_) {}
  StartRelay& operator=(StartRelay&&) = delete;
  StartRelay(const StartRelay&) = delete;
  StartRelay& operator=(const StartRelay&) = delete;
  ~StartRelay() {
    if (held_ == nullptr) return;
    if (t_guarded_start != nullptr && t_guarded_start->held == held_) {
      t_guarded_start->dropped = true;
      return;
    }
    delete held_;
  }

  template <class... Args>
  void operator()(Args&&... args) {
    Handler h = std::move(*held_);
    delete std::exchange(held_, nullptr);
    std::move(h)(std::forward<Args>(args)...);
  }

  // The handler, while this relay still holds it.
  Handler* release() noexcept { return std::exchange(held_, nullptr); }
  // The handler whose executor, allocator and cancellation slot these are:
  // Asio asks them of a relay it has moved from too (to free the
  // operation's memory), which the handler outlives until it is called.
  const Handler& handler() const noexcept { return *of_; }

 private:
  Handler* held_;
  const Handler* of_;
};

template <class Initiation, class... Values>
struct GuardedInitiation {
  Initiation initiation;

  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) {
    using H = std::decay_t<Handler>;
    const auto no_memory = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    H* held = new (std::nothrow) H(std::move(handler));
    if (held == nullptr) {
      std::move(handler)(no_memory, Values{}...);
      return;
    }
    GuardedStart start{held};
    struct Restore {
      GuardedStart* outer;
      ~Restore() { t_guarded_start = outer; }
    } restore{std::exchange(t_guarded_start, &start)};
    StartRelay<H> relay(held);
    // After a start that threw: the handler, unless the start handed it on
    // to something that did start (which then completes it).
    auto take_back = [&]() -> H* {
      t_guarded_start = restore.outer;
      H* back = relay.release();
      return back == nullptr && start.dropped ? held : back;
    };
    try {
      std::move(initiation)(std::move(relay), std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
      H* back = take_back();
      if (back == nullptr) throw;  // the failure goes on up
      H h = std::move(*back);
      delete back;
      std::move(h)(no_memory, Values{}...);
      return;
    } catch (...) {
      delete take_back();  // destroyed as the operation would have destroyed it
      throw;
    }
    // Started, yet the handler was dropped on the way (nothing of Asio's
    // does that): it goes as the operation would have let it go. Nothing
    // else of the start is touched once it has started: the operation may
    // already be completing on another thread.
    if (start.dropped) delete held;
  }
};

}  // namespace detail

}  // namespace brelk::async

namespace boost::asio {

template <class Inner, class... Values>
struct async_result<brelk::async::StartGuarded<Inner>, void(boost::system::error_code, Values...)> {
  using return_type = typename async_result<Inner, void(boost::system::error_code, Values...)>::return_type;

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    Inner inner = token.inner;
    return async_initiate<Inner, void(boost::system::error_code, Values...)>(
        brelk::async::detail::GuardedInitiation<std::decay_t<Initiation>, std::decay_t<Values>...>{
            std::forward<Initiation>(initiation)},
        inner, std::forward<Args>(args)...);
  }
};

// The relay's executor, allocator and cancellation slot are the handler's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, brelk::async::detail::StartRelay<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const brelk::async::detail::StartRelay<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler());
  }
  static auto get(const brelk::async::detail::StartRelay<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
  }
};

}  // namespace boost::asio
