/*
 * Keeps a bounded first-in, first-out stock of partial tokens. push adds at the back and try_pop
 * hands out the front, and both drop expired tokens before they look at what is left. A push that
 * finds the pool empty leaves a single wake-up in a one-slot channel, which notified waits for and
 * take_notification collects without waiting. stock and retire_stale judge tokens by freshness, a
 * separate test from expiry, at a time the caller supplies. No method here takes a lock, so calls
 * must be serialised from outside.
 */
#include "tqs_jit/pool.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "tqs_common/clock.hpp"

namespace vesk_tqs_jit::pool {

namespace log = brelk::log;

namespace {
constexpr std::string_view kTarget = "vesk_tqs_jit::pool";
}

// The buffer starts at the smaller of the bound and kReservedTokens; push grows it towards the
// bound later.
PartialTokenPool::PartialTokenPool(std::uint32_t capacity, std::uint64_t wait_ms,
                                   const boost::asio::any_io_executor& executor)
    : tokens_(std::min(capacity, kReservedTokens)), notify_(executor, 1), wait_ms_(wait_ms), capacity_(capacity) {}

// A token whose expires_at equals the current second counts as expired: one expiring at 100 goes
// when the clock reads 100.
std::size_t PartialTokenPool::shed_expired() {
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  const std::size_t before = tokens_.size();
  // Keeps the live tokens in their order.
  auto live_end = std::remove_if(tokens_.begin(), tokens_.end(),
                                 [now](const PartialToken& t) { return t.expires_at <= now; });
  tokens_.erase(live_end, tokens_.end());
  return before - tokens_.size();
}

std::size_t PartialTokenPool::shed_and_log() {
  const std::size_t shed = shed_expired();
  if (shed > 0)
    log::warn(log::kAuditTarget, "shed expired PartialTokens from the pool before serving a mint",
              {log::field("event", "tqs.jit.pool_shed_expired"), log::field("shed", std::uint64_t{shed}),
               log::field("depth", std::uint64_t{tokens_.size()})});
  return shed;
}

std::optional<PartialToken> PartialTokenPool::try_pop() {
  shed_and_log();
  // Shedding ran just before, so a front token that exists was unexpired at that reading of the
  // clock.
  if (tokens_.empty()) return std::nullopt;
  PartialToken front = std::move(tokens_.front());
  tokens_.pop_front();
  return front;
}

void PartialTokenPool::push(PartialToken token) {
  // Expired tokens go first, so they make room before a live one has to be evicted.
  if (const std::size_t shed = shed_expired(); shed > 0)
    log::debug(kTarget, "pool shed expired on push",
               {log::field("shed", std::uint64_t{shed}), log::field("depth", std::uint64_t{tokens_.size()})});
  // With capacity 2 and A, B held, pushing C drops A and leaves B, C. A zero-capacity pool enters
  // here on each push, even when there is nothing to evict.
  if (tokens_.size() >= capacity_) {
    std::vector<log::Field> fields{log::field("event", "tqs.jit.pool_evicted"),
                                   log::field("capacity", std::uint64_t{capacity_})};
    if (!tokens_.empty()) {
      // The jti must be read before pop_front destroys the token; only its first four bytes reach
      // the log.
      fields.push_back(log::field("jti", hex_prefix(std::span(tokens_.front().jti).first(4))));
      tokens_.pop_front();  // dropped, and so wiped
    }
    // The precompute deals only what the pool lacks, so a full pool losing
    // stock to a push is news: tokens seeded past the bound, or deliveries
    // beyond what the pool reported.
    log::warn(log::kAuditTarget, "pool at capacity — evicted the oldest PartialToken to admit a newer one",
              std::move(fields));
  }
  // Read after shedding and eviction, so a push that replaces the pool's last token also sends a
  // wake-up.
  const bool was_empty = tokens_.empty();
  if (tokens_.full()) {
    // Past the reservation the buffer doubles, never beyond the bound (a
    // zero-capacity pool holds its one token).
    const std::size_t bound = std::max<std::size_t>(capacity_, 1);
    // Doubling takes 4 slots to 8, or to 6 when the bound is 6. The "+ 1" matters at zero slots,
    // where doubling would stay at zero.
    tokens_.set_capacity(std::min(bound, std::max<std::size_t>(tokens_.capacity() * 2, tokens_.capacity() + 1)));
  }
  tokens_.push_back(std::move(token));
  if (was_empty) {
    bool permit = true;
    notify_.try_send(permit);  // a wake-up already stored stands
  }
}

bool PartialTokenPool::retire_stale(std::uint64_t now_secs) {
  // Below the bound there is already room for a fresh token, so stale ones stay in stock.
  if (capacity_ == 0 || tokens_.size() < capacity_) return false;
  auto stale = std::find_if(tokens_.begin(), tokens_.end(), [now_secs](const PartialToken& t) {
    return !vesk_tqs_common::partial_token::fresh_stock(t, now_secs);
  });
  if (stale == tokens_.end()) return false;
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "stale PartialToken retired for a fresh one",
               {log::field("jti", hex_prefix(std::span(stale->jti).first(4))),
                log::field("depth", std::uint64_t{tokens_.size() - 1})});
  // Removes at most one token per call, the stale one nearest the front.
  tokens_.erase(stale);  // dropped, and so wiped
  return true;
}

PartialTokenPool::Stock PartialTokenPool::stock(std::uint64_t now_secs) const {
  Stock s;
  for (const auto& t : tokens_) {
    if (!vesk_tqs_common::partial_token::fresh_stock(t, now_secs)) continue;
    ++s.fresh;
    const std::uint64_t at = vesk_tqs_common::partial_token::stale_at(t);
    // Fresh tokens going stale at 50 and 40 give fresh = 2 and next_stale = 40; with no fresh
    // token next_stale stays empty.
    if (!s.next_stale || at < *s.next_stale) s.next_stale = at;
  }
  return s;
}

boost::asio::awaitable<void> PartialTokenPool::notified() { co_await notify_.receive(); }

bool PartialTokenPool::take_notification() { return notify_.try_receive().has_value(); }

std::string hex_prefix(std::span<const std::uint8_t> bytes) { return brelk::codec::hex_encode(bytes); }

}  // namespace vesk_tqs_jit::pool
