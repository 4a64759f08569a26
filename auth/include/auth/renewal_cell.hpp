// The renewal cell: the key-store id of the registered identity key that the
// renewal loop renews. Registration and the start-up paths fill it; revoking
// the agent empties it, and the loop then idles.
//
// The cell also carries the agent's one revocation rule. Every revoke
// answered ok moves the revocation epoch on. Work that began before a revoke
// and may outlive it (a renewal waiting on the authorization server, a
// registration) hands its result to the TQS and stores it only inside a
// commit opened at the epoch it began under. Commits and revokes run one at
// a time: a revoke waits for a commit under way, and a commit that comes
// after a revoke finds the epoch moved and keeps nothing. So once a revoke
// has been answered, nothing begun before it is sent or stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_lock.hpp"

namespace vesk_auth::renewal_loop {

class RenewalCell {
 public:
  using Epoch = std::uint64_t;

  // A copy of the key id under the read lock (never held during a renewal).
  boost::asio::awaitable<std::optional<std::string>> get() {
    auto guard = co_await lock_.read();
    co_return value_;
  }
  // Replaces the value under the write lock.
  boost::asio::awaitable<void> set(std::optional<std::string> key_id) {
    auto guard = co_await lock_.write();
    value_ = std::move(key_id);
  }

  // The revocation epoch now; work takes it when it begins.
  Epoch epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

  // Opens a commit for work begun at `since`: waits for a revoke or another
  // commit under way, then holds off every revoke until the guard is
  // dropped. Nothing (and no lock held) when a revoke has landed since
  // `since`, or, given `key_id`, when the cell no longer names that key (a
  // revoke emptied it, or a newer registration replaced it).
  boost::asio::awaitable<std::optional<brelk::async::LockGuard>> open_commit(
      Epoch since, std::optional<std::string_view> key_id = std::nullopt) {
    auto guard = co_await commit_.lock();
    if (epoch() != since) co_return std::nullopt;
    if (key_id) {
      auto current = co_await get();
      if (current != *key_id) co_return std::nullopt;
    }
    co_return std::optional<brelk::async::LockGuard>(std::move(guard));
  }

  // The start of a revoke (or of a mint-policy retry, which must not
  // interleave with a registration's commit): waits for a commit under way,
  // then holds off every commit until the guard is dropped. A revoke calls
  // revoke() under it once the agent is revoked.
  boost::asio::awaitable<brelk::async::LockGuard> hold_commits() { co_return co_await commit_.lock(); }

  // Under hold_commits' guard: empties the cell and moves the epoch on, so
  // no commit opened for earlier work succeeds.
  boost::asio::awaitable<void> revoke(const brelk::async::LockGuard& held_commits) {
    (void)held_commits;
    co_await set(std::nullopt);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  brelk::async::RwLock lock_;
  std::optional<std::string> value_;
  // Serialises commits and revokes (FIFO).
  brelk::async::Mutex commit_;
  std::atomic<Epoch> epoch_{0};
};

}  // namespace vesk_auth::renewal_loop
