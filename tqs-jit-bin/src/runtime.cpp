#include "tqs_jit_bin/runtime.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/async_channel.hpp"
#include "common/async_contain.hpp"
#include "common/async_daemon.hpp"
#include "common/async_receive.hpp"
#include "common/async_flag.hpp"
#include "common/async_oneshot.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/async_task_group.hpp"
#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "ipc/backoff.hpp"
#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"
#include "ipc/link_loss.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/destination_policy.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/render.hpp"
#include "ipc/peer_auth.hpp"
#include "ipc/server.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_common/pending.hpp"
#include "tqs_jit/holds.hpp"
#include "tqs_jit/mint_service.hpp"
#include "tqs_jit/shared_state.hpp"
#include "tqs_jit_bin/config.hpp"
#include "tqs_common/precompute.hpp"

namespace vesk_tqs_jit_bin::runtime {

namespace {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace pj = vesk_ipc::messages::precompute_jit;
namespace as = vesk_ipc::messages::assembler;
namespace framing = vesk_ipc::framing;
namespace link_loss = vesk_ipc::link_loss;
namespace ph = vesk_proc_hardening;
namespace st = vesk_tqs_jit::state;
using vesk_ipc::handshake::IpcRole;
using vesk_tqs_common::session::TqsSessionMaterial;
using vesk_tqs_jit::state::JitSharedState;
using vesk_tqs_jit::state::kTarget;
using vesk_ipc::timed_write::SharedTimedWriter;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Strand = asio::any_io_executor;  // a strand (brelk::async::strand_for)

constexpr std::size_t kInboundCapacity = 64;
constexpr std::size_t kSeedCount = 10;
// A silent assembler must not hold up the loop: its hello runs off the loop
// and is given this long.
constexpr auto kHandshakeDeadline = std::chrono::seconds(5);
// Assembler connections open at once (one per seat is the rule; a restarted
// assembler briefly makes two); one more is closed at once, unread.
constexpr std::size_t kMaxAssemblerConnections = 16;

// ---- inbound messages ---------------------------------------------------------

struct InboundPrecompute {
  pj::PrecomputeToJitMessage message;
};
struct InboundPolicy {
  as::DestinationPolicyForward policy;
};
using InboundMsg = std::variant<InboundPrecompute, InboundPolicy>;
using InboundChannel = brelk::async::Channel<InboundMsg>;

// Reads the precompute's frames and hands them to the loop in order. The end
// of the link becomes a DrainPool of the current session. Minting stops at
// once; a precompute that went away as this daemon's own stop follows (a
// host's stop signals both) is part of that stop, which drains the pool
// itself, so the drain is not reported as the link's loss.
asio::awaitable<void> precompute_reader_loop(std::shared_ptr<Socket> socket, std::shared_ptr<InboundChannel> inbound,
                                             std::shared_ptr<JitSharedState> state, brelk::async::ShutdownFlag flag) {
  for (;;) {
    auto frame = co_await framing::read_frame(*socket);
    if (!frame) {
      log::info(kTarget, "Precompute connection closed: " + frame.error().message());
      state->minting_suspended.store(true);
      const bool stop_follows = co_await link_loss::part_of_stop(frame.error(), flag);
      if (stop_follows) {
        inbound->close();
        co_return;
      }
      std::uint64_t session_id = 0;
      {
        auto guard = co_await state->material.mutex.lock();
        session_id = state->material.value.session_id;
      }
      InboundMsg drain{InboundPrecompute{pj::PrecomputeToJitMessage{pj::DrainPoolMessage{session_id}}}};
      if (!co_await inbound->send(std::move(drain)))
        log::warn(kTarget, "failed to route synthetic DrainPool after Precompute EOF");
      inbound->close();
      co_return;
    }
    InboundMsg msg;
    if (frame->type == as::type::kDestinationPolicyForward) {
      auto policy = as::DestinationPolicyForward::decode(frame->payload.span());
      if (!policy) {
        log::warn(kTarget, "DestinationPolicyForward parse: " + policy.error().message());
        continue;
      }
      msg = InboundPolicy{std::move(*policy)};
    } else {
      auto parsed = pj::parse_precompute_to_jit(frame->type, frame->payload.span());
      if (!parsed) {
        log::warn(kTarget, "Precompute parse error: " + parsed.error().message());
        continue;
      }
      msg = InboundPrecompute{std::move(*parsed)};
    }
    if (!co_await inbound->send(std::move(msg))) co_return;
  }
}

// Closes an assembler connection whose task has ended: the assembler sees
// the end of the stream, and the descriptor is released at once.
void close_connection(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<framing::Result<void>> write_encoded(SharedTimedWriter& w, const vesk_ipc::messages::Encoded& e) {
  co_return co_await w.write_frame(e.type, e.body.span());
}

// ---- the stock report -----------------------------------------------------------

// Tells the precompute what this pool holds, so that it deals only what the
// pool lacks instead of a token every tick into a full pool: a PoolState
// (the fresh tokens, the bound) once at the start, whenever a token has left
// the pool (a mint's take, a swap or drain), and whenever tokens stop
// counting as stock with age. Pushes only wake it to look again when the
// next token turns stale. Ends with the daemon or with the link.
asio::awaitable<void> report_stock(std::shared_ptr<JitSharedState> state, std::uint8_t seat,
                                   brelk::async::ShutdownFlag flag) {
  auto ex = co_await asio::this_coro::executor;
  const auto clamp = [](std::uint64_t n) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 0xFFFF)); };
  std::optional<std::size_t> seen;  // the stock at the last look
  for (;;) {
    const bool taken = state->stock_taken.exchange(false);
    const std::uint64_t now = vesk_tqs_common::clock::now_secs();
    vesk_tqs_jit::pool::PartialTokenPool::Stock stock;
    {
      auto g = co_await state->pool.mutex.lock();
      stock = state->pool.value->stock(now);
    }
    if (!seen || taken || stock.fresh < *seen) {
      const auto msg = pj::PoolStateMessage{seat, clamp(stock.fresh), clamp(state->pool_capacity)}.encode();
      if (auto w = co_await write_encoded(*state->precompute_writer, msg); !w) {
        // A precompute stopped with this daemon is no fault (see the reader).
        const bool stop_follows = co_await link_loss::part_of_stop(w.error(), flag);
        if (stop_follows) co_return;
        log::warn(kTarget, "PoolState write to Precompute failed: " + w.error().message());
        co_return;
      }
      if (log::enabled(log::Level::Trace, kTarget))
        log::trace(kTarget, "PoolState sent to Precompute", {log::field("available", std::uint64_t{stock.fresh})});
    }
    seen = stock.fresh;
    // A token's times come from the precompute: one far in the future must
    // not wrap into a timer that is always due.
    asio::steady_timer stale(ex, stock.next_stale ? brelk::durations::deadline_after_secs(
                                                        std::chrono::steady_clock::now(), *stock.next_stale - now)
                                                  : std::chrono::steady_clock::time_point::max());
    auto picked =
        co_await brelk::async::select(flag.wait_or_cancelled(), state->stock_changed.receive_or_cancelled(),
                                      brelk::async::expiry(stale));
    if (picked.first == 0 || flag.is_set() || flag.closed()) co_return;
  }
}

