// Waiting coroutines of the lock and flag types: stored type-erased, served in
// arrival order, completed by posting (never inline on the waker's stack), and
// removable by their own cancellation from any thread of the pool.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace brelk::async::detail {

namespace asio = boost::asio;

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  WaitHandler handler;
  // The waiter's own executor, counting it as outstanding work so that a
  // context with nothing else to do does not return while a coroutine waits.
  asio::any_io_executor executor;
  bool exclusive = false;
};

// Takes the concrete handler of an initiation (a coroutine's), whose executor
// is an I/O executor that completions can be posted to.
template <class Handler>
Waiter make_waiter(Handler&& handler, bool exclusive) {
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  ex = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return Waiter{WaitHandler(std::forward<Handler>(handler)), std::move(ex), exclusive};
}

// Posts the completion to the waiter's own executor.
void complete(Waiter waiter, boost::system::error_code ec);
void complete_all(std::vector<Waiter>& waiters, boost::system::error_code ec);

// Waiters in arrival order. Each has a ticket, so that a cancellation removes
// exactly its own entry and a cancellation that arrives after the waiter was
// served finds nothing (the grant and the cancellation race on different
// threads; whichever takes the entry under the owner's lock wins). Not
// synchronised: the owner holds its own lock around every call.
class WaitQueue {
 public:
  // Queues the waiter; a cancellation of its operation calls cancel(ticket),
  // possibly on another thread and possibly after the waiter was served.
  template <class Cancel>
  void push(Waiter waiter, Cancel cancel) {
    std::uint64_t ticket = next_++;
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      slot.assign([ticket, cancel](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel(ticket);
      });
    }
    waiters_.emplace(ticket, std::move(waiter));
  }

  std::optional<Waiter> take(std::uint64_t ticket);
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }
  const Waiter& front() const { return waiters_.begin()->second; }
  Waiter pop_front();
  std::vector<Waiter> take_all();

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace brelk::async::detail
