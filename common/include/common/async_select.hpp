// Waiting for the first of several awaitables, and for one with a deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "common/async_cancelled.hpp"
#include "common/async_contain.hpp"
#include "common/async_strand.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct SelectValue {
  using type = T;
};
template <>
struct SelectValue<void> {
  using type = std::monostate;
};
// A branch that may report its cancellation (see Cancelled) has the value
// type of its success.
template <class T>
struct SelectValue<std::expected<T, Cancelled>> {
  using type = typename SelectValue<T>::type;
};

template <class T>
inline constexpr bool kReportsCancel = false;
template <class T>
inline constexpr bool kReportsCancel<std::expected<T, Cancelled>> = true;

}  // namespace detail

// The outcome of select(): which branch finished first, and the value of every
// branch that completed with a value. Usually that is only `first`; a branch
// that completed in the same instant, before its cancellation could take
// effect, keeps its value here too instead of losing it (a message taken from
// a channel, a lock granted). A void branch yields std::monostate.
template <class... Ts>
struct Selected {
  std::size_t first = 0;
  std::tuple<std::optional<typename detail::SelectValue<Ts>::type>...> values;

  template <std::size_t I>
  auto& get() noexcept {
    return std::get<I>(values);
  }
};

namespace detail {

// The branch's value; nothing when it reported its cancellation, which
// `cancelled` then records.
template <class T>
asio::awaitable<std::optional<typename SelectValue<T>::type>> select_branch(asio::awaitable<T> op, bool* cancelled) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else if constexpr (kReportsCancel<T>) {
    auto r = co_await std::move(op);
    if (!r) {
      *cancelled = true;
      co_return std::nullopt;
    }
    if constexpr (std::is_void_v<typename T::value_type>) co_return std::monostate{};
    else co_return std::move(*r);
  } else {
    co_return co_await std::move(op);
  }
}

// Runs one branch and keeps its value in its slot of the result, so that
// every branch has the same type and the branches fit in one ranged group.
template <std::size_t I, class T, class Result>
asio::awaitable<void> store_branch(asio::awaitable<T> op, Result* out, bool* cancelled) {
  std::get<I>(out->values) = co_await select_branch(std::move(op), cancelled);
}

// An index in [0, n), uniformly random (each thread has its own generator).
std::size_t random_start(std::size_t n);

