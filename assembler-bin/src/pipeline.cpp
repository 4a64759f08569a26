// The agent request pipeline: one tool call in, one answer out.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "assembler/flight_http.hpp"
#include "assembler/flight_mcp.hpp"
#include "assembler/scope.hpp"
#include "common/async_contain.hpp"
#include "common/async_select.hpp"
#include "common/async_sleep.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "daemon_state.hpp"
#include "ipc/messages/render.hpp"
#include "json/writer.hpp"

namespace vesk_assembler_bin {

namespace log = brelk::log;
namespace framing = vesk_ipc::framing;
using Clock = std::chrono::steady_clock;
using vesk_assembler::FlightToken;

// The names go into log fields and into the refusal text for an inactive assembler, so changing
// one changes what agents read.
std::string_view mode_name(am::AssemblerMode mode) {
  switch (mode) {
    case am::AssemblerMode::Idle: return "Idle";
    case am::AssemblerMode::Active: return "Active";
    case am::AssemblerMode::Draining: return "Draining";
  }
  // Reached when the value matches no enumerator, which a cast from an integer can produce. With
  // no default label in the switch, a compiler that checks enum switches can still point out a
  // newly added mode.
  return "Idle";
}

// Works on the slot in the shared state, not on the token of the call in progress, which
// await_token returns directly to its caller.
bool drop_pending_token(DaemonState& state) {
  if (!state.pending_token) return false;
  auto& t = *state.pending_token;
  // Both wipes must come before the reset: once the optional is emptied the record is destroyed
  // and its buffers can no longer be reached.
  brelk::secure_wipe(t.token_bytes.data(), t.token_bytes.size());
  brelk::secure_wipe(t.pop_proof.data(), t.pop_proof.size());
  state.pending_token.reset();
  return true;
}

// Takes the message by mutable reference because a policy's allowlist is moved out of it. After a
// true result the message is spent and should be dropped, as next_answer does; after false it is
// untouched and can still be used as an answer.
bool apply_out_of_band(DaemonState& state, am::TqsToAssemblerMessage& message) {
  if (auto* m = std::get_if<am::ModeSignal>(&message.value)) {
    log::info(kTarget, "mode signal from TQS", {log::field("mode", mode_name(m->mode))});
    state.mode = m->mode;
    return true;
  }
  if (auto* p = std::get_if<am::DestinationPolicyForward>(&message.value)) {
    // The count has to be logged before the update below, which moves the list away.
    log::info(kTarget, "destination policy forwarded from TQS",
              {log::field("count", std::uint64_t{p->rs_allowlist.size()})});
    // Acts on the shared state at once, so a call already waiting for its token continues with the
    // new policy in its bearer lookup and its flight.
    state.policy.update(std::move(p->rs_allowlist));
    return true;
  }
  return false;
}

namespace {

using Outcome = std::expected<void, IpcError>;

// Two results are nested here: the outer one is empty when the time limit ran out, the inner one
// is the write's own outcome. The encoded message is held by reference, so the caller has to keep
// it alive until the await ends.
asio::awaitable<Outcome> write_encoded(Socket& agent, const vesk_ipc::messages::Encoded& e) {
  auto r = co_await brelk::async::with_timeout(framing::write_frame(agent, e.type, e.body.span()), kAgentLimit);
  // The text spells out the value of kAgentLimit, so the two have to be changed together.
  if (!r) co_return std::unexpected(IpcError::io(std::make_error_code(std::errc::timed_out), "timed out after 10 s"));
  co_return std::move(*r);
}

// The reason is a view: GCC 12 mishandles coroutine arguments built by an
// implicit conversion, and a view of a literal or of a temporary that lives
// to the end of the awaiting expression is safe.
asio::awaitable<Outcome> reject(Socket& agent, std::string_view request_id, std::string_view reason) {
  // The encoded message lives in this coroutine's frame, which is why the write is awaited here
  // instead of being handed back to the caller: its body must outlast the write.
  const auto encoded = am::RequestRejected{std::string(request_id), std::string(reason)}.encode();
  co_return co_await write_encoded(agent, encoded);
}

// The JIT's next answer, with ModeSignal and DestinationPolicyForward
// applied and passed over while waiting. A frame that does not parse is
// returned as its parse error. Nothing within the limit marks the link
// unanswered.
struct JitAnswer {
  // One of the two fields is set, the other empty. Callers test parse_error first and may then
  // dereference message without a further check.
  std::optional<am::TqsToAssemblerMessage> message;
  std::optional<IpcError> parse_error;
};
// Tells a missed deadline from a broken link. When timed_out is true, error just holds its default
// and says nothing about the cause; callers look at the flag first.
struct NoAnswer {
  bool timed_out = false;
  IpcError error = IpcError::connection_closed();
};

// Takes whatever frame comes next as the answer, pairing it with the question by order alone. One
// call must therefore have the link to itself from its write to its last answer, or two calls
// could swap answers.
asio::awaitable<std::expected<JitAnswer, NoAnswer>> next_answer(DaemonState& state) {
  // The deadline is fixed once, before the loop, so passed-over frames do not extend it. If a
  // ModeSignal arrives after 20 s, the real answer has the remaining 10 s.
  const auto deadline = Clock::now() + kJitAnswerLimit;
  for (;;) {
    const auto left = deadline - Clock::now();
    // After a passed-over frame the time left may already be negative; the clamp turns that into a
    // zero wait.
    auto got = co_await brelk::async::with_timeout(state.tqs_frames->receive(), std::max(left, Clock::duration::zero()));
    if (!got) {
      // The answer may still arrive later and would then be read as the reply to another question,
      // so the link is marked as well as this call failed.
      state.tqs_unanswered = true;
      co_return std::unexpected(NoAnswer{true});
    }
    if (!*got) {
      // An empty receive means the channel gave no more entries. A cause recorded earlier is kept,
      // since it says more than a plain closed connection.
      state.tqs_end = state.tqs_end.value_or(IpcError::connection_closed());
      co_return std::unexpected(NoAnswer{false, *state.tqs_end});
    }
    auto& frame = **got;
    if (!frame) {
      // This entry is the reader task's read error. Storing it in the state lets the main loop see
      // that the link has ended, beyond the failure of this one call.
      state.tqs_end = frame.error();
      co_return std::unexpected(NoAnswer{false, frame.error()});
    }
    auto parsed = am::parse_tqs_to_assembler(frame->type, frame->payload.span());
    // A frame that was read whole but does not parse leaves tqs_end unset: it fails the call,
    // while the link itself still counts as working.
    if (!parsed) co_return JitAnswer{std::nullopt, parsed.error()};
    if (apply_out_of_band(state, *parsed)) continue;
    co_return JitAnswer{std::move(*parsed), std::nullopt};
  }
}

std::uint64_t wall_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number and
  // make every hold look expired; it is reported as 0 instead. The cast drops fractions, so 12.9 s
  // becomes 12.
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string_view status_name(vesk_trust::PendingStatus s) {
  switch (s) {
    case vesk_trust::PendingStatus::Pending: return "Pending";
    case vesk_trust::PendingStatus::Approved: return "Approved";
    case vesk_trust::PendingStatus::Denied: return "Denied";
    case vesk_trust::PendingStatus::Expired: return "Expired";
    case vesk_trust::PendingStatus::Cancelled: return "Cancelled";
    case vesk_trust::PendingStatus::Error: return "Error";
  }
  return "Error";
}

// The poll loop of a held call: a token, none (the hold ended without one),
// or the failure that makes the call "ciba poll failed".
struct PollFailure {
  std::string text;
};
// Each round checks the expiry, sends a TokenStatus, waits for its PollResult and sleeps if the
// hold is still pending. An empty optional and a PollFailure reach the agent differently:
// await_token turns the first into a PendingNotification and the second into a refusal. Each
// round's answer has its own 30 s limit from next_answer.
asio::awaitable<std::expected<std::optional<am::TokenDelivery>, PollFailure>> poll_ciba_pending(
    DaemonState& state, const am::PendingReply& reply) {
  // Keeps the JIT's wish within 250 ms and 5 s: a reply asking for 0 is polled every 250 ms, so
  // the loop cannot spin, and one asking for 60000 every 5000 ms.
  const auto interval = std::chrono::milliseconds(std::clamp<std::uint64_t>(reply.poll_interval_ms, 250, 5000));
  const auto pid = log::field("pending_id", reply.pending_id);
  for (;;) {
    // Checked before each question, the first included, and the expiry second itself counts as
    // expired: with expires_at 1000, a poll still goes out at 999 and none at 1000.
    if (wall_seconds() >= reply.expires_at) {
      log::info(kTarget, "CIBA poll loop: pending TTL elapsed — treating as expired",
                {pid, log::field("expires_at", reply.expires_at)});
      co_return std::optional<am::TokenDelivery>{};
    }
    auto status = am::TokenStatus{reply.pending_id}.encode();
    if (!status) co_return std::unexpected(PollFailure{status.error().message()});
    if (auto w = co_await framing::write_frame(*state.tqs, status->type, status->body.span()); !w)
      co_return std::unexpected(PollFailure{w.error().message()});
    auto answer = co_await next_answer(state);
    if (!answer)
      co_return std::unexpected(PollFailure{answer.error().timed_out ? std::string("TQS did not answer within 30 s")
                                                                    : answer.error().error.message()});
    if (answer->parse_error) co_return std::unexpected(PollFailure{answer->parse_error->message()});
    auto* result = std::get_if<am::PollResult>(&answer->message->value);
    // An answer of another kind ends the hold without a token and is not a PollFailure, so the
    // agent is notified, not told that the poll failed.
    if (!result) {
      log::warn(kTarget,
                "CIBA poll loop: expected PollResult, got " + vesk_ipc::messages::render(*answer->message) +
                    " — aborting poll",
                {pid});
      co_return std::optional<am::TokenDelivery>{};
    }
    if (result->status == vesk_trust::PendingStatus::Pending) {
      co_await brelk::async::sleep_for(interval);
      continue;
    }
    // The bundle is itself optional. An approval that carries none gives an empty result, which
    // the caller handles like a hold that ended without a token.
    if (result->status == vesk_trust::PendingStatus::Approved) co_return std::move(result->ready_bundle);
    log::info(kTarget, "CIBA poll loop: terminal non-approved status — no token",
              {pid, log::field("status", status_name(result->status)),
               log::field("reason", result->reason ? "Some(\"" + *result->reason + "\")" : std::string("None"))});
    co_return std::optional<am::TokenDelivery>{};
  }
}

std::string transport_name(const am::ToolCallRequest& r) {
  // Used for log fields; the choice of flight in fly tests the enum itself.
  return r.transport == am::TokenTransport::McpMeta ? "McpMeta" : "HttpHeader";
}

// Why a call ends before its flight: the reason the agent is refused with,
// or the call's outcome when its answer is already written (or cannot be).
using EarlyEnd = std::variant<std::string, Outcome>;

// The single place where an early end becomes the call's result. A reason is still to be sent, so
// it is written as a refusal; an Outcome is passed through with nothing written, which keeps the
// agent to at most one answer.
asio::awaitable<Outcome> end_early(Socket& agent, std::string_view request_id, EarlyEnd end) {
  if (auto* reason = std::get_if<std::string>(&end)) co_return co_await reject(agent, request_id, *reason);
  co_return std::move(std::get<Outcome>(end));
}

// The PrepareInvocation of a request; the refusal when its scope cannot be
// written (a blank acting_for_user).
std::expected<am::PrepareInvocation, std::string> build_invocation(const am::ToolCallRequest& request,
                                                                   const vesk_assembler::AudHash& aud,
                                                                   const DaemonState& state) {
  am::PrepareInvocation prep;
  prep.agent_instance_id = state.config.agent_instance_id;
  prep.session_id = state.config.session_id;
  // A failure here stops the call before a byte goes to the JIT, so the link stays in step.
  auto scope = vesk_assembler::build_scope_json(request, std::nullopt, state.config.org_id);
  if (!scope) return std::unexpected(std::string("acting_for_user is empty or whitespace-only"));
  prep.scope_json.assign(scope->begin(), scope->end());
  prep.http_method = request.http_method;
  prep.target_rs_url = request.target_rs_url;
  // The hash comes from the destination policy's lookup of the target URL in handle_tool_call,
  // whereas the claimed intent hash below is passed on as the agent sent it.
  prep.aud_hash = aud;
  prep.claimed_intent_hash = request.claimed_intent_hash;
  if (request.tool_arguments) {
    auto text = vesk_json::write_value(*request.tool_arguments);
    prep.tool_arguments = text ? std::vector<std::uint8_t>(text->begin(), text->end()) : std::vector<std::uint8_t>{};
  }
  prep.content_type = request.content_type;
  return prep;
}

// Sends the invocation to the JIT and empties the pending-token slot once it
// is on its way. A field the frame cannot carry is refused before the JIT
// sees anything.
asio::awaitable<std::expected<void, EarlyEnd>> send_invocation(const am::PrepareInvocation& prep,
                                                              std::string_view request_id, DaemonState& state) {
  // Encoding and the size check both come before the write because a refusal at this point leaves
  // the JIT without a question, and so without an answer that the next call could mistake for its
  // own.
  auto encoded = prep.encode();
  if (!encoded) co_return std::unexpected(EarlyEnd("request refused: " + encoded.error().message()));
  if (auto fits = framing::fits_frame(encoded->body.size()); !fits)
    co_return std::unexpected(EarlyEnd("request refused: " + fits.error().message()));
  // A failed write ends the call with the link's error and no answer to the agent, unlike the
  // refusals above, which carry a reason.
  if (auto w = co_await framing::write_frame(*state.tqs, encoded->type, encoded->body.span()); !w)
    co_return std::unexpected(EarlyEnd(Outcome(std::unexpected(w.error()))));
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "PrepareInvocation sent to TQS", {log::field("request_id", request_id)});
  // Emptied only after the write succeeded and before the answer is awaited, so a token left from
  // earlier cannot outlive the new invocation.
  if (drop_pending_token(state))
    log::warn(kTarget, "discarded stale pending_token — waiting for fresh TokenDelivery");
  co_return std::expected<void, EarlyEnd>{};
}

// The JIT's answer to the invocation turned into the flight's token: a
// refusal is mapped to its canonical reason, a hold is polled out, and a
// hold that ends without a token is answered with PendingNotification here.
asio::awaitable<std::expected<FlightToken, EarlyEnd>> await_token(std::string_view request_id, Socket& agent,
                                                                  DaemonState& state) {
  // Of the two ways to get no answer, a timeout is told to the agent as a reason, while a lost
  // link is returned as an error with no answer written.
  auto answer = co_await next_answer(state);
  if (!answer) {
    if (answer.error().timed_out) co_return std::unexpected(EarlyEnd("TQS did not answer within 30 s"));
    co_return std::unexpected(EarlyEnd(Outcome(std::unexpected(answer.error().error))));
  }
  if (answer->parse_error) {
    const auto text = answer->parse_error->message();
    log::warn(kTarget, "TQS response error: " + text);
    co_return std::unexpected(EarlyEnd("TQS error: " + text));
  }
  std::optional<am::TokenDelivery> delivery;
  auto& msg = answer->message->value;
  if (auto* rejected = std::get_if<am::RequestRejected>(&msg)) {
    // The JIT's own wording goes to the log; the agent gets just the mapped reason.
    auto mapped = vesk_assembler::jit_rejection_reason(rejected->reason);
    log::info(kTarget, "JIT rejected PrepareInvocation — mapped to a canonical reject code",
              {log::field("request_id", request_id), log::field("jit_reason", rejected->reason),
               log::field("agent_reason", mapped)});
    co_return std::unexpected(EarlyEnd(std::move(mapped)));
  } else if (auto* held = std::get_if<am::PendingReply>(&msg)) {
    log::info(kTarget, "TQS held PrepareInvocation pending (CIBA hold) — entering Profile-E poll loop",
              {log::field("request_id", request_id), log::field("pending_id", held->pending_id),
               log::field("expires_at", held->expires_at), log::field("poll_interval_ms", held->poll_interval_ms),
               log::field("reason", held->reason)});
    // The agent connection stays open and silent during the hold, and this coroutine does not go
    // on until the poll loop ends.
    auto polled = co_await poll_ciba_pending(state, *held);
    if (!polled) {
      log::warn(kTarget, "CIBA poll loop failed (transport) — rejecting",
                {log::field("request_id", request_id), log::field("pending_id", held->pending_id),
                 log::field("error", polled.error().text)});
      co_return std::unexpected(EarlyEnd("ciba poll failed"));
    }
    if (!*polled) {
      auto note = am::PendingNotification{std::string(request_id), 0}.encode();
      if (!note) co_return std::unexpected(EarlyEnd(Outcome(std::unexpected(note.error()))));
      auto written = co_await write_encoded(agent, *note);
      // Returned on the error side even when the write succeeded: the notification is the call's
      // one answer, and the flight must not follow. end_early then passes the write's outcome on
      // as the call's result.
      co_return std::unexpected(EarlyEnd(std::move(written)));
    }
    log::info(kTarget, "CIBA hold APPROVED — resumed token delivered to flight",
              {log::field("request_id", request_id), log::field("pending_id", held->pending_id)});
    delivery = std::move(*polled);
  } else if (auto* d = std::get_if<am::TokenDelivery>(&msg)) {
    delivery = std::move(*d);
  } else {
    co_return std::unexpected(EarlyEnd("TQS did not respond with TokenDelivery"));
  }
  // Both ways to a token meet here, delivered at once or after an approved hold, so the later
  // steps need not know which it was.
  co_return FlightToken::from_delivery(*delivery);
}

// The OAuth bearer of a request that names a provider, from the broker; the
// refusal when there is none to be had.
asio::awaitable<std::expected<void, std::string>> attach_bearer(const am::ToolCallRequest& request, FlightToken& token,
                                                                DaemonState& state) {
  // No provider means no bearer is needed: success, with the token left as it was.
  if (!request.provider) co_return std::expected<void, std::string>{};
  const auto& provider = *request.provider;
  // Both the broker client and the auth_uuid are needed for the query; lacking either, the call is
  // refused before the flight.
  if (!state.eib || !state.config.auth_uuid)
    co_return std::unexpected("oauth grant unavailable for provider '" + provider + "' (EIB not configured)");
  auto bearer = co_await state.eib->get_bearer_token(provider, *state.config.auth_uuid, request.tool,
                                                     state.policy.matched_destination(request.target_rs_url));
  if (!bearer) {
    log::warn(kTarget, "EIB query failed",
              {log::field("request_id", request.request_id), log::field("provider", provider),
               log::field("error", bearer.error().display())});
    co_return std::unexpected("eib query failed for provider '" + provider + "'");
  }
  // The broker's result has two layers. The outer error, handled above, is a failed query; an
  // empty inner value is a query that worked but found no grant. The agent gets a different text
  // for each.
  if (!*bearer) co_return std::unexpected("oauth grant unavailable for provider '" + provider + "'");
  token.bearer = std::move(**bearer);
  co_return std::expected<void, std::string>{};
}

// The flight the request asks for: MCP, the resource-server proxy (a
// provider with a proxy configured) or direct HTTP; its failure's text.
asio::awaitable<std::expected<am::ToolCallResponse, std::string>> fly(const am::ToolCallRequest& request,
                                                                      const FlightToken& token, DaemonState& state) {
  // Tested first, so an McpMeta request takes the MCP flight even when it names a provider and a
  // proxy is configured.
  if (request.transport == am::TokenTransport::McpMeta) {
    auto r = co_await vesk_assembler::execute_mcp_flight(request, token, state.policy, state.http_options);
    if (!r) co_return std::unexpected(r.error().message());
    co_return std::move(*r);
  }
  const vesk_http::Client client(state.http_options);
  std::expected<am::ToolCallResponse, vesk_assembler::HttpFlightError> r;
  // Both conditions are needed: a provider without a configured proxy URL goes out by direct HTTP,
  // and so does a request without a provider when a proxy is configured.
  if (request.provider && state.config.rsv_proxy_url)
    r = co_await vesk_assembler::execute_proxy_flight(request, token, state.policy, *state.config.rsv_proxy_url,
                                                      state.config.rsv_auth_token, state.config.supervisor_sock,
                                                      client);
  else
    r = co_await vesk_assembler::execute_http_flight(request, token, state.policy, client);
  if (!r) co_return std::unexpected(r.error().message());
  co_return std::move(*r);
}

// The flight as a task of its own: an exception out of it (an allocation
// failure in the HTTP client's operations, say) refuses this call, before a
// byte of its answer was written, and touches nothing else.
asio::awaitable<std::expected<am::ToolCallResponse, std::string>> fly_contained(const am::ToolCallRequest& request,
                                                                                const FlightToken& token,
                                                                                DaemonState& state) {
  // After the try block either this holds the flight's result, which may itself be a failure text,
  // or failure holds the exception.
  std::optional<std::expected<am::ToolCallResponse, std::string>> flown;
  std::exception_ptr failure;
  try {
    flown = co_await brelk::async::contained(fly(request, token, state));
  } catch (...) {
    failure = std::current_exception();
  }
  if (flown) co_return std::move(*flown);
  // A cancellation has to travel on to whoever asked for it; turned into a refusal, it would let
  // the call carry on and write to the agent.
  if (brelk::async::is_cancellation(failure)) std::rethrow_exception(failure);
  log::error(kTarget, "flight failed by an internal error",
             {log::field("request_id", request.request_id),
              log::field("error", brelk::async::describe_failure(failure))});
  co_return std::unexpected(std::string("internal error during the flight"));
}

// The flight's outcome to the agent: its response, or its failure as the
// refusal's reason.
asio::awaitable<Outcome> answer_flight(Socket& agent, const am::ToolCallRequest& request,
                                       std::expected<am::ToolCallResponse, std::string> flown) {
  const auto& rid = request.request_id;
  const std::string transport = transport_name(request);
  if (!flown) {
    log::warn(kTarget, "flight failed",
              {log::field("request_id", rid), log::field("error", flown.error()), log::field("transport", transport)});
    co_return co_await reject(agent, rid, flown.error());
  }
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "flight complete",
               {log::field("request_id", rid), log::field("status", unsigned{flown->http_status}),
                log::field("transport", transport)});
  // The size can be judged only on the encoded form, and it is checked before writing, while the
  // agent can still be sent a refusal in its place.
  auto response = flown->encode();
  // An answer one frame cannot carry is refused rather than lost.
  if (!framing::fits_frame(response.body.size()))
    co_return co_await reject(agent, rid,
                              "response too large for the agent channel (one frame carries at most 65536 bytes)");
  co_return co_await write_encoded(agent, response);
}