// ---- the loop -------------------------------------------------------------------

// An assembler connection whose hello completed, for the loop's steps. The
// accepting task waits until `done` is dropped, as the connection's task
// ends (after any wait for a stop that may explain its end), so the
// connection counts against the socket's cap until then: the cap bounds the
// tasks alive, whatever the rate at which connections come and go.
struct Handshaken {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<brelk::async::OneshotSender<bool>> done;
};
using HandshakenChannel = brelk::async::Channel<Handshaken>;

// Where minting stands after a drain. A drain (a suspension, a revoke, the
// link's loss) stands until a ResumePool of the same session, or until the
// session that replaces the drained one has its own mint policy: a new
// session's SessionInit does not lift it by itself, since until that
// session's first PolicyUpdate the ceiling and the approval gate in force
// are the drained session's.
enum class AfterDrain {
  None,            // no drain stands
  Drained,         // drained; no new session yet
  AwaitingPolicy,  // a new session came after the drain; its mint policy not yet
};

struct Loop {
  std::shared_ptr<JitSharedState> state;
  std::optional<as::DestinationPolicyForward> cached_policy;
  // The newest connection's writer, held by its task alone: once that task
  // ends the writer is gone, and nothing more is written there.
  std::weak_ptr<SharedTimedWriter> assembler_writer;
  bool pool_warmed = false;
  bool policy_forwarded = false;
  bool active_sent = false;
  bool opt_out = false;
  std::uint8_t seat = 0;
  Strand strand;
  brelk::async::TaskGroup* connections = nullptr;
  brelk::async::ShutdownFlag flag;
  std::shared_ptr<link_loss::Reporter> losses;
  AfterDrain after_drain = AfterDrain::None;

  asio::awaitable<void> on_message(InboundMsg msg);
  asio::awaitable<void> on_precompute(pj::PrecomputeToJitMessage msg);
  asio::awaitable<void> on_policy_update(const pj::PolicyUpdateMessage& p);
  asio::awaitable<void> write_drain_ack(std::uint16_t drained);
  asio::awaitable<void> mode_signal_rule();
  // Writes the cached policy; success sets policy_forwarded and logs `forwarded`.
  asio::awaitable<void> forward_policy(SharedTimedWriter& writer, std::string_view forwarded);
  // A failed write to an assembler, told by the hang-up rule without
  // holding up the loop.
  void assembler_write_failed(const SharedTimedWriter& writer, const vesk_ipc::IpcError& error, log::Level level,
                              std::string message);
  asio::awaitable<void> on_handshaken(Handshaken h);
};

asio::awaitable<void> Loop::write_drain_ack(std::uint16_t drained) {
  if (!state->precompute_writer) co_return;
  const auto ack = pj::DrainAcknowledgedMessage{seat, drained}.encode();
  if (auto w = co_await write_encoded(*state->precompute_writer, ack); !w)
    losses->report(w.error(), {log::Level::Warn, std::string(kTarget), "DrainAcknowledged write failed: " + w.error().message(), {}});
  else
    log::info(kTarget, "DrainAcknowledged sent to Precompute", {log::field("drained_count", std::uint64_t{drained})});
}

