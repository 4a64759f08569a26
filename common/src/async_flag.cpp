/*
 * A one-way latch that coroutines wait on, fired by set() or by the release of the last Writer.
 * Handles, writers and running waits share one FlagState. Both causes go through trigger(), which
 * stores its atomic and empties the wait queue under mu_, then completes the waiters. Neither
 * atomic goes back to false, so waits begun after that finish without queueing.
 */
#include "common/async_flag.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "async_wait_queue.hpp"
#include "common/async_select.hpp"

namespace brelk::async {
namespace detail {

class FlagState : public std::enable_shared_from_this<FlagState> {
 public:
  bool triggered() const noexcept { return set_.load() || closed_.load(); }
  bool is_set() const noexcept { return set_.load(); }
  bool closed() const noexcept { return closed_.load(); }

  void set() { trigger(set_); }

  void add_writer() {
    std::lock_guard lock(mu_);
    ++writers_;
  }

  // Triggers only after unlocking, because trigger() locks mu_ itself and the mutex is not
  // recursive. With two writers, the first release leaves 1 and wakes nobody; the second reaches 0
  // and closes the flag.
  void release_writer() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --writers_ == 0;
    }
    if (last) trigger(closed_);
  }

  void wait(Waiter waiter) {
    {
      std::lock_guard lock(mu_);
      // Checked under the lock that trigger() takes, so a waiter never slips
      // in after the wake-up and sleeps forever.
      if (!triggered()) {
        // The cancellation callback holds a weak reference, so it does not keep the state alive
        // and does nothing once the state is gone.
        waiters_.push(std::move(waiter), [weak = weak_from_this()](std::uint64_t ticket) {
          if (auto self = weak.lock()) self->cancel(ticket);
        });
        return;
      }
    }
    complete(std::move(waiter), {});
  }

 private:
  void trigger(std::atomic<bool>& which) {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      which.store(true);
      woken = waiters_.take_all();
    }
    complete_all(woken, {});
  }

  void cancel(std::uint64_t ticket) {
    std::optional<Waiter> cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = waiters_.take(ticket);
    }
    // Empty when trigger() took this waiter first; whichever side removes it under the lock is the
    // one that completes it.
    if (cancelled) complete(std::move(*cancelled), asio::error::operation_aborted);
  }

  std::mutex mu_;
  std::atomic<bool> set_{false};
  std::atomic<bool> closed_{false};
  std::size_t writers_ = 0;
  WaitQueue waiters_;
};

}  // namespace detail

ShutdownFlag::ShutdownFlag() : state_(std::make_shared<detail::FlagState>()) {}

void ShutdownFlag::set() const { state_->set(); }
bool ShutdownFlag::is_set() const noexcept { return state_->is_set(); }
bool ShutdownFlag::closed() const noexcept { return state_->closed(); }

namespace {

// A wait on the flag, completed through `token`. A plain pointer, not a
// capture: g++ 12 releases non-trivial captures of an initiation passed
// through use_awaitable twice.
template <class Token>
auto initiate_wait(const Token& token, detail::FlagState* state) {
  return asio::async_initiate<const Token&, void(boost::system::error_code)>(
      [](auto handler, detail::FlagState* s) { s->wait(detail::make_waiter(std::move(handler), false)); }, token,
      state);
}

// Free coroutines holding their own reference, so the frame does not depend
// on the handle it was made from.
asio::awaitable<void> wait_on(std::shared_ptr<detail::FlagState> state) {
  if (state->triggered()) co_return;
  // The raw pointer stays valid because the coroutine's own state parameter lives in the frame
  // across the suspension.
  co_await initiate_wait(asio::use_awaitable, state.get());
}

asio::awaitable<std::expected<void, Cancelled>> wait_or_cancelled_on(std::shared_ptr<detail::FlagState> state) {
  if (state->triggered()) co_return std::expected<void, Cancelled>{};
  // as_tuple delivers the error as a value, so a cancelled wait returns Cancelled here where
  // wait_on would throw.
  auto [ec] = co_await initiate_wait(asio::as_tuple(asio::use_awaitable), state.get());
  if (ec) co_return std::unexpected(Cancelled{});
  co_return std::expected<void, Cancelled>{};
}

asio::awaitable<bool> set_within_on(std::shared_ptr<detail::FlagState> state, std::chrono::steady_clock::duration grace) {
  if (state->triggered()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  (void)co_await select(wait_or_cancelled_on(state), expiry(timer));
  // Reads the flag rather than which branch finished, so one triggered just as the timer expires
  // still counts. Closing counts as well as setting.
  co_return state->triggered();
}

}  // namespace

asio::awaitable<void> ShutdownFlag::wait() const { return wait_on(state_); }

asio::awaitable<std::expected<void, Cancelled>> ShutdownFlag::wait_or_cancelled() const {
  return wait_or_cancelled_on(state_);
}

asio::awaitable<bool> ShutdownFlag::set_within(std::chrono::steady_clock::duration grace) const {
  return set_within_on(state_, grace);
}

ShutdownFlag::Writer ShutdownFlag::writer() const { return Writer(state_); }

ShutdownFlag::Writer::Writer(std::shared_ptr<detail::FlagState> state) : state_(std::move(state)) {
  state_->add_writer();
}

ShutdownFlag::Writer& ShutdownFlag::Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // Giving up the old state may close it, if this was its last writer. The new state's count
    // stays as it is, since the moved-from writer is left null and releases nothing.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownFlag::Writer::~Writer() { release(); }

void ShutdownFlag::Writer::set() const {
  if (state_) state_->set();
}

void ShutdownFlag::Writer::release() noexcept {
  if (state_) {
    // Emptying state_ first makes a second release() do nothing, and the local reference keeps the
    // state alive while its waiters are woken.
    auto state = std::move(state_);
    state->release_writer();
  }
}

}  // namespace brelk::async
