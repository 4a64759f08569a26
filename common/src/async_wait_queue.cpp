/*
 * Taking waiters out and completing them are separate steps: an owner can take entries under its
 * lock and post the completions after releasing it.
 */
#include "async_wait_queue.hpp"

#include <boost/asio/post.hpp>

namespace brelk::async::detail {

void complete(Waiter waiter, boost::system::error_code ec) {
  // The lambda is mutable because the handler is moved out when called, which uses it up.
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

void complete_all(std::vector<Waiter>& waiters, boost::system::error_code ec) {
  for (auto& w : waiters) complete(std::move(w), ec);
  waiters.clear();
}

std::optional<Waiter> WaitQueue::take(std::uint64_t ticket) {
  auto it = waiters_.find(ticket);
  if (it == waiters_.end()) return std::nullopt;
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  return w;
}

// The queue must not be empty; the map's first key is the lowest ticket, hence the earliest
// arrival.
Waiter WaitQueue::pop_front() {
  auto it = waiters_.begin();
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  return w;
}

std::vector<Waiter> WaitQueue::take_all() {
  std::vector<Waiter> out;
  out.reserve(waiters_.size());
  for (auto& [ticket, w] : waiters_) out.push_back(std::move(w));
  waiters_.clear();
  return out;
}

}  // namespace brelk::async::detail