void Loop::assembler_write_failed(const SharedTimedWriter& writer, const vesk_ipc::IpcError& error, log::Level level,
                                  std::string message) {
  // A connection whose task ended while this write was under way was closed
  // by that task, which tells its end: the write went with it, as with a
  // hang-up. (The loop and the connection tasks run in turn: the socket is
  // not touched by another thread meanwhile.)
  const bool ended = !writer.socket()->is_open();
  losses->report(ended ? vesk_ipc::IpcError::connection_closed() : error,
                 {level, std::string(kTarget), std::move(message), {}});
}

asio::awaitable<void> Loop::forward_policy(SharedTimedWriter& writer, std::string_view forwarded) {
  const auto encoded = cached_policy->encode();
  if (auto w = co_await write_encoded(writer, encoded); !w) {
    assembler_write_failed(writer, w.error(), log::Level::Warn, "policy forward to Assembler failed: " + w.error().message());
    co_return;
  }
  policy_forwarded = true;
  log::info(kTarget, forwarded);
}

asio::awaitable<void> Loop::mode_signal_rule() {
  if (!pool_warmed || !policy_forwarded || active_sent) co_return;
  const auto writer = assembler_writer.lock();
  if (!writer) co_return;
  const auto signal = as::ModeSignal{as::AssemblerMode::Active}.encode();
  if (auto w = co_await write_encoded(*writer, signal); !w) {
    assembler_write_failed(*writer, w.error(), log::Level::Error, "ModeSignal write failed: " + w.error().message());
    co_return;
  }
  active_sent = true;
  log::info(kTarget, "ModeSignal(Active) sent — pool_warmed AND policy_forwarded");
}

asio::awaitable<void> Loop::on_policy_update(const pj::PolicyUpdateMessage& p) {
  if (!opt_out) {
    state->require_intent_capture.store(p.require_intent_capture);
  } else if (p.require_intent_capture) {
    log::warn(log::kAuditTarget,
              "PolicyUpdate requires intent binding, but VESK_TQS_INTENT_BINDING_OPT_OUT is set — keeping the operator "
              "opt-out; mints stay EXPLICITLY-UNBOUND when no intent is claimed.",
              {log::field("event", "tqs.policy.intent_binding_opt_out_retained")});
  }
  state->require_ciba.store(p.require_ciba);
  {
    auto g = co_await state->ciba_actions.mutex.lock();
    state->ciba_actions.value = p.ciba_actions;
  }
  {
    auto g = co_await state->allowed_actions.mutex.lock();
    state->allowed_actions.value = p.allowed_actions;
  }
  {
    auto g = co_await state->idp_binding.mutex.lock();
    state->idp_binding.value = p.idp_binding;
  }
  {
    auto g = co_await state->idp_binding_requirement.mutex.lock();
    state->idp_binding_requirement.value = p.idp_binding_requirement;
  }
  // Last, so a mint that sees a policy known sees all of it.
  state->mint_policy_known.store(true);
  // The first policy of a session that came after a drain: minting resumes
  // under it, now that every field of it is in place.
  const bool lifts = after_drain == AfterDrain::AwaitingPolicy;
  if (lifts) {
    after_drain = AfterDrain::None;
    state->minting_suspended.store(false);
  }
  log::info(kTarget, "PolicyUpdate applied to JIT",
            {log::field("session_id", p.session_id), log::field("require_intent_capture", p.require_intent_capture),
             log::field("policy_seq", p.policy_seq),
             log::field("scope_ceiling_actions", std::uint64_t{p.allowed_actions.size()}),
             log::field("require_ciba", p.require_ciba),
             log::field("ciba_actions", std::uint64_t{p.ciba_actions.size()}),
             log::field("idp_binding", p.idp_binding.has_value()),
             log::field("idp_binding_requirement", vesk_core::idp_binding::debug_name(p.idp_binding_requirement))});
  if (lifts)
    log::info(kTarget, "minting re-enabled — the new session's mint policy has arrived",
              {log::field("session_id", p.session_id)});
}

