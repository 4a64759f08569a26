// Which JIT seat holds each human-approval request the precompute relayed
// to its authenticator, so that the answer goes back to that seat alone —
// for as long as an answer can still be taken there, and no longer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tqs_common/pending.hpp"

namespace vesk_tqs_precompute_bin::runtime {

class ApprovalRoutes {
 public:
  // What a seat holds at most: a JIT keeps no more requests than its hold
  // table's bound, so past it a seat's routes include ones whose holds are
  // gone, the oldest first.
  static constexpr std::size_t kRoutesPerSeat = vesk_tqs_common::partial_token::kPendingTableLimit;

  // Records the route of `pending_id` to `seat`, relayed at `now` (Unix
  // seconds) for the session `session_id`, replacing any earlier one. The
  // route lasts as long as its hold (a hold's lifetime from `now`). A seat
  // at its bound gives up its oldest route first; how many routes that
  // dropped (0 or 1).
  std::size_t record(const std::string& pending_id, std::uint8_t seat, std::uint64_t session_id, std::uint64_t now);

  // Takes the route of `pending_id` out: its seat, or nothing when there is
  // none or its hold's lifetime has passed by `now`.
  std::optional<std::uint8_t> take(const std::string& pending_id, std::uint64_t now);

  // Drops the routes whose holds' lifetimes have passed by `now`; how many.
  std::size_t expire(std::uint64_t now);
  // Drops the routes of `seat` (another JIT took it: the old one's holds
  // are gone); how many.
  std::size_t drop_seat(std::uint8_t seat);
  // Drops the routes of every session but `session_id` (a JIT given a new
  // session gives up the holds of the one it replaced); how many.
  std::size_t keep_session(std::uint64_t session_id);
  // Drops every route (a drain gives up the holds of the drained session);
  // how many.
  std::size_t clear();

  // When the earliest route's hold ends: it is dropped once `now` is past
  // this (Unix seconds).
  std::optional<std::uint64_t> next_expiry() const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::uint8_t seat = 0;
    std::uint64_t session_id = 0;
    std::uint64_t expires_at = 0;
    std::uint64_t order = 0;  // when it was recorded, for the seat's oldest
  };
  using Routes = std::map<std::string, Route>;
  // Routes in the order their holds end, then in the order they came.
  using ByExpiry = std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>;

  void erase(Routes::iterator it);
  template <class Drop>
  std::size_t erase_if(Drop drop);

  Routes routes_;
  ByExpiry by_expiry_;
  std::array<std::size_t, 256> per_seat_{};
  std::uint64_t next_order_ = 0;
};

}  // namespace vesk_tqs_precompute_bin::runtime
