#include "tqs_precompute_bin/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/async_channel.hpp"
#include "common/async_daemon.hpp"
#include "common/async_receive.hpp"
#include "common/async_flag.hpp"
#include "common/async_lock.hpp"
#include "common/async_oneshot.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/async_sleep.hpp"
#include "common/async_task_group.hpp"
#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "core/idp_binding.hpp"
#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"
#include "ipc/link_loss.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/render.hpp"
#include "ipc/messages/v070.hpp"
#include "ipc/peer_auth.hpp"
#include "ipc/server.hpp"
#include "ipc/timed_write.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/partial_token.hpp"
#include "tqs_common/session.hpp"
#include "tqs_common/precompute.hpp"
#include "tqs_precompute_bin/approval_routes.hpp"
#include "tqs_precompute_bin/endpoints.hpp"
#include "tqs_precompute_bin/mint_proxy.hpp"
#include "tqs_precompute_bin/policy_readers.hpp"
#include "tqs_precompute_bin/session_build.hpp"

namespace vesk_tqs_precompute_bin::runtime {

namespace {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace at = vesk_ipc::messages::auth_tqs;
namespace pj = vesk_ipc::messages::precompute_jit;
namespace framing = vesk_ipc::framing;
using vesk_ipc::IpcError;
using vesk_ipc::timed_write::TimedWriter;
using vesk_tqs_common::partial_token::PartialToken;
using vesk_tqs_common::session::CachedIntent;
using vesk_tqs_common::session::TqsSessionMaterial;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vesk_tqs_precompute_bin::runtime";
constexpr std::string_view kAudit = log::kAuditTarget;
constexpr std::size_t kChannelCapacity = 8;
// A JIT that stops reading must not hold up the others, the authenticator's
// renewals or its mints: each write to a JIT gives up after this long, well
// inside the authenticator's own reply limit.
constexpr auto kJitWriteLimit = std::chrono::seconds(5);
// An admitted authenticator has this long for its hello and its first
// SetSessionContext (it sends both at once when it connects); an admitted
// JIT has as long for its hello.
constexpr auto kPeerStartLimit = std::chrono::seconds(10);
// Between frames the links are quiet as long as their peers like, but a
// frame once begun must arrive whole within this.
constexpr vesk_ipc::framing::ReadDeadlines kLinkDeadlines{std::nullopt, std::chrono::seconds(10)};

// A one-shot listener's lines: its accept failure ends it and is told by
// the caller; out of descriptors or memory it pauses and retries, saying so
// once per pause.
vesk_ipc::server::ServerHooks one_shot_hooks(std::string label) {
  auto hooks = vesk_ipc::server::logged_hooks({std::string(kTarget), std::move(label), "", 0});
  hooks.accept_failed = nullptr;
  return hooks;
}
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr auto kFullPause = std::chrono::milliseconds(500);
constexpr auto kDrainRetryPause = std::chrono::milliseconds(20);
constexpr std::uint64_t kSweepMarginSecs = 30;

std::string hex_type(std::uint8_t t) { return fmt::format("0x{:02x}", t); }

// ---- the authenticator's write half -------------------------------------

// One frame at a time, so a reply and a JSON frame never interleave, and no
// write waits for ever on an authenticator that stopped reading: its link is
// shut for writing after this long (well inside its own reply limit).
using AuthWriter = vesk_ipc::timed_write::SharedTimedWriter;
constexpr auto kAuthWriteLimit = std::chrono::seconds(5);

// A reply the authenticator was not given: the text that says so, and
// whether the write found the authenticator gone (it hung up), which this
// daemon's own stop may explain.
struct ReplyFailure {
  std::string text;
  bool hung_up = false;
};

// Writes a type-35 answer; a failure (to encode or to write) is returned as
// its text. It is counted as a dropped answer, unless the authenticator had
// hung up: whether that is a loss the caller learns only after the stop's
// grace (reply_lost), and counts it then.
asio::awaitable<std::expected<void, ReplyFailure>> write_mint_err_frame(AuthWriter& writer,
                                                                        const at::MintTokenForAudienceErr& err) {
  auto body = mint_proxy::encode_mint_err_counted(err);
  if (!body) co_return std::unexpected(ReplyFailure{body.error().message()});
  auto written = co_await writer.write_frame(35, body->span());
  if (!written) {
    const bool hung_up = framing::peer_hung_up(written.error());
    if (!hung_up) DROPPED_MINT_ERR_FRAMES.fetch_add(1);
    co_return std::unexpected(ReplyFailure{"write MintTokenForAudienceErr: " + written.error().message(), hung_up});
  }
  co_return std::expected<void, ReplyFailure>{};
}

// ---- events -----------------------------------------------------------------

using MintReply = std::variant<at::MintTokenForAudienceOk, at::MintTokenForAudienceErr>;

// The answer to a renewal: applied, or the text the authenticator is given
// as the reason of its SessionError.
struct RenewalAnswer {
  bool applied = false;
  std::string rejection;
};

struct DestinationPolicyEvent {
  brelk::SecretBytes json;
};
struct MintPolicyEvent {
  bool update = false;
  at::SetMintPolicy policy;
};
struct MintEvent {
  at::MintTokenForAudience request;
  brelk::async::OneshotSender<MintReply> reply;
};
struct RenewalEvent {
  std::unique_ptr<TqsSessionMaterial> material;
  brelk::async::OneshotSender<RenewalAnswer> reply;
};

using AuthEvent = std::variant<DestinationPolicyEvent, at::EpochRotation, MintPolicyEvent, at::SuspendSession,
                               at::ResumeSession, at::SetIntent, at::ClearIntent, MintEvent, RenewalEvent,
                               at::CibaApproval, at::CibaDenied>;

struct Joined {
  std::uint8_t jit_index = 0;
  std::shared_ptr<Socket> socket;
};
struct RelayFromJit {
  std::uint8_t jit_index = 0;
  pj::CibaRequestRelay relay;
};
// A JIT's report of its stock (PoolState): what it holds and its bound.
struct StockReport {
  std::uint8_t jit_index = 0;
  std::shared_ptr<Socket> socket;  // the connection it came on
  std::uint16_t available = 0;
  std::uint16_t capacity = 0;
};
using JitEvent = std::variant<RelayFromJit, Joined, StockReport>;

using AuthChannel = brelk::async::Channel<AuthEvent>;
using JitChannel = brelk::async::Channel<JitEvent>;

// ---- the authenticator reader ----------------------------------------------

// The SessionError (18) for a refused renewal: the authenticator must not
// believe the daemon re-keyed when it did not.
constexpr std::uint16_t kRenewalRefused = 2;
constexpr std::uint16_t kRenewalUnanswered = 4;

// What the reader does after a frame: read the next one, end the link as
// lost (warned of; the daemon stops), or end quietly because the
// authenticator hung up as this daemon's own stop began.
enum class Step { Next, Lost, Stopping };

// A reply that could not be written ends the link. When the write found the
// authenticator gone and this daemon's own stop follows within the grace (a
// host's stop signals both), that is part of the stop: `message` is logged
// at INFO and the link ends quietly. Otherwise it is the loss it is:
// `message` at WARN (a hung-up error answer counted as dropped first), and
// the link ends as lost.
asio::awaitable<Step> reply_lost(std::string message, bool hung_up, bool counts_as_dropped,
                                 brelk::async::ShutdownFlag stopping) {
  const bool stopped = co_await vesk_ipc::link_loss::part_of_stop(hung_up, stopping);
  if (stopped) {
    log::info(kTarget, message);
    co_return Step::Stopping;
  }
  if (!counts_as_dropped) {
    log::warn(kTarget, message);
    co_return Step::Lost;
  }
  if (hung_up) DROPPED_MINT_ERR_FRAMES.fetch_add(1);
  log::warn(kTarget, message, {log::field("dropped_mint_err_frames", DROPPED_MINT_ERR_FRAMES.load())});
  co_return Step::Lost;
}

// A renewal (16): the material is built here and applied by the main loop,
// and the authenticator is answered with SetSessionContextAck or a
// SessionError.
asio::awaitable<Step> answer_renewal(std::span<const std::uint8_t> body, AuthChannel& events, AuthWriter& writer,
                                     const brelk::async::ShutdownFlag& stopping) {
  auto ex = co_await asio::this_coro::executor;
  RenewalAnswer answer;
  auto parsed = at::parse_auth_tqs_message(16, body);
  std::optional<std::string> rejection;
  std::unique_ptr<TqsSessionMaterial> material;
  if (!parsed) {
    rejection = "parse: " + parsed.error().message();
  } else {
    auto& request = std::get<at::AuthTqsRequest>(parsed->value);
    auto built = build_session_material(std::get<at::SetSessionContext>(request.value));
    parsed = std::unexpected(IpcError::connection_closed());  // the decoded context is wiped now
    if (!built) rejection = built.error().message();
    else material = std::make_unique<TqsSessionMaterial>(std::move(*built));
  }
  if (rejection) {
    log::warn(kTarget, "renewal SetSessionContext rejected: " + *rejection);
    answer.rejection = *rejection;
  } else {
    auto [tx, rx] = brelk::async::oneshot<RenewalAnswer>(ex);
    // A named value: GCC 12 mishandles a coroutine argument built by an
    // implicit conversion.
    AuthEvent ev = RenewalEvent{std::move(material), std::move(tx)};
    if (!co_await events.send(std::move(ev))) co_return Step::Lost;
    if (auto got = co_await rx.receive()) answer = std::move(*got);
    else answer.rejection = "main loop dropped renewal reply channel";
  }
  at::AuthTqsResponse response;
  if (answer.applied) {
    response.value = at::SetSessionContextAck{};
  } else {
    const bool unanswered = answer.rejection == "main loop dropped renewal reply channel";
    response.value = at::SessionError{unanswered ? kRenewalUnanswered : kRenewalRefused, answer.rejection};
  }
  auto encoded = response.encode();
  if (!encoded) {
    log::warn(kTarget, "renewal SetSessionContextAck encode failed: " + encoded.error().message());
    co_return Step::Lost;
  }
  auto written = co_await writer.write_frame(encoded->type, encoded->body.span());
  if (!written) {
    // Named values: GCC 12 mishandles a temporary argument of a co_awaited call.
    std::string lost = "renewal SetSessionContextAck write failed: " + written.error().message();
    const bool hung_up = framing::peer_hung_up(written.error());
    const Step step = co_await reply_lost(std::move(lost), hung_up, false, stopping);
    co_return step;
  }
  log::info(kTarget, "§7.6.1 renewal SetSessionContext acked", {log::field("applied", answer.applied)});
  co_return Step::Next;
}

// The notices the main loop applies (19 … 31), each decoded and logged; one
// that does not decode is logged and dropped. False when the main loop is
// gone.
asio::awaitable<bool> forward_notice(std::uint8_t type, std::span<const std::uint8_t> body, AuthChannel& events) {
  // Every event is a named value before it is sent: GCC 12 mishandles a
  // coroutine argument built by an implicit conversion.
  AuthEvent ev;
  switch (type) {
    case 19: {
      auto m = at::EpochRotation::decode(body);
      if (!m) {
        log::warn(kTarget, "EpochRotation decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, "EpochRotation from Auth", {log::field("new_epoch", m->new_policy_epoch)});
      ev = std::move(*m);
      break;
    }
    case 20:
    case 22: {
      const bool update = type == 22;
      const std::string name = update ? "UpdateMintPolicy" : "SetMintPolicy";
      auto m = at::SetMintPolicy::decode(body);
      if (!m) {
        log::warn(kTarget, name + " decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, name + " from Auth", {log::field("seq", m->policy_seq)});
      ev = MintPolicyEvent{update, std::move(*m)};
      break;
    }
    case 23: {
      auto m = at::SuspendSession::decode(body);
      if (!m) {
        log::warn(kTarget, "SuspendSession decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, "SuspendSession from Auth", {log::field("agent", m->agent_instance_id)});
      ev = std::move(*m);
      break;
    }
    case 24: {
      auto m = at::ResumeSession::decode(body);
      if (!m) {
        log::warn(kTarget, "ResumeSession decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, "ResumeSession from Auth", {log::field("agent", m->agent_instance_id)});
      ev = std::move(*m);
      break;
    }
    case 25: {
      auto m = at::CibaApproval::decode(body);
      if (!m) {
        log::warn(kTarget, "CibaApproval decode rejected (forged/oversize/non-canonical digest?): " + m.error().message(),
                  {log::field("event", "tqs.ciba.approval_decode_failed")});
        co_return true;
      }
      log::info(kTarget, "CibaApproval received from Authenticator (§21.3.4)",
                {log::field("event", "tqs.ciba.approval_from_auth"), log::field("pending_id", m->pending_id)});
      ev = std::move(*m);
      break;
    }
    case 26: {
      auto m = at::CibaDenied::decode(body);
      if (!m) {
        log::warn(kTarget, "CibaDenied decode rejected: " + m.error().message() + " — dropped, no state change.",
                  {log::field("event", "tqs.ciba.denied_decode_failed")});
        co_return true;
      }
      log::info(kTarget, "CibaDenied received from Authenticator (§21.3.4)",
                {log::field("event", "tqs.ciba.denied_from_auth"), log::field("pending_id", m->pending_id),
                 log::field("reason", m->reason)});
      ev = std::move(*m);
      break;
    }
    case 29: {
      auto m = at::SetIntent::decode(body);
      if (!m) {
        log::warn(kTarget, "SetIntent decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, "SetIntent from Auth (§33)",
                {log::field("session_id", m->session_id), log::field("intent_hash", m->intent_hash),
                 log::field("policy_epoch", m->policy_epoch)});
      ev = std::move(*m);
      break;
    }
    case 31: {
      auto m = at::ClearIntent::decode(body);
      if (!m) {
        log::warn(kTarget, "ClearIntent decode: " + m.error().message());
        co_return true;
      }
      log::info(kTarget, "ClearIntent from Auth (§21.2.5)",
                {log::field("session_id", m->session_id), log::field("policy_epoch", m->policy_epoch)});
      ev = std::move(*m);
      break;
    }
    default: co_return true;
  }
  co_return co_await events.send(std::move(ev));
}

// A mint for an audience (33): the main loop mints, and its answer (34) or
// refusal (35) goes back to the authenticator; a request that does not
// decode is refused here.
asio::awaitable<Step> answer_mint_request(std::span<const std::uint8_t> body, AuthChannel& events, AuthWriter& writer,
                                          const brelk::async::ShutdownFlag& stopping) {
  auto ex = co_await asio::this_coro::executor;
  auto m = at::MintTokenForAudience::decode(body);
  if (!m) {
    log::warn(kTarget, "MintTokenForAudience decode: " + m.error().message());
    const at::MintTokenForAudienceErr reject{mint_proxy::kCodeRefused, "decode: " + m.error().message()};
    auto sent = co_await write_mint_err_frame(writer, reject);
    if (!sent) {
      std::string lost = "MintTokenForAudienceErr (decode-reject) not delivered: " + sent.error().text;
      const Step step = co_await reply_lost(std::move(lost), sent.error().hung_up, true, stopping);
      co_return step;
    }
    co_return Step::Next;
  }
  log::info(kTarget, "MintTokenForAudience received from Auth (§35.6.4)",
            {log::field("audience", m->audience), log::field("agent", m->agent_instance_id),
             log::field("ttl_seconds", std::uint64_t{m->ttl_seconds}),
             log::field("scope_count", std::uint64_t{m->scope.size()})});
  auto [tx, rx] = brelk::async::oneshot<MintReply>(ex);
  AuthEvent ev = MintEvent{std::move(*m), std::move(tx)};
  if (!co_await events.send(std::move(ev))) co_return Step::Lost;
  auto answer = co_await rx.receive();
  if (answer && std::holds_alternative<at::MintTokenForAudienceOk>(*answer)) {
    auto okbody = std::get<at::MintTokenForAudienceOk>(*answer).encode();
    auto written = co_await writer.write_frame(34, okbody.span());
    if (!written) {
      std::string lost = "MintTokenForAudienceOk write failed: " + written.error().message();
      const bool hung_up = framing::peer_hung_up(written.error());
      const Step step = co_await reply_lost(std::move(lost), hung_up, false, stopping);
      co_return step;
    }
    co_return Step::Next;
  }
  at::MintTokenForAudienceErr err =
      answer ? std::get<at::MintTokenForAudienceErr>(std::move(*answer))
             : at::MintTokenForAudienceErr{mint_proxy::kCodeCannotMint, "main loop dropped mint reply channel"};
  auto sent = co_await write_mint_err_frame(writer, err);
  if (!sent) {
    std::string lost = "MintTokenForAudienceErr not delivered: " + sent.error().text;
    const Step step = co_await reply_lost(std::move(lost), sent.error().hung_up, true, stopping);
    co_return step;
  }
  co_return Step::Next;
}

// The authenticator's link. Its end stops the daemon; an authenticator that
// hung up (seen on a read or on a reply's write) as this daemon's own stop
// follows (a host's stop signals both) is part of that stop, not the link's
// loss, and is not reported as one.
asio::awaitable<void> auth_reader(std::shared_ptr<Socket> socket, std::shared_ptr<AuthChannel> events,
                                  std::shared_ptr<AuthWriter> writer, brelk::async::ShutdownFlag::Writer flag,
                                  brelk::async::ShutdownFlag stopping) {
  for (;;) {
    auto frame = co_await framing::read_frame(*socket, kLinkDeadlines);
    if (!frame) {
      log::info(kTarget, "Auth connection closed: " + frame.error().message());
      const bool stop_follows = co_await vesk_ipc::link_loss::part_of_stop(frame.error(), stopping);
      if (stop_follows) {
        events->close();
        co_return;
      }
      break;
    }
    const std::span<const std::uint8_t> body = frame->payload.span();
    Step step = Step::Next;
    switch (frame->type) {
      case 16: step = co_await answer_renewal(body, *events, *writer, stopping); break;
      case 19:
      case 20:
      case 22:
      case 23:
      case 24:
      case 25:
      case 26:
      case 29:
      case 31: step = co_await forward_notice(frame->type, body, *events) ? Step::Next : Step::Lost; break;
      case 33: step = co_await answer_mint_request(body, *events, *writer, stopping); break;
      case 87: {
        log::info(kTarget, "SetDestinationPolicy received from Auth");
        AuthEvent ev = DestinationPolicyEvent{std::move(frame->payload)};
        step = co_await events->send(std::move(ev)) ? Step::Next : Step::Lost;
        break;
      }
      default:
        log::warn(kTarget, "unhandled Auth message (TrustUpgrade/RotateSek not yet implemented)",
                  {log::field("msg_type", hex_type(frame->type))});
        break;
    }
    if (step == Step::Stopping) {
      events->close();
      co_return;
    }
    if (step == Step::Lost) break;
  }
  log::warn(kTarget, "auth-reader task ended — signaling process shutdown (#345)",
            {log::field("event", "tqs.auth_reader.terminated")});
  flag.set();
  events->close();
}

// ---- JIT seats --------------------------------------------------------------

// The kit's gate has compared the peer's uid before any byte; a refusal is
// logged by the caller with its own words, a match at DEBUG here.
void log_peer_authenticated(const vesk_ipc::peer_auth::PeerCredentials& peer) {
  log::debug("vesk_tqs_precompute_bin::peer_auth", "Precompute peer authenticated",
             {log::field("peer_uid", std::uint64_t{peer.uid}), log::field("peer_pid", std::int64_t{peer.pid})});
}


asio::awaitable<void> jit_acceptor(std::uint8_t seat, Acceptor listener, std::uint32_t expected_uid,
                                   std::shared_ptr<JitChannel> events) {
  const auto idx = log::field("jit_index", std::uint64_t{seat});
  // One connection per seat, whatever becomes of it.
  vesk_ipc::server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(expected_uid));
  options.one_shot = vesk_ipc::server::OneShot::FirstConnection;
  auto hooks = one_shot_hooks("JIT seat " + std::to_string(seat));
  hooks.refused = [idx](const vesk_ipc::peer_auth::PeerAuthError& e) {
    log::warn(kTarget, "JIT connection REJECTED (peer auth failed)", {log::field("reason", e.message()), idx});
  };
  auto admitted = co_await vesk_ipc::server::accept_first(std::move(listener), std::move(options), std::move(hooks));
  if (!admitted) {
    if (admitted.error().reason == vesk_ipc::server::ServeEnd::Reason::AcceptFailed)
      log::error(kTarget, "JIT accept failed: " + brelk::os_error_text(admitted.error().error), {idx});
    co_return;
  }
  log_peer_authenticated(admitted->peer);
  auto socket = std::make_shared<Socket>(std::move(admitted->socket));
  // A peer that never says hello would otherwise hold the seat for ever.
  auto hello =
      co_await vesk_ipc::handshake::perform_handshake(*socket, vesk_ipc::handshake::IpcRole::Tqs, kPeerStartLimit);
  if (!hello) {
    log::error(kTarget, "JIT handshake failed: " + hello.error().message(), {idx});
    co_return;
  }
  log::info(kTarget, "JIT connected and handshake complete", {idx});
  JitEvent joined{Joined{seat, std::move(socket)}};
  if (!co_await events->send(std::move(joined)))
    log::warn(kTarget, "precompute loop gone; dropping JIT connection", {idx});
}

asio::awaitable<void> jit_reader(std::uint8_t seat, std::shared_ptr<Socket> socket,
                                 std::shared_ptr<JitChannel> events) {
  const auto idx = log::field("jit_index", std::uint64_t{seat});
  for (;;) {
    auto frame = co_await framing::read_frame(*socket, kLinkDeadlines);
    if (!frame) {
      log::info(kTarget, "JIT→Precompute reader closing: " + frame.error().message(), {idx});
      co_return;
    }
    auto parsed = pj::parse_jit_to_precompute(frame->type, frame->payload.span());
    if (!parsed) {
      log::warn(kTarget, "rejected JIT→Precompute frame: " + parsed.error().message(),
                {log::field("msg_type", hex_type(frame->type)), idx});
      continue;
    }
    if (auto* relay = std::get_if<pj::CibaRequestRelay>(&parsed->value)) {
      log::info(kAudit, "CibaRequestRelay received from JIT (§21.3.4) — forwarding to Auth",
                {log::field("event", "tqs.ciba.relay_from_jit"), log::field("pending_id", relay->pending_id), idx});
      JitEvent ev{RelayFromJit{seat, std::move(*relay)}};
      if (!co_await events->send(std::move(ev))) co_return;
      continue;
    }
    // The seat is the one this connection joined on, whatever the report says.
    if (auto* state = std::get_if<pj::PoolStateMessage>(&parsed->value)) {
      JitEvent ev{StockReport{seat, socket, state->available, state->capacity}};
      if (!co_await events->send(std::move(ev))) co_return;
      continue;
    }
    log::trace(kTarget, "JIT→Precompute frame drained", {log::field("other", vesk_ipc::messages::render(*parsed)), idx});
  }
}

// ---- the main loop ------------------------------------------------------------

struct JitDistState {
  std::shared_ptr<Socket> socket;  // the reader holds the same socket
  std::unique_ptr<TimedWriter> writer;
  std::uint8_t jit_index = 0;
  // How many tokens this JIT still lacks: its last PoolState's shortfall
  // less what was pushed since. Unknown until it reports, and then it is
  // dealt every tick as before.
  std::optional<std::uint64_t> wanted;
  std::uint64_t capacity = 0;  // its pool's bound, from its last report
  // Tokens dealt before its first report, which it writes as soon as it has
  // its session, maybe before they arrive: that report counts them as held.
  // A pool a few tokens short until its next report costs nothing, while
  // each token dealt past its bound would be evicted with an audit event.
  // (Later reports are taken as they are: counting every token dealt since
  // the last one as held could leave a small pool empty with nothing to make
  // it report again.)
  std::uint64_t dealt_unreported = 0;
  // Joined while the session stood suspended: the suspended session's mint
  // policy was not replayed to it. A resumption of that session replays it
  // first; a new session's policy, or any policy written to it, ends this.
  bool policy_withheld = false;

  bool wants() const { return !wanted || *wanted > 0; }
};

asio::awaitable<framing::Result<void>> timed_write(TimedWriter& writer, std::uint8_t type,
                                                   std::span<const std::uint8_t> body) {
  auto r = co_await writer.write_frame(type, body);
  if (r) co_return framing::Result<void>{};
  co_return std::unexpected(vesk_ipc::timed_write::codec_error(r.error(), writer.limit()));
}

struct Loop {
  Loop(TqsSessionMaterial& m, std::shared_ptr<AuthWriter> w, std::shared_ptr<JitChannel> j)
      : material(m), auth_writer(std::move(w)), jit_events(std::move(j)) {}

  TqsSessionMaterial& material;
  std::shared_ptr<AuthWriter> auth_writer;
  std::shared_ptr<JitChannel> jit_events;
  std::uint64_t seats = 0;
  std::uint64_t bound = 2;
  std::deque<PartialToken> buffer;
  std::vector<JitDistState> jits;
  std::uint64_t counter = 0;
  std::uint64_t produced = 0;
  std::uint64_t distributed = 0;
  ApprovalRoutes routes;
  std::map<std::uint64_t, CachedIntent> intents;
  std::optional<std::vector<std::uint8_t>> cached_destination;
  std::optional<vesk_ipc::messages::Encoded> cached_policy;
  bool suspended = false;
  // Production stopped at the bound, said once: tokens made anew as the
  // buffered ones age do not say it again, only a deal in between does.
  bool resting = false;
  bool env_opt_out = false;
  bool policy_opt_out = false;
  std::shared_ptr<vesk_ipc::link_loss::Reporter> losses;

  // A write to a JIT that failed, told by the hang-up rule (a JIT stopped
  // with this daemon is no loss) without holding up the loop.
  void jit_write_failed(const IpcError& error, log::Level level, std::string_view target, std::string message,
                        std::vector<log::Field> fields) {
    losses->report(error, {level, std::string(target), std::move(message), std::move(fields)});
  }

  template <class OnResult>
  asio::awaitable<void> fan_out(std::uint8_t type, std::span<const std::uint8_t> body, OnResult on_result) {
    for (auto& j : jits) {
      auto r = co_await timed_write(*j.writer, type, body);
      on_result(j.jit_index, r);
    }
  }

  // Every caller also empties the JITs' pools (a new epoch, a drain, a new
  // session), so each reporting JIT lacks its whole bound again.
  std::size_t discard_buffer() {
    for (auto& j : jits) {
      if (j.wanted) j.wanted = j.capacity;
      j.dealt_unreported = 0;
    }
    const std::size_t n = buffer.size();
    buffer.clear();  // each token wipes itself
    return n;
  }

  // -- tick --
  bool any_wants() const {
    return std::any_of(jits.begin(), jits.end(), [](const JitDistState& j) { return j.wants(); });
  }

  // Dealing and production have work: tokens to make, or tokens for a JIT
  // that lacks some. Without it the loop waits for events, not for ticks.
  bool has_work() const {
    if (suspended) return false;
    return buffer.size() < bound || (!buffer.empty() && any_wants() && !jits.empty());
  }

  // When an idle buffer is next looked at: as its oldest token turns stale.
  std::optional<std::uint64_t> next_stale() const {
    std::optional<std::uint64_t> at;
    for (const auto& t : buffer) {
      const auto s = vesk_tqs_common::partial_token::stale_at(t);
      if (!at || s < *at) at = s;
    }
    return at;
  }

  // The next JIT in turn that lacks tokens; the counter moves on past each
  // JIT looked at, so with every JIT wanting this is plain round robin.
  JitDistState* next_target() {
    for (std::size_t k = 0; k < jits.size(); ++k) {
      auto& j = jits[counter % jits.size()];
      ++counter;
      if (j.wants()) return &j;
    }
    return nullptr;
  }

  // Deals the buffered tokens to the JITs that lack them. A token past the
  // middle of its validity would not count as a JIT's stock: it is dropped
  // here and made anew rather than dealt.
  asio::awaitable<void> deal() {
    if (suspended) co_return;
    const std::uint64_t now = vesk_tqs_common::clock::now_secs();
    const std::size_t before = buffer.size();
    std::erase_if(buffer, [&](const PartialToken& t) { return !vesk_tqs_common::partial_token::fresh_stock(t, now); });
    if (buffer.size() != before)
      log::debug(kTarget, "dropped PartialTokens past half their validity",
                 {log::field("dropped", std::uint64_t{before - buffer.size()}),
                  log::field("buffer_len", std::uint64_t{buffer.size()})});
    while (!buffer.empty()) {
      auto* target = next_target();
      if (!target) break;
      auto push = std::move(buffer.front()).into_push();
      buffer.pop_front();
      auto encoded = push.encode();
      auto r = co_await timed_write(*target->writer, encoded.type, encoded.body.span());
      if (!r) {
        jit_write_failed(r.error(), log::Level::Warn, kTarget, "push failed: " + r.error().message(),
                         {log::field("jit_index", std::uint64_t{target->jit_index})});
        // Back at the front, for the next target in turn at the next tick.
        buffer.push_front(PartialToken::from_push(std::move(push)));
        break;
      }
      ++distributed;
      resting = false;  // the next stop at the bound is news again
      if (target->wanted) --*target->wanted;
      else ++target->dealt_unreported;
      if (log::enabled(log::Level::Trace, kTarget))
        log::trace(kTarget, "PartialToken pushed to JIT", {log::field("jit_index", std::uint64_t{target->jit_index})});
    }
  }

  // Production has stopped at the bound with nobody to deal to: said once,
  // and then nothing runs until a JIT lacks tokens or a token ages. With no
  // seat at all that is worth a warning: nothing will ever take the tokens.
  // Seats whose JITs have not joined yet are a start-up moment (the JITs
  // start after this daemon and the buffer fills in a few ticks), and every
  // JIT's pool full is the normal state of a quiet host.
  void rest_at_bound() {
    if (resting) return;
    resting = true;
    std::vector<log::Field> fields{log::field("buffer_len", std::uint64_t{buffer.size()}),
                                   log::field("buffer_capacity", bound)};
    if (jits.empty() && seats == 0) log::warn(kTarget, "buffer full; pausing production", std::move(fields));
    else if (jits.empty())
      log::debug(kTarget, "production rests at the buffer's bound until a JIT joins", std::move(fields));
    else log::debug(kTarget, "JIT pools stocked; production rests at the buffer's bound", std::move(fields));
  }

  // One production step. True when the buffer sat at its bound although a
  // JIT lacks tokens (a push failed): production then pauses, and the
  // caller puts the next tick off by the pause rather than sleeping here, so
  // mints, renewals and suspensions are not held up.
  asio::awaitable<bool> tick() {
    if (suspended) co_return false;
    co_await deal();
    if (buffer.size() >= bound) {
      const std::uint64_t cutoff = vesk_tqs_common::clock::now_secs() + kSweepMarginSecs;
      const std::size_t before = buffer.size();
      std::erase_if(buffer, [&](const PartialToken& t) { return t.expires_at <= cutoff; });
      if (buffer.size() != before)
        log::warn(kTarget, "dropped expired PartialTokens",
                  {log::field("dropped", std::uint64_t{before - buffer.size()}),
                   log::field("buffer_len", std::uint64_t{buffer.size()})});
      if (buffer.size() >= bound) {
        if (!any_wants() || jits.empty()) {
          rest_at_bound();
          co_return false;
        }
        log::warn(kTarget, "buffer full; pausing production",
                  {log::field("buffer_len", std::uint64_t{buffer.size()}), log::field("buffer_capacity", bound)});
        co_return true;
      }
    }
    auto token = vesk_tqs_common::precompute::precompute_partial_token(material);
    if (!token) {
      log::error(kTarget, "precomputation failed", {log::field("e", token.error().message())});
      co_return false;
    }
    ++produced;
    // Once per token: the fields are built only for a line that is written.
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "PartialToken precomputed",
                 {log::field("produced", produced),
                  log::field("jti", fmt::format("{:02x}{:02x}{:02x}{:02x}", token->jti[0], token->jti[1],
                                                token->jti[2], token->jti[3]))});
    buffer.push_back(std::move(*token));
    if (buffer.size() >= bound && (!any_wants() || jits.empty())) rest_at_bound();
    co_return false;
  }

  // A JIT's PoolState, from the connection that is still its seat's: it
  // lacks its bound less what it holds (and, in its first report, less what
  // a tick dealt it blind before). A JIT reports as soon as it has its
  // session, and what it lacks is dealt at once: its first token makes it
  // warm.
  asio::awaitable<void> on_stock(StockReport r) {
    for (auto& j : jits) {
      if (j.jit_index != r.jit_index || j.socket != r.socket) continue;
      j.capacity = std::max<std::uint64_t>(1, r.capacity);
      const std::uint64_t held = std::uint64_t{r.available} + std::exchange(j.dealt_unreported, 0);
      j.wanted = j.capacity - std::min(held, j.capacity);
      if (log::enabled(log::Level::Trace, kTarget))
        log::trace(kTarget, "JIT stock reported",
                   {log::field("jit_index", std::uint64_t{r.jit_index}),
                    log::field("available", std::uint64_t{r.available}), log::field("wanted", *j.wanted)});
      if (*j.wanted > 0) co_await deal();
      co_return;
    }
  }

  // -- JIT events --
  asio::awaitable<void> on_joined(Joined j) {
    const auto idx = log::field("jit_index", std::uint64_t{j.jit_index});
    auto writer = std::make_unique<TimedWriter>(*j.socket, kJitWriteLimit, vesk_ipc::timed_write::OnExpiry::ShutdownWrite);
    auto init = session_init_message(material).encode();
    std::optional<std::string> failure;
    if (!init) {
      failure = fmt::format("JIT {} SessionInit encode: {}", j.jit_index, init.error().message());
    } else {
      auto r = co_await timed_write(*writer, init->type, init->body.span());
      if (!r) failure = fmt::format("JIT {} SessionInit write: {}", j.jit_index, r.error().message());
    }
    if (failure) {
      log::error(kTarget, *failure + " — pool member not registered", {idx});
      co_return;
    }
    log::info(kTarget, "MSG_SESSION_INIT delivered to JIT", {idx});
    if (cached_destination) {
      auto r = co_await timed_write(*writer, 88, *cached_destination);
      if (r)
        log::info(kTarget, "destination policy REPLAYED to late-joining JIT (cache, #445)", {idx});
      else
        log::warn(kAudit,
                  "cached destination policy REPLAY to late-joining JIT failed: " + r.error().message() +
                      " — this JIT stays un-initialized until the next LIVE push",
                  {log::field("event", "tqs.policy_replay.destination_failed"), idx});
    }
    // A JIT that joins while the session stands suspended (a revoke, a
    // withdrawn registration) learns what the JITs already joined know: it
    // is drained as they were. The suspended session's mint policy is not
    // replayed: a session that follows would otherwise mint under it until
    // its own policy came, since a JIT waits for a new session's policy only
    // after a drain. Without a policy a JIT mints nothing.
    bool withheld = false;
    if (cached_policy && suspended) {
      withheld = true;
      log::info(kTarget, "PolicyUpdate of the suspended session not replayed to joining JIT — it mints nothing "
                         "until a mint policy comes for the session in force",
                {idx});
    } else if (cached_policy) {
      auto r = co_await timed_write(*writer, cached_policy->type, cached_policy->body.span());
      if (r)
        log::info(kTarget, "PolicyUpdate REPLAYED to late-joining JIT (cache, #445)", {idx});
      else
        log::warn(kAudit,
                  "cached PolicyUpdate REPLAY to late-joining JIT failed: " + r.error().message() +
                      " — this JIT stays on compiled-in mint-policy defaults (require_intent_capture/action "
                      "ceiling/CIBA) until the next LIVE push",
                  {log::field("event", "tqs.policy_replay.mint_failed"), idx});
    }
    if (suspended) {
      const auto drain = pj::DrainPoolMessage{material.session_id}.encode();
      if (co_await send_drain(*writer, j.jit_index, drain))
        log::info(kTarget, "DrainPool sent to JIT joining during the suspension", {idx});
    }
    asio::co_spawn(co_await asio::this_coro::executor, jit_reader(j.jit_index, j.socket, jit_events), asio::detached);
    for (auto& e : jits) {
      if (e.jit_index == j.jit_index) {
        e.writer = std::move(writer);
        e.socket = std::move(j.socket);
        e.wanted.reset();  // a new JIT: nothing known of its pool yet
        e.dealt_unreported = 0;
        e.policy_withheld = withheld;
        log::info(kTarget, "pool member RE-joined (seat reused)", {idx});
        // The seat's former JIT took its holds with it.
        if (auto n = routes.drop_seat(j.jit_index))
          log::debug(kTarget, "approval routes of the seat's former JIT dropped", {idx, log::field("dropped", std::uint64_t{n})});
        co_return;
      }
    }
    jits.push_back(JitDistState{std::move(j.socket), std::move(writer), j.jit_index, std::nullopt, 0, 0, withheld});
    log::info(kTarget, "pool member joined",
              {idx, log::field("live", std::uint64_t{jits.size()}), log::field("declared", seats)});
  }

  asio::awaitable<void> on_relay(RelayFromJit r) {
    if (routes.record(r.relay.pending_id, r.jit_index, r.relay.session_id, vesk_tqs_common::clock::now_secs()))
      log::warn(kTarget,
                "approval routes of a JIT seat at their bound — its oldest dropped (that JIT holds no more requests "
                "than this, so the oldest hold is gone)",
                {log::field("jit_index", std::uint64_t{r.jit_index}),
                 log::field("bound", std::uint64_t{ApprovalRoutes::kRoutesPerSeat})});
    vesk_ipc::messages::v070::CibaRequest req;
    req.pending_id = r.relay.pending_id;
    req.agent_instance_id = r.relay.agent_instance_id;
    req.session_id = r.relay.session_id;
    req.tool = r.relay.tool;
    req.action = r.relay.action;
    req.resource = r.relay.resource;
    req.constraints = r.relay.constraints;
    req.purpose = r.relay.purpose.value_or("");
    req.org_id = r.relay.org_id;
    req.txn_id = r.relay.txn_id;
    req.intent_hash = r.relay.intent_hash;
    req.approval_context_digest = r.relay.approval_context_digest;
    const auto fields = [&](std::string_view event) {
      return std::vector<log::Field>{log::field("event", event), log::field("pending_id", r.relay.pending_id),
                                     log::field("jit_index", std::uint64_t{r.jit_index})};
    };
    auto json = vesk_ipc::messages::v070::TqsToAuthMessage{std::move(req)}.to_json();
    std::optional<std::string> failure;
    bool hung_up = false;
    if (!json) {
      failure = IpcError::invalid_payload(json.error().message()).message();
    } else {
      auto w = co_await auth_writer->write_json_frame(*json);
      if (!w) {
        failure = w.error().message();
        hung_up = framing::peer_hung_up(w.error());
      }
    }
    // An authenticator that hung up is no failure of this write: its reader
    // sees the same end and warns of it unless this daemon's stop follows.
    if (failure && hung_up)
      log::info(kAudit, "CibaRequest write to Auth failed: " + *failure + " — hold + TTL govern.",
                fields("tqs.ciba.request_to_auth_failed"));
    else if (failure)
      log::warn(kAudit, "CibaRequest write to Auth failed: " + *failure + " — hold + TTL govern.",
                fields("tqs.ciba.request_to_auth_failed"));
    else
      log::info(kAudit, "CibaRequest forwarded to Authenticator (§21.3.4)", fields("tqs.ciba.request_to_auth"));
  }

  // -- authenticator events --
  asio::awaitable<void> on_auth(AuthEvent ev) {
    if (auto* e = std::get_if<DestinationPolicyEvent>(&ev)) {
      cached_destination.emplace(e->json.span().begin(), e->json.span().end());
      co_await fan_out(88, e->json.span(), [this](std::uint8_t i, const framing::Result<void>& r) {
        if (r) log::info(kTarget, "destination policy forwarded to JIT", {log::field("jit_index", std::uint64_t{i})});
        else jit_write_failed(r.error(), log::Level::Warn, kTarget, "policy forward failed: " + r.error().message(),
                              {log::field("jit_index", std::uint64_t{i})});
      });
    } else if (auto* e = std::get_if<at::EpochRotation>(&ev)) {
      const std::uint64_t old_epoch = material.policy_epoch;
      material.policy_epoch = e->new_policy_epoch;
      material.k_priv = e->new_k_priv.clone();
      log::info(kTarget, "Precompute session updated for epoch rotation",
                {log::field("old_epoch", old_epoch), log::field("new_epoch", e->new_policy_epoch)});
      if (auto n = discard_buffer())
        log::info(kTarget, "discarded old-epoch PartialTokens from buffer", {log::field("discarded", std::uint64_t{n})});
      pj::KPrivUpdateMessage m{e->new_policy_epoch, e->new_k_priv.clone()};
      auto enc = m.encode();
      const std::uint64_t epoch = e->new_policy_epoch;
      co_await fan_out(enc.type, enc.body.span(), [this, epoch](std::uint8_t i, const framing::Result<void>& r) {
        if (r) log::info(kTarget, "KPrivUpdate forwarded to JIT", {log::field("jit_index", std::uint64_t{i}), log::field("new_epoch", epoch)});
        else jit_write_failed(r.error(), log::Level::Error, kTarget, "KPrivUpdate forward failed",
                              {log::field("jit_index", std::uint64_t{i}), log::field("error", r.error().message())});
      });
    } else if (auto* e = std::get_if<MintPolicyEvent>(&ev)) {
      const std::string name = e->update ? "UpdateMintPolicy" : "SetMintPolicy";
      log::info(kTarget, name + " received",
                {log::field("seq", e->policy.policy_seq), log::field("json_len", std::uint64_t{e->policy.policy_json.size()})});
      auto read = policy_update(material.session_id, e->policy);
      if (!read) {
        // Nothing changes: the JITs keep the policy they have (before the
        // first, the state of a JIT that was sent none), a JIT joining later
        // is replayed the same, and the opt-out here stays as it was.
        log::error(kTarget, name + " refused — the mint policy in force stays and nothing is forwarded to JITs",
                   {log::field("seq", e->policy.policy_seq), log::field("error", read.error().message())});
        co_return;
      }
      auto& update = *read;
      policy_opt_out = !update.require_intent_capture;
      log::info(kTarget, name + " parsed, forwarding to JITs",
                {log::field("require_intent_capture", update.require_intent_capture),
                 log::field("action_ceiling", std::uint64_t{update.allowed_actions.size()}),
                 log::field("require_ciba", update.require_ciba),
                 log::field("ciba_actions", std::uint64_t{update.ciba_actions.size()}),
                 log::field("idp_binding", update.idp_binding.has_value()),
                 log::field("idp_binding_requirement",
                            vesk_core::idp_binding::debug_name(update.idp_binding_requirement)),
                 log::field("policy_seq", update.policy_seq)});
      cached_policy = update.encode();
      for (auto& j : jits) {
        auto r = co_await timed_write(*j.writer, cached_policy->type, cached_policy->body.span());
        if (r) {
          j.policy_withheld = false;
          log::info(kTarget, "PolicyUpdate forwarded to JIT", {log::field("jit_index", std::uint64_t{j.jit_index})});
        } else {
          jit_write_failed(r.error(), log::Level::Warn, kTarget, "PolicyUpdate forward to JIT failed: " + r.error().message(),
                           {log::field("jit_index", std::uint64_t{j.jit_index})});
        }
      }
    } else if (auto* e = std::get_if<at::SuspendSession>(&ev)) {
      co_await on_suspend(*e);
    } else if (auto* e = std::get_if<at::ResumeSession>(&ev)) {
      suspended = false;
      log::info(kTarget, "ResumeSession — resumed, precomputation restarted (§40.7.5)",
                {log::field("agent", e->agent_instance_id)});
      co_await replay_withheld_policy();
      auto enc = pj::ResumePoolMessage{material.session_id}.encode();
      co_await fan_out(enc.type, enc.body.span(), [this](std::uint8_t i, const framing::Result<void>& r) {
        if (r) log::info(kTarget, "ResumePool sent to JIT", {log::field("jit_index", std::uint64_t{i})});
        else jit_write_failed(r.error(), log::Level::Error, kTarget, "ResumePool send failed",
                              {log::field("jit_index", std::uint64_t{i}), log::field("error", r.error().message())});
      });
    } else if (auto* e = std::get_if<at::SetIntent>(&ev)) {
      co_await on_set_intent(*e);
    } else if (auto* e = std::get_if<at::ClearIntent>(&ev)) {
      co_await on_clear_intent(*e);
    } else if (auto* e = std::get_if<MintEvent>(&ev)) {
      on_mint(*e);
    } else if (auto* e = std::get_if<RenewalEvent>(&ev)) {
      co_await on_renewal(*e);
    } else if (auto* e = std::get_if<at::CibaApproval>(&ev)) {
      auto body = e->encode();
      co_await relay_answer(e->pending_id, true, body);
    } else if (auto* e = std::get_if<at::CibaDenied>(&ev)) {
      auto body = e->encode();
      co_await relay_answer(e->pending_id, false, body);
    }
  }

  // A resumed session's mint policy, to the JITs that joined while it stood
  // suspended and were not given it; the ResumePool that lets them mint
  // follows.
  asio::awaitable<void> replay_withheld_policy() {
    if (!cached_policy) co_return;
    for (auto& j : jits) {
      if (!j.policy_withheld) continue;
      const auto idx = log::field("jit_index", std::uint64_t{j.jit_index});
      auto r = co_await timed_write(*j.writer, cached_policy->type, cached_policy->body.span());
      if (r) {
        j.policy_withheld = false;
        log::info(kTarget, "PolicyUpdate of the resumed session REPLAYED to JIT that joined during the suspension", {idx});
      } else {
        jit_write_failed(r.error(), log::Level::Warn, kAudit,
                         "PolicyUpdate REPLAY of the resumed session failed: " + r.error().message() +
                             " — this JIT mints nothing until the next LIVE push",
                         {log::field("event", "tqs.policy_replay.mint_failed"), idx});
      }
    }
  }

  // Drops the approval routes whose holds' lifetimes have passed.
  void expire_routes() {
    const auto at = routes.next_expiry();
    if (!at) return;
    const std::uint64_t now = vesk_tqs_common::clock::now_secs();
    if (*at >= now) return;
    if (auto n = routes.expire(now))
      log::debug(kTarget, "approval routes dropped — their holds can no longer be answered",
                 {log::field("dropped", std::uint64_t{n}), log::field("routes", std::uint64_t{routes.size()})});
  }

  // When the next approval route expires, on the loop's clock.
  std::optional<Clock::time_point> route_deadline() const {
    const auto at = routes.next_expiry();
    if (!at) return std::nullopt;
    const std::uint64_t now = vesk_tqs_common::clock::now_secs();
    return brelk::durations::deadline_after_secs(Clock::now(), *at >= now ? *at + 1 - now : 0);
  }

  asio::awaitable<void> on_suspend(const at::SuspendSession& e) {
    log::warn(kTarget, "SuspendSession — halting precomputation and draining JIT pools (§40.7.5)",
              {log::field("agent", e.agent_instance_id), log::field("reason", e.reason)});
    suspended = true;
    if (auto n = discard_buffer())
      log::info(kTarget, "discarded PartialTokens on session suspension", {log::field("discarded", std::uint64_t{n})});
    auto enc = pj::DrainPoolMessage{material.session_id}.encode();
    std::uint64_t sent = 0;
    for (auto& j : jits)
      if (co_await send_drain(*j.writer, j.jit_index, enc)) ++sent;
    log::info(kTarget, "DrainPool sent to JITs",
              {log::field("drain_sent", sent), log::field("jit_count", std::uint64_t{jits.size()})});
    // A drained JIT gives up the holds of the drained session: no answer can
    // be taken for them any more.
    if (auto n = routes.clear())
      log::debug(kTarget, "approval routes of the suspended session dropped", {log::field("dropped", std::uint64_t{n})});
  }

  // Writes a DrainPool to one JIT: three writes at most, 20 ms apart. True
  // when one went through.
  asio::awaitable<bool> send_drain(TimedWriter& writer, std::uint8_t jit_index, const vesk_ipc::messages::Encoded& enc) {
    const auto idx = log::field("jit_index", std::uint64_t{jit_index});
    for (std::uint64_t attempt = 0;;) {
      auto r = co_await timed_write(writer, enc.type, enc.body.span());
      if (r) co_return true;
      ++attempt;
      if (attempt <= 2) {
        log::warn(kTarget, "DrainPool send failed; retrying",
                  {idx, log::field("error", r.error().message()), log::field("attempt", attempt)});
        co_await brelk::async::sleep_for(kDrainRetryPause);
        continue;
      }
      log::error(kTarget,
                 "DrainPool send failed after retries — this JIT may keep minting from its existing pool until "
                 "pool-empty",
                 {idx, log::field("error", r.error().message()), log::field("attempts", attempt)});
      co_return false;
    }
  }

  asio::awaitable<void> on_set_intent(const at::SetIntent& e) {
    auto hash = CachedIntent::parse_intent_hash(e.intent_hash);
    if (!hash) {
      log::warn(kTarget, "SetIntent rejected: " + hash.error().message(),
                {log::field("session_id", e.session_id), log::field("intent_hash", e.intent_hash)});
      co_return;
    }
    log::info(kTarget, "Caching intent for intent-gated minting (§33)",
              {log::field("session_id", e.session_id), log::field("intent_hash", e.intent_hash),
               log::field("raw_len", std::uint64_t{e.user_raw_intent.size()})});
    intents[e.session_id] = CachedIntent{e.user_raw_intent, e.intent_hash, e.session_id, *hash,
                                         e.issued_at,       e.policy_epoch, e.policy_seq, e.txn_id};
    auto enc = pj::IntentUpdateMessage{e.session_id, e.txn_id, *hash, e.issued_at}.encode();
    const std::uint64_t sid = e.session_id;
    co_await fan_out(enc.type, enc.body.span(), [this, sid](std::uint8_t i, const framing::Result<void>& r) {
      if (r) log::info(kTarget, "intent forwarded to JIT", {log::field("jit_index", std::uint64_t{i}), log::field("session_id", sid)});
      else jit_write_failed(r.error(), log::Level::Warn, kTarget, "intent forward failed: " + r.error().message(),
                            {log::field("jit_index", std::uint64_t{i}), log::field("session_id", sid)});
    });
  }

  asio::awaitable<void> on_clear_intent(const at::ClearIntent& e) {
    const auto sid = log::field("session_id", e.session_id);
    auto it = intents.find(e.session_id);
    if (it == intents.end()) {
      log::debug(kTarget, "ClearIntent received but no session-scoped intent cached", {sid});
      co_return;
    }
    if (e.txn_id && it->second.txn_id && *e.txn_id != *it->second.txn_id) {
      log::warn(kTarget, "ClearIntent txn_id mismatch — leaving cached intent intact", {sid});
      co_return;
    }
    intents.erase(it);
    log::info(kTarget, "Cleared session-scoped intent (§21.2.5)", {sid});
    auto enc = pj::IntentClearMessage{e.session_id, e.txn_id}.encode();
    const std::uint64_t s = e.session_id;
    co_await fan_out(enc.type, enc.body.span(), [this, s](std::uint8_t i, const framing::Result<void>& r) {
      if (r) log::info(kTarget, "intent clear forwarded to JIT", {log::field("jit_index", std::uint64_t{i}), log::field("session_id", s)});
      else jit_write_failed(r.error(), log::Level::Warn, kTarget, "intent clear forward failed: " + r.error().message(),
                            {log::field("jit_index", std::uint64_t{i}), log::field("session_id", s)});
    });
  }

  void on_mint(MintEvent& e) {
    if (suspended) {
      log::warn(kAudit, "§35.6.4 audience-mint REFUSED — session suspended (revoked/draining)",
                {log::field("event", "tqs.mint.audience_proxy.refused_suspended"), log::field("audience", e.request.audience),
                 log::field("agent", e.request.agent_instance_id)});
      if (!e.reply.send(at::MintTokenForAudienceErr{3, "session suspended — minting is refused"}))
        log::debug(kTarget, "MintTokenForAudience suspend-refusal reply dropped — auth-reader task gone");
      return;
    }
    std::optional<CachedIntent> cached;
    if (auto it = intents.find(material.session_id); it != intents.end()) cached = it->second;
    auto minted = mint_proxy::mint_token_for_audience(e.request, material, cached, env_opt_out || policy_opt_out);
    MintReply reply;
    if (minted) {
      const bool bound_intent = minted->intent_hash != std::array<std::uint8_t, 32>{};
      log::info(kAudit, "§35.6.4 audience-mint produced a token (F-4 intent gate passed)",
                {log::field("event", "tqs.mint.audience_proxy"), log::field("audience", e.request.audience),
                 log::field("agent", e.request.agent_instance_id), log::field("intent_bound", bound_intent)});
      reply = at::MintTokenForAudienceOk{minted->session_id, static_cast<std::uint64_t>(minted->expires_at),
                                         std::move(minted->token)};
    } else {
      reply = at::MintTokenForAudienceErr{minted.error().code, minted.error().message};
    }
    if (!e.reply.send(std::move(reply))) log::debug(kTarget, "MintTokenForAudience reply dropped — auth-reader task gone");
  }

  asio::awaitable<void> on_renewal(RenewalEvent& e) {
    if (e.material->session_id == material.session_id) {
      log::warn(kTarget,
                "renewal SetSessionContext for the ACTIVE session_id — rejected per §21.2.3 (not a new K_session)",
                {log::field("session_id", material.session_id)});
      e.reply.send(RenewalAnswer{false,
                                 "ACTIVE_SESSION_ID: renewal repeats the active session_id (not a new K_session)"});
      co_return;
    }
    const std::uint64_t old_sid = material.session_id;
    const std::uint64_t old_epoch = material.policy_epoch;
    material = std::move(*e.material);
    e.material.reset();
    const std::size_t discarded = discard_buffer();
    const std::size_t purged = intents.size();
    intents.clear();
    policy_opt_out = false;
    // A new session after a suspension (a revoke, then a registration) gets
    // its own mint policy next: the suspended session's is not replayed to a
    // JIT that joins meanwhile, which mints nothing until the new one comes
    // (the JITs already joined wait for it too, from their drain).
    if (suspended && cached_policy) {
      cached_policy.reset();
      for (auto& j : jits) j.policy_withheld = false;  // nothing in force to withhold
      log::info(kTarget, "cached PolicyUpdate of the suspended session dropped — JITs joining now wait for the new "
                         "session's mint policy");
    }
    // A re-keyed JIT gives up the holds of the session it replaced.
    if (auto n = routes.keep_session(material.session_id))
      log::debug(kTarget, "approval routes of the replaced session dropped", {log::field("dropped", std::uint64_t{n})});
    std::uint64_t rekeyed = 0;
    auto init = session_init_message(material).encode();
    if (!init) {
      log::error(kTarget, "session-renewal SessionInit encode failed — NO JIT re-keyed",
                 {log::field("error", init.error().message())});
    } else {
      co_await fan_out(init->type, init->body.span(), [this, &rekeyed](std::uint8_t i, const framing::Result<void>& r) {
        if (r) ++rekeyed;
        else jit_write_failed(r.error(), log::Level::Error, kTarget, "session-renewal SessionInit fan-out failed",
                              {log::field("jit_index", std::uint64_t{i}), log::field("error", r.error().message())});
      });
    }
    suspended = false;
    log::info(kTarget,
              "§7.6.1 session RENEWED — re-keyed Precompute + JITs, purged old-session state (PoP keypair rotated per "
              "§11.1)",
              {log::field("old_session_id", old_sid), log::field("new_session_id", material.session_id),
               log::field("old_epoch", old_epoch), log::field("new_epoch", material.policy_epoch),
               log::field("discarded_partials", std::uint64_t{discarded}), log::field("purged_intents", std::uint64_t{purged}),
               log::field("jits_rekeyed", rekeyed), log::field("jit_count", std::uint64_t{jits.size()})});
    e.reply.send(RenewalAnswer{true, {}});
  }

  asio::awaitable<void> relay_answer(const std::string& pending_id, bool approval,
                                     const std::expected<vesk_ipc::messages::Body, IpcError>& body) {
    const std::string_view what = approval ? "approval" : "denied";
    auto fields = [&](std::string_view suffix, std::optional<std::uint8_t> seat) {
      std::vector<log::Field> f{log::field("event", fmt::format("tqs.ciba.{}_{}", what, suffix)),
                                log::field("pending_id", pending_id)};
      if (seat) f.push_back(log::field("jit_index", std::uint64_t{*seat}));
      return f;
    };
    const auto seat_of = routes.take(pending_id, vesk_tqs_common::clock::now_secs());
    if (!seat_of) {
      log::warn(kAudit,
                approval ? "CibaApproval for an unrouted pending_id — dropped (no holding JIT: expired, resolved, or a probe)."
                         : "CibaDenied for an unrouted pending_id — dropped.",
                fields("unknown_route", std::nullopt));
      co_return;
    }
    const std::uint8_t seat = *seat_of;
    JitDistState* target = nullptr;
    for (auto& j : jits)
      if (j.jit_index == seat) {
        target = &j;
        break;
      }
    if (!target) {
      log::warn(kAudit, approval ? "owning JIT no longer present — approval dropped" : "owning JIT no longer present — denial dropped",
                fields("jit_gone", seat));
      co_return;
    }
    const std::string failed = approval ? "CibaApprovalRelay write to JIT failed: " : "CibaDeniedRelay write to JIT failed: ";
    if (!body) {
      log::warn(kAudit, failed + "encode: " + body.error().message(), fields("relay_to_jit_failed", seat));
      co_return;
    }
    auto r = co_await timed_write(*target->writer, approval ? pj::type::kCibaApprovalRelay : pj::type::kCibaDeniedRelay,
                                  body->span());
    if (!r)
      jit_write_failed(r.error(), log::Level::Warn, kAudit, failed + "write: " + r.error().message(),
                       fields("relay_to_jit_failed", seat));
    else
      log::info(kAudit, approval ? "CibaApproval relayed to owning JIT (§21.3.4)" : "CibaDenied relayed to owning JIT (§21.3.4)",
                fields("relay_to_jit", seat));
  }
};

bool read_intent_opt_out() {
  const auto v = brelk::env::read_utf8(brelk::vars::VESK_TQS_INTENT_BINDING_OPT_OUT);
  if (!v) return false;
  if (*v != "1" && *v != "true" && *v != "TRUE" && *v != "yes" && *v != "YES") return false;
  log::warn(kAudit,
            "VESK_TQS_INTENT_BINDING_OPT_OUT is SET — §35.6.4 audience-mints (MSG_GET_TOKEN proxy) will be "
            "EXPLICITLY-UNBOUND when no intent is claimed (F-2/F-4 audited opt-out).",
            {log::field("event", "tqs.config.intent_binding_opt_out")});
  return true;
}

asio::awaitable<void> run_precompute_loop(std::shared_ptr<Socket> auth, std::vector<JitEndpoint> endpoints,
                                          TqsSessionMaterial& material, brelk::async::ShutdownFlag flag,
                                          brelk::async::ShutdownFlag::Writer flag_writer, std::uint32_t jit_uid) {
  auto ex = co_await asio::this_coro::executor;
  auto auth_writer = std::make_shared<AuthWriter>(auth, kAuthWriteLimit, vesk_ipc::timed_write::OnExpiry::ShutdownWrite);
  Loop loop{material, auth_writer, std::make_shared<JitChannel>(ex, kChannelCapacity)};
  loop.seats = endpoints.size();
  loop.bound = 2 * std::max<std::uint64_t>(1, loop.seats);
  loop.env_opt_out = read_intent_opt_out();
  loop.losses = std::make_shared<vesk_ipc::link_loss::Reporter>(ex, flag);
  auto auth_events = std::make_shared<AuthChannel>(ex, kChannelCapacity);
  // The authenticator's reader and the seats' acceptors end with the loop:
  // cancelled, so they end quietly, before the start-up closes the
  // authenticator connection under the reader.
  brelk::async::TaskGroup links(ex);
  links.spawn_named("auth-reader", auth_reader(auth, auth_events, loop.auth_writer, std::move(flag_writer), flag));
  loop.jits.reserve(loop.seats);
  for (auto& e : endpoints)
    links.spawn_named("jit-acceptor", jit_acceptor(e.seat, std::move(e.listener), jit_uid, loop.jit_events));

  bool auth_closed = false;
  // The tick keeps its own cadence while there is work: it is due 100 ms
  // after the previous one whatever arrives in between, so a steady stream
  // of events cannot stop production and dealing. The first is due at once.
  // With nothing to make or deal the loop sleeps until an event, or until
  // its oldest buffered token needs making anew; a tick due in the past
  // then runs as soon as work returns.
  auto due = Clock::now();
  // A signal that came during the start-up stops the loop before its first
  // pass.
  while (!flag.is_set() && !flag.closed()) {
    auto deadline = Clock::time_point::max();
    bool tick_due = false;  // whether the timer, when it fires, is the tick's
    if (loop.has_work()) {
      deadline = due;
      tick_due = true;
    } else if (auto stale = loop.next_stale(); stale && !loop.suspended) {
      const std::uint64_t now = vesk_tqs_common::clock::now_secs();
      deadline = brelk::durations::deadline_after_secs(Clock::now(), *stale > now ? *stale - now : 0);
      tick_due = true;
    }
    // An idle loop still wakes to drop the approval routes whose holds end.
    if (auto routes_end = loop.route_deadline(); routes_end && *routes_end < deadline) {
      deadline = *routes_end;
      tick_due = false;
    }
    asio::steady_timer timer(ex, deadline);
    auto picked = co_await brelk::async::select(flag.wait_or_cancelled(), loop.jit_events->receive_or_cancelled(),
                                                brelk::async::receive_or_never(auth_events, auth_closed),
                                                brelk::async::expiry(timer));
    if (picked.first == 0) break;
    // A receive that completed alongside the winner already took its value:
    // it is handled in this pass too, never lost.
    if (auto& j = picked.get<1>(); j && *j) {
      auto ev = std::move(**j);
      if (auto* joined = std::get_if<Joined>(&ev)) co_await loop.on_joined(std::move(*joined));
      else if (auto* stock = std::get_if<StockReport>(&ev)) co_await loop.on_stock(std::move(*stock));
      else co_await loop.on_relay(std::move(std::get<RelayFromJit>(ev)));
    }
    if (auto& a = picked.get<2>(); a) {
      if (*a) co_await loop.on_auth(std::move(**a));
      else if (picked.first == 2) auth_closed = true;
    }
    loop.expire_routes();
    if (picked.first == 3 && tick_due) {
      const auto now = Clock::now();
      if (due <= now) due += ((now - due) / kTickPeriod + 1) * kTickPeriod;
      if (co_await loop.tick()) due = std::max(due, Clock::now() + kFullPause);
    }
    if (flag.is_set() || flag.closed()) break;
  }
  log::info(kTarget, "shutdown signal in precompute loop");
  if (const auto dropped = DROPPED_MINT_ERR_FRAMES.load())
    log::warn(kTarget, "precompute loop exited — MintTokenForAudienceErr frames were DROPPED",
              {log::field("produced", loop.produced), log::field("distributed", loop.distributed),
               log::field("dropped_mint_err_frames", dropped)});
  else
    log::info(kTarget, "precompute loop exited",
              {log::field("produced", loop.produced), log::field("distributed", loop.distributed)});
  links.cancel_all();
  co_await links.wait();
  auth_events->close();
  loop.jit_events->close();
  // A JIT write that failed just before the stop is told now (at INFO).
  co_await loop.losses->wait();
}

// ---- start-up -------------------------------------------------------------------

asio::awaitable<std::expected<TqsSessionMaterial, std::string>> read_set_session_context(Socket& socket) {
  auto frame = co_await framing::read_frame(socket);
  if (!frame) co_return std::unexpected(frame.error().message());
  auto parsed = at::parse_auth_tqs_message(frame->type, frame->payload.span());
  if (!parsed) co_return std::unexpected(parsed.error().message());
  auto context = take_set_session_context(std::move(*parsed));
  if (!context) co_return std::unexpected(context.error().message());
  auto built = build_session_material(*context);
  if (!built) co_return std::unexpected(built.error().message());
  co_return std::move(*built);
}

// Runs `op` until it completes or `deadline` passes; nothing then. A signal
// does not cut it short: the daemon's stop waits for the start-up to reach
// its main loop, which then sees the flag at once.
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto r = co_await brelk::async::with_timeout(std::move(op), left);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<std::uint8_t> run_inner(std::vector<std::string>) {
  log::info(kTarget, "vesk-tqs-precompute starting (version 0.10.49)");
  namespace ph = vesk_proc_hardening;
  auto enforced = ph::hardening_enforced();
  if (!enforced) {
    log::error(kTarget, enforced.error().message());
    co_return 1;
  }
  if (auto h = ph::harden_startup("tqs-precompute", *enforced); !h) {
    log::error(kTarget, "startup hardening failed: " + h.error().message());
    co_return 1;
  }
  auto auth_uid = ph::require_peer_uid(brelk::vars::VESK_TQS_PEER_AUTHENTICATOR_UID, *enforced);
  if (!auth_uid) {
    log::error(kTarget, "peer-UID resolve failed: " + auth_uid.error().message());
    co_return 1;
  }
  auto jit_uid = ph::require_peer_uid(brelk::vars::VESK_TQS_PEER_JIT_UID, *enforced);
  if (!jit_uid) {
    log::error(kTarget, "peer-UID resolve failed: " + jit_uid.error().message());
    co_return 1;
  }
  const auto auth_path = brelk::env::read_utf8(brelk::vars::VESK_TQS_AUTH_SOCKET);
  if (!auth_path) {
    log::error(kTarget, "VESK_TQS_AUTH_SOCKET not set");
    co_return 1;
  }
  auto pool_size = read_pool_size();
  if (!pool_size) {
    log::error(kTarget, pool_size.error().message());
    co_return 1;
  }
  // The signal listeners are in place before the socket exists: its
  // appearance is what a supervisor waits for, and a SIGTERM sent right
  // after it must end the daemon in order (socket file removed), never by
  // the default action.
  auto ex = co_await asio::this_coro::executor;
  brelk::async::ShutdownFlag flag;
  auto loop_writer = flag.writer();
  if (auto signals = brelk::async::signal_task(ex, flag.writer()))
    asio::co_spawn(ex, std::move(*signals), asio::detached);
  else
    log::error(kTarget, signals.error().chain());

  auto bound = bind_auth_socket(*auth_path);
  if (!bound) {
    log::error(kTarget, bound.error().message());
    co_return 1;
  }
  auto listener = vesk_proc_hardening::into_asio_acceptor(ex, std::move(*bound));
  if (!listener) {
    log::error(kTarget, "failed to bind auth socket " + *auth_path + ": " + listener.error().message());
    vesk_proc_hardening::remove_socket_file(*auth_path);
    co_return 1;
  }
  log::info(kTarget, "Precompute-TQS listening for Authenticator",
            {log::field("auth_sock", *auth_path), log::field("pool_size", std::uint64_t{*pool_size})});

  std::shared_ptr<Socket> auth;
  auto orderly_end = [&](std::uint8_t status = 0) -> std::uint8_t {
    if (auth) {
      boost::system::error_code ignored;
      auth->close(ignored);
    }
    vesk_proc_hardening::remove_socket_file(*auth_path);
    // The seat socket files are left in place: the next precompute
    // replaces them when it binds its seats.
    log::info(kTarget, "vesk-tqs-precompute shutting down");
    return status;
  };

  {
    // Whoever connects first is the one authenticator ever served: the
    // listener is closed at the first connection, admitted or not.
    vesk_ipc::server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(*auth_uid));
    options.one_shot = vesk_ipc::server::OneShot::FirstConnection;
    auto hooks = one_shot_hooks("auth");
    hooks.refused = [](const vesk_ipc::peer_auth::PeerAuthError& e) {
      log::warn(kTarget, "auth connection REJECTED (peer auth failed)", {log::field("reason", e.message())});
    };
    auto first = co_await brelk::async::select(
        flag.wait(), vesk_ipc::server::accept_first(std::move(*listener), std::move(options), std::move(hooks)));
    vesk_proc_hardening::remove_socket_file(*auth_path);
    if (first.first == 0) {
      log::info(kTarget, "shutdown signal received; initiating graceful shutdown");
      co_return orderly_end();
    }
    auto& admitted = *first.get<1>();
    if (!admitted) {
      if (admitted.error().reason == vesk_ipc::server::ServeEnd::Reason::AcceptFailed)
        log::error(kTarget, "auth accept error: " + brelk::os_error_text(admitted.error().error));
      co_return orderly_end();
    }
    log_peer_authenticated(admitted->peer);
    auth = std::make_shared<Socket>(std::move(admitted->socket));
  }
  log::debug(kTarget, "Authenticator connected");
  // The admitted authenticator sends its hello and its first session context
  // as soon as it connects: a peer that stalls before either cannot keep the
  // daemon waiting for ever. A signal meanwhile interrupts neither wait (nor
  // the binding of the seats): the main loop sees it as soon as it starts.
  const auto start_deadline = std::chrono::steady_clock::now() + kPeerStartLimit;
  auto timed_out = [&]() -> std::uint8_t {
    log::error(kTarget, fmt::format("Authenticator sent no hello and SetSessionContext within {} s — shutting down",
                                    std::chrono::duration_cast<std::chrono::seconds>(kPeerStartLimit).count()));
    return orderly_end(1);
  };
  {
    auto hello = co_await before(vesk_ipc::handshake::perform_handshake(*auth, vesk_ipc::handshake::IpcRole::Tqs),
                                 start_deadline);
    if (!hello) co_return timed_out();
    if (auto& h = *hello; !h) {
      log::warn(kTarget, "Authenticator handshake failed: " + h.error().message());
      co_return orderly_end();
    }
  }
  log::info(kTarget, "Authenticator handshake complete — awaiting SetSessionContext");
  auto read = co_await before(read_set_session_context(*auth), start_deadline);
  if (!read) co_return timed_out();
  auto material = std::move(*read);
  if (!material) {
    log::error(kTarget, "SetSessionContext read failed");
    co_return orderly_end();
  }
  {
    auto ack = at::AuthTqsResponse{at::SetSessionContextAck{}}.encode();
    if (!ack) {
      log::warn(kTarget, "SetSessionContextAck encode failed: " + ack.error().message());
      log::error(kTarget, "Failed to send SetSessionContextAck");
      co_return orderly_end();
    }
    if (!co_await framing::write_frame(*auth, ack->type, ack->body.span())) {
      log::error(kTarget, "Failed to send SetSessionContextAck");
      co_return orderly_end();
    }
  }
  log::info(kTarget, "PrecomputeEngine initialized — binding JIT listener sockets",
            {log::field("session_id", material->session_id), log::field("policy_epoch", material->policy_epoch)});
  auto endpoints = bind_jit_endpoints(*pool_size, ex);
  if (!endpoints) {
    log::error(kTarget, "JIT endpoint bind failed: " + endpoints.error().message());
    co_return orderly_end();
  }
  log::info(kTarget, "all JIT endpoints bound — entering precompute loop; pool members join as they start",
            {log::field("declared_pool_size", std::uint64_t{endpoints->size()})});
  co_await run_precompute_loop(auth, std::move(*endpoints), *material, flag, std::move(loop_writer), *jit_uid);
  material->zeroize();
  co_return orderly_end();
}

std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args) {
  log::init(log::Output::Stdout, brelk::env::read_raw(log::kFilterVariable), "info");
  return brelk::async::run_daemon({}, [&] { return run_inner(std::move(args)); });
}

}  // namespace vesk_tqs_precompute_bin::runtime