asio::awaitable<void> Loop::on_precompute(pj::PrecomputeToJitMessage msg) {
  auto& v = msg.value;
  if (auto* init = std::get_if<pj::SessionInitMessage>(&v)) {
    std::uint64_t old_id = 0;
    {
      auto g = co_await state->material.mutex.lock();
      old_id = state->material.value.session_id;
      state->material.value = st::material_from_session_init(*init);
    }
    const std::size_t discarded = co_await state->swap_pool();
    co_await vesk_tqs_jit::state::purge_session(*state, old_id);
    log::info(kTarget,
              "§7.6.1 SessionInit re-key applied — JIT re-keyed for the renewed session, old-session pool drained",
              {log::field("old_session_id", old_id), log::field("new_session_id", init->session_id),
               log::field("new_epoch", init->policy_epoch), log::field("discarded", std::uint64_t{discarded})});
    // A new session after a drain is a fresh registration: the drain of the
    // old one does not carry over, but minting waits for the new session's
    // own mint policy (the one in force is the drained session's). A renewal
    // with no drain standing keeps minting under the policy in force.
    if (init->session_id != old_id && after_drain != AfterDrain::None) {
      after_drain = AfterDrain::AwaitingPolicy;
      log::info(kTarget, "minting stays suspended until the new session's mint policy arrives",
                {log::field("session_id", init->session_id)});
    }
  } else if (auto* push = std::get_if<pj::PartialTokenPushMessage>(&v)) {
    auto token = vesk_tqs_common::partial_token::PartialToken::from_push(std::move(*push));
    std::uint64_t sid = 0, epoch = 0;
    {
      auto g = co_await state->material.mutex.lock();
      sid = state->material.value.session_id;
      epoch = state->material.value.policy_epoch;
    }
    // A token made under other keys would mint a token nobody can verify.
    if (token.session_id != sid || token.policy_epoch != epoch) {
      log::warn(log::kAuditTarget, "PartialToken for another session or epoch — dropped (zeroized)",
                {log::field("event", "tqs.jit.partial_session_mismatch"), log::field("token_session_id", token.session_id),
                 log::field("token_policy_epoch", token.policy_epoch), log::field("session_id", sid),
                 log::field("policy_epoch", epoch)});
      co_return;
    }
    {
      // A delivery that follows a stock report replaces a token that turned
      // stale (it no longer counted): that one makes room, not fresh stock.
      auto g = co_await state->pool.mutex.lock();
      state->pool.value->retire_stale(vesk_tqs_common::clock::now_secs());
      state->pool.value->push(std::move(token));
    }
    state->note_stock(false);
    if (!pool_warmed) {
      pool_warmed = true;
      log::info(kTarget, "Pool warmed — first PartialToken received");
    }
  } else if (auto* kp = std::get_if<pj::KPrivUpdateMessage>(&v)) {
    std::uint64_t old_epoch = 0;
    {
      auto g = co_await state->material.mutex.lock();
      old_epoch = state->material.value.policy_epoch;
      state->material.value.k_priv = kp->new_k_priv.clone();
      state->material.value.policy_epoch = kp->new_policy_epoch;
    }
    const std::size_t discarded = co_await state->swap_pool();
    log::info(kTarget, "KPrivUpdate applied — session material updated, old-epoch pool drained",
              {log::field("old_epoch", old_epoch), log::field("new_epoch", kp->new_policy_epoch),
               log::field("discarded", std::uint64_t{discarded})});
  } else if (auto* drain = std::get_if<pj::DrainPoolMessage>(&v)) {
    const std::uint16_t drained = co_await vesk_tqs_jit::state::drain_pool_and_suspend(*state);
    after_drain = AfterDrain::Drained;
    co_await vesk_tqs_jit::state::purge_session(*state, drain->session_id);
    log::warn(kTarget, "DrainPool — pool zeroized, minting suspended (§40.7.5)",
              {log::field("session_id", drain->session_id), log::field("drained_count", std::uint64_t{drained})});
    co_await write_drain_ack(drained);
  } else if (auto* resume = std::get_if<pj::ResumePoolMessage>(&v)) {
    if (after_drain == AfterDrain::AwaitingPolicy) {
      log::info(kTarget, "ResumePool — minting stays suspended until the new session's mint policy arrives",
                {log::field("session_id", resume->session_id)});
    } else {
      after_drain = AfterDrain::None;
      state->minting_suspended.store(false);
      log::info(kTarget, "ResumePool — minting re-enabled (§40.7.5)", {log::field("session_id", resume->session_id)});
    }
  } else if (auto* policy = std::get_if<pj::PolicyUpdateMessage>(&v)) {
    co_await on_policy_update(*policy);
  } else if (auto* intent = std::get_if<pj::IntentUpdateMessage>(&v)) {
    vesk_tqs_common::session::CachedIntent cached;
    cached.intent_hash_hex = fmt::format("{:02x}", fmt::join(intent->intent_hash, ""));
    cached.session_id = intent->session_id;
    cached.intent_hash = intent->intent_hash;
    cached.issued_at = intent->issued_at;
    cached.txn_id = intent->txn_id;
    {
      auto g = co_await state->intents.mutex.lock();
      state->intents.value.insert_or_assign(intent->session_id, std::move(cached));
    }
    log::info(kTarget, "IntentUpdate applied to JIT session cache", {log::field("session_id", intent->session_id)});
  } else if (auto* clear = std::get_if<pj::IntentClearMessage>(&v)) {
    bool removed = false;
    {
      auto g = co_await state->intents.mutex.lock();
      removed = state->intents.value.erase(clear->session_id) > 0;
    }
    log::info(kTarget, "IntentClear applied to JIT session cache",
              {log::field("session_id", clear->session_id), log::field("removed", removed)});
  } else if (auto* approval = std::get_if<pj::CibaApprovalRelay>(&v)) {
    co_await vesk_tqs_jit::holds::resolve_ciba_approval(*state, approval->approval, state->require_intent_capture.load(),
                                                         vesk_tqs_common::clock::now_secs());
  } else if (auto* denied = std::get_if<pj::CibaDeniedRelay>(&v)) {
    co_await vesk_tqs_jit::holds::resolve_ciba_denial(*state, denied->denied);
  }
}