// Runs the steps in a fixed order: mode, destination, invocation, token, bearer, flight, answer.
// The first two need nothing from the JIT, so a call refused there leaves the link unused. The
// request is taken by value because it then lives in this coroutine's frame, where rid and the
// references given to the later steps stay valid across each await.
asio::awaitable<Outcome> handle_tool_call(am::ToolCallRequest request, Socket& agent, DaemonState& state) {
  const auto& rid = request.request_id;
  // The fields are built only when the line is written: this runs every call.
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "tool call request from agent",
               {log::field("request_id", rid), log::field("target", request.target_rs_url),
                log::field("method", request.http_method)});
  // Checked once, at the start. A ModeSignal applied while this call waits for its token affects
  // later calls, not this one. In Draining the agent reads "assembler not active (mode=Draining)".
  if (state.mode != am::AssemblerMode::Active)
    co_return co_await reject(agent, rid, fmt::format("assembler not active (mode={})", mode_name(state.mode)));
  auto aud = state.policy.authoritative_aud_hash(request.target_rs_url);
  if (!aud) co_return co_await reject(agent, rid, "destination not in allowlist: " + request.target_rs_url);
  auto prep = build_invocation(request, *aud, state);
  if (!prep) co_return co_await reject(agent, rid, prep.error());
  if (auto sent = co_await send_invocation(*prep, rid, state); !sent)
    co_return co_await end_early(agent, rid, std::move(sent.error()));
  // From here on the token lives in this frame; attach_bearer adds to it, and the flight then
  // reads it.
  auto token = co_await await_token(rid, agent, state);
  if (!token) co_return co_await end_early(agent, rid, std::move(token.error()));
  if (auto bearer = co_await attach_bearer(request, *token, state); !bearer)
    co_return co_await reject(agent, rid, bearer.error());
  auto flown = co_await fly_contained(request, *token, state);
  co_return co_await answer_flight(agent, request, std::move(flown));
}

}  // namespace

// A ClarificationAnswer is refused in any mode and without contact with the JIT. It has no request
// id, so its pending_id stands in that place in the refusal.
asio::awaitable<std::expected<void, IpcError>> handle_agent_message(am::AgentToAssemblerMessage message, Socket& agent,
                                                                    DaemonState& state) {
  if (auto* answer = std::get_if<am::ClarificationAnswer>(&message.value)) {
    log::warn(kTarget, "ClarificationAnswer received but not implemented — rejecting (deferred to v6.3)",
              {log::field("pending_id", answer->pending_id)});
    co_return co_await reject(agent, answer->pending_id,
                              "ClarificationAnswer not implemented in this version (deferred to v6.3)");
  }
  // std::get throws when the message holds another alternative, so a new kind of agent message
  // needs its own branch above this line.
  co_return co_await handle_tool_call(std::move(std::get<am::ToolCallRequest>(message.value)), agent, state);
}

}  // namespace vesk_assembler_bin
