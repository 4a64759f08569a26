// The JIT's bounded first-in-first-out store of partial tokens. Expired
// tokens are shed on every push and before every take; a full pool makes
// room for a newer token by evicting the oldest. Not locked itself: its
// holder keeps it behind one async mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/circular_buffer.hpp>

#include "common/async_channel.hpp"
#include "tqs_common/partial_token.hpp"

namespace vesk_tqs_jit::pool {

using vesk_tqs_common::partial_token::PartialToken;

// The most tokens a pool reserves room for up front. The precompute fills a
// pool up to the bound the JIT reports, and a report carries at most this
// many (a 16-bit count), so a larger bound would only reserve room that is
// never filled: at a few hundred bytes a token, the whole 32-bit range would
// ask for a terabyte before the first token arrives.
inline constexpr std::uint32_t kReservedTokens = 0xFFFF;

class PartialTokenPool {
 public:
  // An empty pool of `capacity` tokens; wait_ms is kept for the holder's
  // wait for a token. The wake-up is delivered on `executor`.
  PartialTokenPool(std::uint32_t capacity, std::uint64_t wait_ms, const boost::asio::any_io_executor& executor);

  // Always admits the token: sheds expired ones first, then evicts the
  // oldest when the pool is at capacity (one per push), with an audit
  // event for each eviction. A token landing in an empty pool signals the
  // wake-up once.
  void push(PartialToken token);

  // In a full pool, drops the oldest token that no longer counts as stock
  // at `now_secs` (fresh_stock), quietly: the precompute deals a fresh
  // token for each one that turned stale, and that delivery replaces it
  // rather than evicting stock. True when one was dropped. A pool of
  // capacity 0 holds no stock and keeps its evictions.
  bool retire_stale(std::uint64_t now_secs);

  // The oldest unexpired token, or nothing. Never waits.
  std::optional<PartialToken> try_pop();

  // Drops every token whose expires_at is not in the future; how many.
  std::size_t shed_expired();
  // The same, with an audit event when anything was dropped.
  std::size_t shed_and_log();

  // Drops (and so wipes) every token.
  void clear() { tokens_.clear(); }

  // Waits for the next wake-up; one that came while nobody waited is kept.
  boost::asio::awaitable<void> notified();
  // Takes a pending wake-up without waiting; false when there is none.
  bool take_notification();

  // The tokens that still count as stock at `now_secs` (fresh_stock), and
  // the Unix second at which the first of them stops counting (none when no
  // token counts).
  struct Stock {
    std::size_t fresh = 0;
    std::optional<std::uint64_t> next_stale;
  };
  Stock stock(std::uint64_t now_secs) const;

  std::size_t size() const { return tokens_.size(); }
  std::uint32_t capacity() const { return capacity_; }
  std::uint64_t wait_ms() const { return wait_ms_; }

 private:
  // Room for `capacity` tokens (at most kReservedTokens) is made up front,
  // so pushes below the bound never allocate up to what the precompute can
  // be asked to fill; beyond that it grows as tokens come, doubling, never
  // past the bound. A zero-capacity pool's one token makes it grow too.
  boost::circular_buffer<PartialToken> tokens_;
  // At most one stored wake-up, like a permit.
  brelk::async::Channel<bool> notify_;
  std::uint64_t wait_ms_;
  std::uint32_t capacity_;
};

// Lower-case hex, two digits per byte (for log fields).
std::string hex_prefix(std::span<const std::uint8_t> bytes);

}  // namespace vesk_tqs_jit::pool