asio::awaitable<void> Loop::on_message(InboundMsg msg) {
  if (auto* policy = std::get_if<InboundPolicy>(&msg)) {
    log::info(kTarget, "Destination policy received",
              {log::field("entries", std::uint64_t{policy->policy.rs_allowlist.size()})});
    cached_policy = std::move(policy->policy);
    if (auto writer = assembler_writer.lock())
      co_await forward_policy(*writer, "Destination policy forwarded to Assembler");
  } else {
    co_await on_precompute(std::move(std::get<InboundPrecompute>(msg).message));
  }
  co_await mode_signal_rule();
}

asio::awaitable<void> run_connection(std::shared_ptr<Socket> socket, std::shared_ptr<SharedTimedWriter> writer,
                                     std::shared_ptr<JitSharedState> state,
                                     std::shared_ptr<brelk::async::OneshotSender<bool>> done,
                                     brelk::async::ShutdownFlag flag) {
  const auto end =
      co_await vesk_tqs_jit::mint_service::handle_assembler_task(socket, std::move(writer), std::move(state));
  // Nothing reads this connection any more: it is closed now, before any
  // wait below, so an assembler still waiting for an answer (after a frame
  // that did not decode, say) sees it end, and the descriptor goes back at
  // once. Its writer went with the serving above (the loop held it only
  // weakly), so the loop writes nothing more here.
  close_connection(*socket);
  socket.reset();
  // An assembler that hung up (seen on a read or a write) as this daemon's
  // own stop follows was stopped with it (a host's stop signals the
  // assembler first): no fault.
  const bool stopping = co_await link_loss::part_of_stop(end.peer_hung_up, flag);
  if (stopping) log::info(kTarget, "Assembler handler task ended: " + end.text);
  else log::warn(kTarget, "Assembler handler task ended: " + end.text);
  // Only now may the accepting side count this connection out: until its
  // task has ended it holds its place under the cap.
  done.reset();
}

asio::awaitable<void> Loop::on_handshaken(Handshaken h) {
  // With the connection tasks still running: the cap bounds them.
  log::info(kTarget, "Assembler handshake complete",
            {log::field("open_connections", std::uint64_t{connections->size() + 1})});
  auto writer = vesk_tqs_jit::state::link_writer(h.socket);
  if (cached_policy) co_await forward_policy(*writer, "Destination policy forwarded to Assembler on connect");
  if (pool_warmed && policy_forwarded && !active_sent) {
    const auto signal = as::ModeSignal{as::AssemblerMode::Active}.encode();
    if (auto w = co_await write_encoded(*writer, signal); !w) {
      assembler_write_failed(*writer, w.error(), log::Level::Error, "ModeSignal write failed: " + w.error().message());
    } else {
      active_sent = true;
      log::info(kTarget, "ModeSignal(Active) sent on Assembler connect");
    }
  }
  assembler_writer = writer;
  // A handler that fails by an exception ends its connection as one that
  // ends does: the assembler sees it close instead of waiting on it.
  auto socket = h.socket;
  connections->spawn_on(strand, run_connection(std::move(h.socket), std::move(writer), state, std::move(h.done), flag),
                        [socket](std::exception_ptr e) {
                          log::error(kTarget, "Assembler handler task failed: " + brelk::async::describe_failure(e));
                          close_connection(*socket);
                        });
}

// The hello of one admitted connection, off the loop; then the connection is
// the loop's until its task ends.
asio::awaitable<void> assembler_hello(Socket accepted, asio::any_io_executor home,
                                      std::shared_ptr<HandshakenChannel> out) {
  log::debug(kTarget, "Assembler connected");
  auto hello = co_await vesk_ipc::handshake::perform_handshake(accepted, IpcRole::Tqs, kHandshakeDeadline);
  if (!hello) {
    log::warn(kTarget, "Assembler handshake failed: " + hello.error().message());
    boost::system::error_code ignored;
    accepted.close(ignored);
    co_return;
  }
  // From here on the connection is the loop's: it moves to the loop's strand,
  // where its reader and its writers run.
  boost::system::error_code ec;
  const int fd = accepted.release(ec);
  if (ec) co_return;
  auto socket = std::make_shared<Socket>(home);
  socket->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  auto [done, ended] = brelk::async::oneshot<bool>(co_await asio::this_coro::executor);
  Handshaken h{std::move(socket), std::make_shared<brelk::async::OneshotSender<bool>>(std::move(done))};
  if (!co_await out->send(std::move(h))) co_return;
  (void)co_await ended.receive();
}

// The assembler socket under the kit's skeleton: gated by uid when the
// daemon bound the socket itself, admitted whatever the uid when the
// listener was inherited (its file's ownership admits only the assembler's
// principal); at most kMaxAssemblerConnections at once.
asio::awaitable<void> serve_assemblers(Acceptor acceptor, bool inherited, asio::any_io_executor home,
                                       std::shared_ptr<HandshakenChannel> out, brelk::async::TaskGroup& group) {
  namespace srv = vesk_ipc::server;
  srv::ServerOptions options(inherited ? srv::PeerGate::any_uid() : srv::PeerGate::uid(ph::own_euid()));
  options.permit_cap = kMaxAssemblerConnections;
  options.on_accept_failure = srv::AcceptFailure::PauseAndRetry;
  auto hooks = srv::logged_hooks({std::string(kTarget), "assembler", "assembler socket", kMaxAssemblerConnections});
  hooks.refused = [](const vesk_ipc::peer_auth::PeerAuthError& e) {
    log::warn(kTarget, "assembler connection REJECTED (peer auth failed)", {log::field("reason", e.message())});
  };
  srv::ConnectionHandler handler = [home, out](srv::Admitted admitted) {
    return assembler_hello(std::move(admitted.socket), home, out);
  };
  auto serving = srv::serve(std::move(acceptor), std::move(options), std::move(hooks), std::move(handler), group);
  co_await std::move(serving);
}

