// What the tasks of one JIT daemon share: its session material, its token
// pool, the policy the precompute last sent, the holds and cached approvals,
// and the write half of the precompute link. Every mutable field has its own
// FIFO async lock, held only while the field is read or changed; the flags
// are atomics read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async_channel.hpp"
#include "common/async_lock.hpp"
#include "core/idp_binding.hpp"
#include "ipc/framing.hpp"
#include "ipc/link_loss.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/timed_write.hpp"
#include "tqs_common/pending.hpp"
#include "tqs_common/session.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_jit/pool.hpp"

namespace vesk_tqs_jit::state {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using vesk_core::idp_binding::IdpBindingRequirement;
using vesk_tqs_common::session::CachedIntent;
using vesk_tqs_common::session::TqsSessionMaterial;
using vesk_tqs_common::finalize::CeilingEmbed;
using vesk_tqs_jit::pool::PartialTokenPool;

// The log target of the daemon's own events.
inline constexpr std::string_view kTarget = "vesk_tqs_jit_bin::runtime";

// A value behind its own lock.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
  brelk::async::Mutex mutex;
  T value;
};

// A link's write half is the kit's SharedTimedWriter: one whole frame at a
// time, so frames of different tasks never interleave, each within
// kLinkWriteLimit, on a socket shared with the link's reader.
using vesk_ipc::timed_write::SharedTimedWriter;

// A peer (the assembler, the precompute) that stops reading must not hold a
// writer, and every task queued behind it, for ever: past this limit the
// link is shut for writing, and the peer sees it end.
inline constexpr auto kLinkWriteLimit = std::chrono::seconds(5);

// The writer of one link, under kLinkWriteLimit.
std::shared_ptr<SharedTimedWriter> link_writer(std::shared_ptr<Socket> socket);

// Session ids are ours, not a peer's, but the map is keyed at random all the
// same, like the other tables.
struct SessionIdHash {
  vesk_tqs_common::partial_token::RandomKeyedHash keyed;
  std::size_t operator()(std::uint64_t id) const noexcept;
};
using IntentMap = std::unordered_map<std::uint64_t, CachedIntent, SessionIdHash>;

struct JitSharedState {
  JitSharedState(TqsSessionMaterial initial, std::uint32_t capacity, std::uint64_t wait_ms,
                 const asio::any_io_executor& executor);

  Locked<TqsSessionMaterial> material;
  // Always engaged; optional only so a drain can build the replacement in
  // place (the pool itself cannot be moved).
  Locked<std::optional<PartialTokenPool>> pool;
  Locked<IntentMap> intents;
  std::atomic<bool> minting_suspended{false};
  // Counts the drains (DrainPool, the link's loss). A request reads it
  // before it reads minting_suspended, and again once it holds its token: a
  // drain in between means the action ceiling it checked may be a previous
  // session's, and it is refused. A drain sets minting_suspended first and
  // then counts, so a request that reads the new count also sees the
  // suspension (or its lifting, which comes only once the new session's
  // policy is in place).
  std::atomic<std::uint64_t> drains{0};
  // Whether a mint policy (PolicyUpdate) has arrived. Until one does, the
  // ceiling and the approval gate below are mere defaults, and a production
  // JIT mints nothing; seeded development mode, which has no precompute to
  // send one, starts with it set.
  std::atomic<bool> mint_policy_known{false};
  std::atomic<bool> require_intent_capture{true};
  Locked<std::vector<std::string>> allowed_actions;
  std::atomic<bool> require_ciba{false};
  Locked<std::vector<std::string>> ciba_actions;
  Locked<std::optional<std::vector<std::uint8_t>>> idp_binding;
  Locked<IdpBindingRequirement> idp_binding_requirement{IdpBindingRequirement::None};
  vesk_tqs_common::partial_token::PendingEntries pending;
  vesk_tqs_common::partial_token::ApprovalCache approval_cache;
  // Production mode only; never replaced.
  std::shared_ptr<SharedTimedWriter> precompute_writer;
  // Tells a failed write to a peer that may have hung up as this daemon's
  // stop begins (vesk_ipc::link_loss); set by the start-up before any task
  // runs. Without one such a failure is told at once.
  std::shared_ptr<vesk_ipc::link_loss::Reporter> link_losses;
  CeilingEmbed ceiling_embed = CeilingEmbed::Digest;
  bool ciba_enabled = false;

  // Wakes the report of the pool's stock to the precompute (production
  // mode): at most one wake-up is stored. `stock_taken` says a token left
  // the pool (a take or a swap) since the last report.
  brelk::async::Channel<bool> stock_changed;
  std::atomic<bool> stock_taken{false};
  void note_stock(bool taken);

  // Settings of a replacement pool.
  std::uint32_t pool_capacity = 32;
  std::uint64_t pool_wait_ms = 500;
  asio::any_io_executor executor;

  // Replaces the pool by an empty one of the same settings under its lock;
  // the number of tokens dropped (and so wiped).
  asio::awaitable<std::size_t> swap_pool();
};

// The material a JIT holds for a SessionInit: the message's session, keys and
// texts (its session-id text, else the decimal session id); the session root
// and audience hash stay zero, since a JIT is never given them.
TqsSessionMaterial material_from_session_init(const vesk_ipc::messages::precompute_jit::SessionInitMessage& msg);

// Sets minting_suspended, counts the drain, then empties the pool; the
// count dropped, as the 16-bit value the acknowledgement carries.
asio::awaitable<std::uint16_t> drain_pool_and_suspend(JitSharedState& st);

// Invalidates what a replaced or drained session left: its cached approvals
// are removed, its still-pending holds denied with "session_replaced". The
// two locks are taken one after the other, never together. Logs an audit
// event only when something changed.
asio::awaitable<void> purge_session(JitSharedState& st, std::uint64_t session_id);

// The first 8 bytes as 16 lower-case hex digits.
std::string to_hex_8(std::span<const std::uint8_t> bytes);

}  // namespace vesk_tqs_jit::state