template <class... Ts, std::size_t... I>
asio::awaitable<Selected<Ts...>> select_here(std::index_sequence<I...>, asio::awaitable<Ts>... ops) {
  constexpr std::size_t n = sizeof...(Ts);
  auto ex = co_await asio::this_coro::executor;
  Selected<Ts...> out;
  std::array<bool, n> cancelled{};
  // A branch dropped by a failure outside it completes as TaskDropped, so
  // the select ends with that failure instead of vanishing with its caller.
  using Spawned = decltype(co_spawn_contained(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<asio::awaitable<void>> branches;
  branches.reserve(n);
  (branches.push_back(store_branch<I>(std::move(ops), &out, &cancelled[I])), ...);
  // The branches are started in turn beginning with a randomly chosen one, so
  // when several are ready at once none of them is always preferred (a busy
  // source cannot starve the others, nor always beat a shutdown signal).
  const std::size_t start = random_start(n);
  std::vector<Spawned> launched;
  launched.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    launched.push_back(co_spawn_contained(ex, std::move(branches[(start + k) % n]), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(launched))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  out.first = (start + order[0]) % n;
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  // The first to finish was cancelled: the select itself was, from outside.
  if (cancelled[out.first]) throw boost::system::system_error(asio::error::operation_aborted);
  co_return out;
}

}  // namespace detail

// Runs every awaitable at once, started in cyclic order from a uniformly
// random one; when the first one finishes (with a value or an exception) the
// others are cancelled and awaited. Rethrows the first
// branch's exception, if it threw (TaskDropped for a branch dropped by a
// failure outside it); the cancelled branches' exceptions are dropped. A branch of type std::expected<T, Cancelled> has the slot type T:
// its Cancelled leaves the slot empty, and when the first branch to finish
// reports Cancelled (the select was cancelled from outside) operation_aborted
// is thrown, as a throwing branch would have. The branches run on a strand, so a completion and the
// cancellation of the other branches never race across the pool's threads:
// the caller's own strand when it runs on one, else a new one.
//
// On the caller's strand the branches run where the caller's cancellation is
// raised. Handing them to a different strand would let a cancellation from
// outside (a task group's cancel_all) reach them through a pointer that
// Asio's co_spawn posts across strands, which dangles once the select has
// finished in the meantime.
template <class... Ts>
asio::awaitable<Selected<Ts...>> select(asio::awaitable<Ts>... ops) {
  static_assert(sizeof...(Ts) >= 2, "select needs at least two awaitables");
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await detail::select_here(std::index_sequence_for<Ts...>{}, std::move(ops)...);
  co_return co_await asio::co_spawn(
      strand_for(ex), detail::select_here(std::index_sequence_for<Ts...>{}, std::move(ops)...), asio::use_awaitable);
}

// with_timeout's report that the deadline passed first.
struct TimedOut {};

// The timer's expiry as a branch of select(): a cancellation is reported, not
// thrown (the deadline of a wait that succeeds is cancelled every time).
asio::awaitable<std::expected<void, Cancelled>> expiry(asio::steady_timer& timer);

namespace detail {

// What a deadline's timer and the operation it limits share. The timer's
// handler still runs after a wait that finished first (its cancellation is
// a completion too), so this outlives the wait; `done` tells the handler the
// operation has nothing left to cancel. Only touched on the wait's strand.
struct Deadline {
  asio::cancellation_signal signal;
  bool expired = false;
  bool done = false;
};

// Starts `timer`: on expiry, unless the operation is done, marks the deadline
// expired and cancels the operation (terminal).
void arm(asio::steady_timer& timer, std::shared_ptr<Deadline> deadline);

// The operation's value kept where its caller reads it: the coroutine a
// co_spawn runs then has no value of its own, and T need not be default
// constructible.
template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::optional<typename SelectValue<T>::type>* out,
                               bool* cancelled) {
  *out = co_await select_branch(std::move(op), cancelled);
}

template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout_here(asio::awaitable<T> op,
                                                         std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(ex, limit);
  arm(timer, deadline);
  // A cancellation of the caller reaches the operation through the same
  // signal as the deadline's.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected())
    outer.assign([d = deadline.get()](asio::cancellation_type type) { d->signal.emit(type); });
  std::optional<typename SelectValue<T>::type> value;
  bool cancelled = false;
  auto [error] = co_await co_spawn_contained(
      ex, run_into(std::move(op), &value, &cancelled),
      asio::bind_cancellation_slot(deadline->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  deadline->done = true;
  if (outer.is_connected()) outer.clear();
  timer.cancel();
  if (value) {
    if constexpr (std::is_void_v<T>) co_return std::expected<T, TimedOut>{};
    else co_return std::move(*value);
  }
  if (deadline->expired) co_return std::unexpected(TimedOut{});
  if (error) std::rethrow_exception(error);
  // Reported its cancellation, and the deadline had not passed: the caller
  // was cancelled.
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// Awaits `op` for at most `limit`. On expiry `op` is cancelled (terminal) and
// awaited, and the result is TimedOut; should `op` still complete with a
// value (it finished in that same instant, or its cancellation is a value of
// its own, such as an error code), the value is returned instead. An
// exception from `op` before the deadline is rethrown at once (TaskDropped
// when `op` was dropped by a failure outside it); a
// cancellation of the caller reaches `op`. Like select(), `op` runs on the
// caller's strand, or on a new one when the caller has none, so the timer
// and the operation never race across a pool's threads.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> op,
                                                         std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await detail::timeout_here(std::move(op), limit);
  co_return co_await asio::co_spawn(strand_for(ex), detail::timeout_here(std::move(op), limit), asio::use_awaitable);
}

}  // namespace brelk::async