// ---- start-up ---------------------------------------------------------------------

struct PrecomputeLink {
  TqsSessionMaterial material;
  std::shared_ptr<Socket> socket;
};

asio::awaitable<std::expected<PrecomputeLink, std::string>> build_session_material_from_precompute() {
  const auto path = brelk::env::read_utf8(brelk::vars::VESK_TQS_PRECOMPUTE_SOCK);
  if (!path) co_return std::unexpected(std::string("VESK_TQS_PRECOMPUTE_SOCK not set"));
  log::info(kTarget, "Connecting to Precompute", {log::field("sock_path", *path)});
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (auto t = config::upstream_timeout()) deadline = brelk::durations::deadline_after(std::chrono::steady_clock::now(), *t);
  auto connected = co_await vesk_ipc::backoff::connect_with_backoff("Precompute", *path, deadline, kTarget);
  if (!connected)
    co_return std::unexpected(fmt::format("{} connect failed after {} attempts: {}", connected.error().label,
                                          connected.error().attempts, connected.error().error));
  auto socket = std::make_shared<Socket>(std::move(*connected));
  // Keys and tokens come over this link: whoever listens at the path must
  // run as this daemon's own principal, and say it is the TQS.
  if (auto uid = vesk_ipc::peer_auth::verify_listener_uid(*socket, ph::own_euid()); !uid)
    co_return std::unexpected("Precompute handshake: " + uid.error().message());
  auto hello = co_await vesk_ipc::handshake::perform_handshake(*socket, IpcRole::Tqs);
  if (!hello) co_return std::unexpected("Precompute handshake: " + hello.error().message());
  if (auto role = vesk_ipc::handshake::require_peer_role(*hello, IpcRole::Tqs); !role)
    co_return std::unexpected("Precompute handshake: " + role.error().message());
  auto frame = co_await framing::read_frame(*socket);
  if (!frame) co_return std::unexpected("SessionInit read: " + frame.error().message());
  auto parsed = pj::parse_precompute_to_jit(frame->type, frame->payload.span());
  if (!parsed) co_return std::unexpected("SessionInit parse: " + parsed.error().message());
  auto* init = std::get_if<pj::SessionInitMessage>(&parsed->value);
  if (!init) co_return std::unexpected("expected SessionInit, got: " + vesk_ipc::messages::render(*parsed));
  log::info(kTarget, "MSG_SESSION_INIT received",
            {log::field("session_id", init->session_id), log::field("policy_epoch", init->policy_epoch)});
  co_return PrecomputeLink{st::material_from_session_init(*init), std::move(socket)};
}

std::expected<Acceptor, std::string> resolve_assembler_listener(const std::string& path,
                                                                const asio::any_io_executor& ex, bool& inherited) {
  auto adopted = ph::adopt_inherited_unix_listener(brelk::vars::VESK_TQS_ASSEMBLER_LISTEN_FD);
  if (!adopted) return std::unexpected(adopted.error().message());
  inherited = adopted->has_value();
  ph::UnixListener listener;
  if (inherited) {
    listener = std::move(**adopted);
  } else {
    // Born owner-only, a stale socket replaced, anything else at the path
    // refused and kept, and no ancestor another principal could change.
    auto bound = ph::bind_peer_owned_uds(path, ph::own_euid());
    if (!bound) return std::unexpected(bound.error().message());
    listener = std::move(*bound);
  }
  auto acceptor = ph::into_asio_acceptor(ex, std::move(listener));
  if (!acceptor) return std::unexpected(acceptor.error().message());
  if (inherited) log::info(kTarget, "assembler-tqs: adopted the root-bound inherited listener");
  return std::move(*acceptor);
}

asio::awaitable<void> drain_and_acknowledge(JitSharedState& state, std::uint8_t seat,
                                           const brelk::async::ShutdownFlag& flag) {
  const auto drained = static_cast<std::uint16_t>(co_await state.swap_pool());
  log::info(kTarget, "pool drained on shutdown", {log::field("drained_count", std::uint64_t{drained})});
  if (!state.precompute_writer) co_return;
  const auto ack = pj::DrainAcknowledgedMessage{seat, drained}.encode();
  auto w = co_await write_encoded(*state.precompute_writer, ack);
  if (w) {
    log::info(kTarget, "DrainAcknowledged sent to Precompute", {log::field("drained_count", std::uint64_t{drained})});
    co_return;
  }
  // A precompute that has gone by now is stopping with this daemon (a
  // host's stop signals both): its missed acknowledgement is no fault.
  const bool stopping = co_await link_loss::part_of_stop(w.error(), flag);
  log::emit(stopping ? log::Level::Info : log::Level::Warn, kTarget, "DrainAcknowledged write failed: " + w.error().message());
}

