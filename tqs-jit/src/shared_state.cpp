/*
 * Builds and resets the state that the minting coroutines share: session material, token pool,
 * pending holds and cached approvals. Draining raises the suspension flag and then replaces the
 * whole pool through swap_pool, which also signals the stock change. Purging a session removes its
 * cached approvals and then denies its open holds. The pool, the cache and the pending map are
 * each changed under their own mutex, and no function here holds two of them at once.
 */
#include "tqs_jit/shared_state.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vesk_tqs_jit::state {

namespace log = brelk::log;
namespace pt = vesk_tqs_common::partial_token;

std::shared_ptr<SharedTimedWriter> link_writer(std::shared_ptr<Socket> socket) {
  return std::make_shared<SharedTimedWriter>(std::move(socket), kLinkWriteLimit,
                                        vesk_ipc::timed_write::OnExpiry::ShutdownWrite);
}

// Shifting fixes the byte order as lowest byte first on any host: id 0x0102 is hashed as 02 01
// followed by six zero bytes.
std::size_t SessionIdHash::operator()(std::uint64_t id) const noexcept {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
  return keyed(std::string_view(bytes, 8));
}

// Capacity, wait time and executor are stored beside the pool because swap_pool needs them to
// build an equal replacement.
JitSharedState::JitSharedState(TqsSessionMaterial initial, std::uint32_t capacity, std::uint64_t wait_ms,
                               const asio::any_io_executor& ex)
    : material(std::move(initial)),
      pool(std::in_place, capacity, wait_ms, ex),
      intents(0, SessionIdHash{}),
      pending(pt::new_pending_entries()),
      approval_cache(pt::new_approval_cache()),
      stock_changed(ex, 1),
      pool_capacity(capacity),
      pool_wait_ms(wait_ms),
      executor(ex) {}

asio::awaitable<std::size_t> JitSharedState::swap_pool() {
  auto guard = co_await pool.mutex.lock();
  // Taken before emplace destroys the old pool and its tokens. It includes tokens that have
  // expired but were not yet shed.
  const std::size_t count = pool.value->size();
  // A fresh pool also drops a wake-up the old one still held.
  pool.value.emplace(pool_capacity, pool_wait_ms, executor);
  note_stock(true);
  co_return count;
}

void JitSharedState::note_stock(bool taken) {
  // The flag is set before the wake-up goes out, so whoever wakes finds it already true. Nothing
  // is cleared when `taken` is false.
  if (taken) stock_taken.store(true);
  bool wake = true;
  stock_changed.try_send(wake);  // a wake-up already stored stands
}

TqsSessionMaterial material_from_session_init(const vesk_ipc::messages::precompute_jit::SessionInitMessage& msg) {
  TqsSessionMaterial m;
  m.audience.assign(msg.audience.begin(), msg.audience.end());
  m.client_id.assign(msg.client_id.begin(), msg.client_id.end());
  m.session_id = msg.session_id;
  // Without a text form the decimal id is used, so session 42 becomes "42".
  m.session_id_text = msg.session_id_text ? *msg.session_id_text : std::to_string(msg.session_id);
  m.policy_epoch = msg.policy_epoch;
  // The message is const and keeps its own keys; the material gets separate clones.
  m.k_priv = msg.k_priv.clone();
  m.verifier_secret = msg.verifier_secret.clone();
  m.sek_public = msg.sek_public_bytes;
  m.pop_priv = msg.pop_priv.clone();
  return m;
}

asio::awaitable<std::uint16_t> drain_pool_and_suspend(JitSharedState& st) {
  // Set before the first co_await, because other coroutines can run while this one waits for the
  // pool's mutex. The flag stays set on return.
  st.minting_suspended.store(true);
  st.drains.fetch_add(1);
  const std::size_t count = co_await st.swap_pool();
  co_return static_cast<std::uint16_t>(count);
}

asio::awaitable<void> purge_session(JitSharedState& st, std::uint64_t session_id) {
  std::uint64_t purged_approvals = 0;
  {
    // The inner scope releases the cache's mutex before the pending map's is awaited.
    auto guard = co_await st.approval_cache->mutex.lock();
    purged_approvals = std::erase_if(st.approval_cache->map,
                                     [&](const auto& kv) { return kv.first.session_id == session_id; });
  }
  std::uint64_t invalidated = 0;
  {
    auto guard = co_await st.pending->mutex.lock();
    for (auto& [id, entry] : st.pending->map) {
      // Holds already approved, denied or expired keep their outcome; only open ones are denied.
      if (entry.session_id != session_id || entry.status != pt::PendingStatus::Pending) continue;
      // The entry stays in the map as Denied, so a late answer finds a settled hold with its
      // reason instead of an unknown id.
      entry.status = pt::PendingStatus::Denied;
      entry.resolution = pt::PendingResolution{std::nullopt, std::string("session_replaced"), false,
                                               pt::PendingStatus::Denied};
      ++invalidated;
    }
  }
  // A purge that changed nothing leaves no audit event.
  if (purged_approvals == 0 && invalidated == 0) co_return;
  log::warn(log::kAuditTarget,
            "§3313 — session replaced: purged cached approvals + invalidated pending entries (→ Denied, "
            "reason=session_replaced). Late resolutions for these pending_ids will be discarded.",
            {log::field("event", "tqs.ciba.session_replaced_purge"), log::field("old_session_id", session_id),
             log::field("purged_approvals", purged_approvals), log::field("invalidated_pending", invalidated)});
}

// Gives 16 characters at most; shorter input gives two per byte, and empty input an empty string.
std::string to_hex_8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace vesk_tqs_jit::state
