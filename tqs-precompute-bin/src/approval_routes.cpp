/*
 * Remembers which JIT seat holds each pending approval, so that its answer can be sent back there.
 * A route lives in a map by pending id, in an expiry index sorted by expiry time and then
 * insertion order, and in a per-seat count. These must change together, so single removals go
 * through erase() and only clear() empties them directly.
 */
#include "tqs_precompute_bin/approval_routes.hpp"

#include <limits>

#include "tqs_common/pending.hpp"

namespace vesk_tqs_precompute_bin::runtime {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Reads the expiry key and the seat from the route before removing it from the map, since the
// iterator is invalid afterwards.
void ApprovalRoutes::erase(Routes::iterator it) {
  by_expiry_.erase({it->second.expires_at, it->second.order});
  --per_seat_[it->second.seat];
  routes_.erase(it);
}

template <class Drop>
std::size_t ApprovalRoutes::erase_if(Drop drop) {
  std::size_t n = 0;
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto here = it++;
    if (!drop(here->second)) continue;
    erase(here);
    ++n;
  }
  return n;
}

std::size_t ApprovalRoutes::record(const std::string& pending_id, std::uint8_t seat, std::uint64_t session_id,
                                   std::uint64_t now) {
  // A repeated id gives up its old route first, so it neither counts twice against the seat nor
  // leaves a stale expiry entry.
  if (auto it = routes_.find(pending_id); it != routes_.end()) erase(it);
  std::size_t dropped = 0;
  if (per_seat_[seat] >= kRoutesPerSeat) {
    auto oldest = routes_.end();
    for (auto it = routes_.begin(); it != routes_.end(); ++it)
      if (it->second.seat == seat && (oldest == routes_.end() || it->second.order < oldest->second.order)) oldest = it;
    if (oldest != routes_.end()) {
      erase(oldest);
      dropped = 1;
    }
  }
  // The hold was made before its relay reached us: it ends no later.
  const Route route{seat, session_id, saturating_add(now, vesk_tqs_common::partial_token::kPendingHoldSecs),
                    next_order_++};
  by_expiry_.emplace(std::pair{route.expires_at, route.order}, pending_id);
  routes_.emplace(pending_id, route);
  ++per_seat_[seat];
  return dropped;
}

std::optional<std::uint8_t> ApprovalRoutes::take(const std::string& pending_id, std::uint64_t now) {
  auto it = routes_.find(pending_id);
  if (it == routes_.end()) return std::nullopt;
  const Route route = it->second;
  // The route is used up even when the answer is late, so a second answer for the same id finds
  // nothing.
  erase(it);
  // A JIT takes an answer up to its hold's last second, and not after.
  if (now > route.expires_at) return std::nullopt;
  return route.seat;
}

std::size_t ApprovalRoutes::expire(std::uint64_t now) {
  std::size_t n = 0;
  // Strictly less, to agree with take(): a route expiring at 100 survives now = 100 and goes at
  // 101.
  while (!by_expiry_.empty() && by_expiry_.begin()->first.first < now) {
    erase(routes_.find(by_expiry_.begin()->second));
    ++n;
  }
  return n;
}

std::size_t ApprovalRoutes::drop_seat(std::uint8_t seat) {
  if (per_seat_[seat] == 0) return 0;
  return erase_if([seat](const Route& r) { return r.seat == seat; });
}

std::size_t ApprovalRoutes::keep_session(std::uint64_t session_id) {
  return erase_if([session_id](const Route& r) { return r.session_id != session_id; });
}

std::size_t ApprovalRoutes::clear() {
  const std::size_t n = routes_.size();
  routes_.clear();
  by_expiry_.clear();
  per_seat_.fill(0);
  return n;
}

std::optional<std::uint64_t> ApprovalRoutes::next_expiry() const {
  if (by_expiry_.empty()) return std::nullopt;
  return by_expiry_.begin()->first.first;
}

}  // namespace vesk_tqs_precompute_bin::runtime