bool read_opt_out() {
  if (!vesk_tqs_common::partial_token::switch_on(brelk::env::read_utf8(brelk::vars::VESK_TQS_INTENT_BINDING_OPT_OUT)))
    return false;
  log::warn(log::kAuditTarget,
            "VESK_TQS_INTENT_BINDING_OPT_OUT is SET — this deployment mints EXPLICITLY-UNBOUND tokens when no intent "
            "is claimed; flights on those tokens run with NO intent check (F-2 audited opt-out).",
            {log::field("event", "tqs.config.intent_binding_opt_out")});
  return true;
}

}  // namespace

std::expected<TqsSessionMaterial, brelk::Error> build_session_material_seeded() {
  using qk_crypto_signcrypt::ristretto::Point;
  using qk_crypto_signcrypt::scalar::Scalar;
  auto& rng = qk_crypto_signcrypt::random::os_random();
  TqsSessionMaterial m;
  m.session_id = config::seeded_session_id();
  m.session_id_text = std::to_string(m.session_id);
  m.audience = "test-rs";
  m.client_id = "test-agent";
  // Drawn afresh at every start: a root built into the binary would let
  // anyone holding it open and forge every token of a seeded JIT.
  rng.fill(m.k_session_root.span());
  rng.fill(m.verifier_secret.span());
  m.policy_epoch = 5;
  auto k_priv = vesk_tqs_common::crypto::derive_k_priv(m.k_session_root.span(), m.policy_epoch, m.session_id);
  if (!k_priv) return std::unexpected(brelk::Error("derive_k_priv: " + std::string(k_priv.error().message())));
  m.k_priv = std::move(*k_priv);
  {
    auto sek = Scalar::random_nonzero(rng);
    m.sek_public = Point::mul_base(sek).compress();
    sek.wipe();
  }
  m.pop_priv = brelk::Secret<32>(Scalar::random_nonzero(rng).bytes());
  return m;
}

asio::awaitable<std::uint8_t> run_inner(std::vector<std::string>) {
  log::info(kTarget, "vesk-tqs-jit starting (version 0.10.49)");
  auto enforced = ph::hardening_enforced();
  if (!enforced) {
    log::error(kTarget, enforced.error().message());
    co_return 1;
  }
  if (auto h = ph::harden_startup("tqs-jit", *enforced); !h) {
    log::error(log::kAuditTarget, "startup hardening failed: " + h.error().message());
    co_return 1;
  }
  const std::string seat_text = brelk::env::read_utf8(brelk::vars::VESK_TQS_JIT_INDEX).value_or("0");
  const auto assembler_path = brelk::env::read_utf8(brelk::vars::VESK_TQS_ASSEMBLER_SOCK);
  if (!assembler_path) {
    log::error(kTarget, "VESK_TQS_ASSEMBLER_SOCK not set");
    co_return 1;
  }
  const bool seeded = brelk::env::read_utf8(brelk::vars::VESK_TQS_JIT_POOL_MODE).value_or("") == "seeded";
  const bool opt_out = read_opt_out();
  if (auto retired = brelk::env::read_utf8(brelk::vars::VESK_TQS_REQUIRE_INTENT_CAPTURE))
    log::warn(kTarget,
              "VESK_TQS_REQUIRE_INTENT_CAPTURE is deprecated and ignored: intent binding is required by default; use "
              "VESK_TQS_INTENT_BINDING_OPT_OUT for the explicit audited opt-out",
              {log::field("value", *retired)});
  const auto embed = config::resolve_ceiling_embed();
  log::info(kTarget, "ADR-0018 ceiling-snapshot embed mode resolved (VESK_TQS_CEILING_EMBED)",
            {log::field("ceiling_embed", config::ceiling_embed_name(embed))});
  const bool ciba = vesk_tqs_common::partial_token::switch_on(brelk::env::read_utf8(brelk::vars::VESK_ENABLE_CIBA));
  if (ciba)
    log::warn(log::kAuditTarget,
              "CIBA HOLD verdict path is ENABLED. This build can defer mints pending human approval (§21.3.4 Step 6, "
              "§33.4.5 Step-13.7b). Disable by unsetting VESK_ENABLE_CIBA.",
              {log::field("event", "tqs.ciba.enabled"), log::field("flag", brelk::vars::VESK_ENABLE_CIBA)});
  const std::uint32_t capacity = config::read_pool_capacity();
  const std::uint64_t wait_ms = config::read_pool_wait_ms();
  log::info(kTarget, "JIT pool configuration resolved",
            {log::field("pool_capacity", std::uint64_t{capacity}), log::field("pool_wait_ms", wait_ms)});

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Socket> precompute;
  std::optional<TqsSessionMaterial> material;
  if (seeded) {
    auto m = build_session_material_seeded();
    if (!m) {
      log::error(kTarget, "seeded session material: " + m.error().message());
      co_return 1;
    }
    material = std::move(*m);
  } else {
    auto link = co_await build_session_material_from_precompute();
    if (!link) {
      log::error(kTarget, "production session material: " + link.error());
      co_return 1;
    }
    material = std::move(link->material);
    precompute = std::move(link->socket);
  }
  auto state = std::make_shared<JitSharedState>(std::move(*material), capacity, wait_ms, ex);
  if (seeded) {
    auto snapshot = state->material.value.clone();
    for (std::size_t i = 0; i < kSeedCount; ++i) {
      auto token = vesk_tqs_common::precompute::precompute_partial_token(snapshot);
      if (!token) {
        log::error(kTarget, "seed precomputation failed", {log::field("e", token.error().message())});
        co_return 1;
      }
      state->pool.value->push(std::move(*token));
    }
    log::info(kTarget, "JIT pool seeded", {log::field("seed_count", std::uint64_t{kSeedCount})});
  }
  state->require_intent_capture.store(!opt_out);
  // Seeded development mode keeps the built-in defaults (no ceiling, no
  // approval gate); in production nothing is minted before the session's
  // mint policy arrives.
  state->mint_policy_known.store(seeded);
  state->ceiling_embed = embed;
  state->ciba_enabled = ciba;
  if (precompute) state->precompute_writer = vesk_tqs_jit::state::link_writer(precompute);

  // The signal listeners are in place before the socket exists, so a SIGTERM
  // sent as soon as it appears ends the daemon in order (socket removed).
  brelk::async::ShutdownFlag flag = start_signal_task(ex);
  auto losses = std::make_shared<link_loss::Reporter>(ex, flag);
  state->link_losses = losses;

  bool inherited = false;
  auto acceptor = resolve_assembler_listener(*assembler_path, ex, inherited);
  if (!acceptor) {
    log::error(kTarget, fmt::format("failed to bind assembler socket {}: {}", *assembler_path, acceptor.error()));
    co_return 1;
  }
  log::info(kTarget, "JIT-TQS listening",
            {log::field("jit_index", seat_text), log::field("assembler_sock", *assembler_path)});
  if (ciba) asio::co_spawn(ex, vesk_tqs_jit::holds::sweep_expired_pending(state->pending, flag), asio::detached);

  Strand own_strand = brelk::async::strand_for(ex);
  brelk::async::TaskGroup connections(ex);
  Loop loop{state,      std::nullopt, {}, seeded, false, seeded, opt_out, config::seat_index_u8(seat_text),
            own_strand, &connections, flag, losses};
  auto inbound = std::make_shared<InboundChannel>(ex, kInboundCapacity);
  auto handshaken = std::make_shared<HandshakenChannel>(ex, kInboundCapacity);
  // The precompute link's reader and the stock reports end with the loop:
  // cancelled, so they end quietly, the reader before the inbound channel
  // closes under it.
  brelk::async::TaskGroup links(ex);
  if (precompute) {
    links.spawn_named("precompute-reader", precompute_reader_loop(precompute, inbound, state, flag));
    links.spawn_named("stock-report", report_stock(state, loop.seat, flag));
  }

  brelk::async::TaskGroup accepting(ex);
  accepting.spawn(serve_assemblers(std::move(*acceptor), inherited, ex, handshaken, accepting));
  bool inbound_closed = false;
  for (;;) {
    auto picked = co_await brelk::async::select(flag.wait_or_cancelled(),
                                                brelk::async::receive_or_never(inbound, inbound_closed),
                                                handshaken->receive_or_cancelled());
    if (picked.first == 0) break;
    // Values of branches that completed alongside the winner are handled in
    // this pass too, never lost.
    if (auto& m = picked.get<1>(); m) {
      if (*m) co_await loop.on_message(std::move(**m));
      else if (picked.first == 1) inbound_closed = true;
    }
    if (auto& h = picked.get<2>(); h && *h) co_await loop.on_handshaken(std::move(**h));
    if (flag.is_set() || flag.closed()) break;
  }
  accepting.cancel_all();
  links.cancel_all();
  co_await links.wait();
  log::info(kTarget, "shutdown signal received; draining pool");
  co_await drain_and_acknowledge(*state, loop.seat, flag);
  ::unlink(assembler_path->c_str());
  {
    auto g = co_await state->pool.mutex.lock();
    log::info(kTarget, "vesk-tqs-jit shutting down", {log::field("pool_depth", std::uint64_t{state->pool.value->size()})});
  }
  connections.cancel_all();
  inbound->close();
  handshaken->close();
  co_await accepting.wait();
  co_await connections.wait();
  co_await losses->wait();
  co_return 0;
}

brelk::async::ShutdownFlag start_signal_task(const asio::any_io_executor& ex, const SignalTaskMaker& make) {
  brelk::async::ShutdownFlag flag;
  auto signals = make ? make(ex, flag.writer()) : brelk::async::signal_task(ex, flag.writer());
  if (signals) {
    asio::co_spawn(ex, std::move(*signals), asio::detached);
    return flag;
  }
  // No other writer exists: the failed task's was the last, so the flag is
  // closed now and the main loop ends as on a signal.
  std::fprintf(stderr, "%s\n", signals.error().message().c_str());
  std::fflush(stderr);
  log::error(kTarget, signals.error().chain());
  return flag;
}

std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args) {
  log::init(log::Output::Stdout, brelk::env::read_raw(log::kFilterVariable), "info");
  return brelk::async::run_daemon({}, [&] { return run_inner(std::move(args)); });
}

}  // namespace vesk_tqs_jit_bin::runtime
