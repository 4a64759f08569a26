#include "auth_bin/control_socket.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "ipc/server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_auth_bin::control_socket {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace srv = vesk_ipc::server;
using vesk_auth::agent_service::RetryOutcome;
using vesk_auth::error::AdminError;
using vesk_ipc::messages::v070::RegisterAgentRequest;

namespace {

constexpr std::string_view kTarget = "vesk_auth_bin::control_socket";

const vesk_json::Field kOrgTokenFields[] = {
    {"org_token", {}, vesk_json::Presence::Default, vesk_json::member<&ProvidedOrgToken::org_token>},
};
constexpr vesk_json::RecordSpec kOrgToken{"struct ProvidedOrgToken", kOrgTokenFields};

std::string error_object(std::string_view text) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return std::move(w).take();
}

asio::awaitable<std::string> status(const ControlContext& ctx) {
  auto st = co_await ctx.service->status();
  auto json = st.to_json();
  co_return json ? std::move(*json) : std::string();
}

asio::awaitable<std::string> revoke(const ControlContext& ctx) {
  if (!co_await ctx.service->revoke("admin-revoked-via-control-socket"))
    co_return error_object("agent not in Registered or Degraded state");
  auto suspended = co_await ctx.tqs->suspend_session(ctx.agent_instance_id);
  vesk_json::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("drain_confirmed");
  w.boolean(suspended.has_value());
  if (!suspended) {
    const std::string err = suspended.error().message();
    log::error(kTarget,
               "revoke: agent marked Revoked (denied locally) but TQS suspend/drain fan-out failed; JIT pools drain "
               "lazily until empty",
               {log::field("agent", ctx.agent_instance_id), log::field("error", err)});
    w.key("warning");
    w.string("agent revoked and denied locally, but drain fan-out to TQS failed: " + err);
  }
  w.end_object();
  co_return std::move(w).take();
}

asio::awaitable<std::string> retry(const ControlContext& ctx) {
  // The agent service keys its record by the registered agent's instance
  // id ("{class}-{user}"), not by the supervisor's directory name; asking
  // with the latter would never find a registered agent.
  std::string id = ctx.agent_instance_id;
  {
    auto st = co_await ctx.service->status();
    if (st.state.kind != vesk_auth::agent_service::AgentState::Kind::Unregistered)
      id = st.state.record.agent_instance_id;
  }
  auto outcome = co_await ctx.service->retry_mint_policy_push(id);
  vesk_json::Writer w;
  w.begin_object();
  w.key("type");
  if (outcome) {
    static constexpr std::string_view kNames[] = {"Recovered", "AlreadyRegistered", "StillDegraded"};
    w.string(kNames[static_cast<int>(outcome->kind)]);
    w.key("agent_instance_id");
    w.string(outcome->agent_instance_id);
    if (outcome->kind == RetryOutcome::Kind::StillDegraded) {
      w.key("reason");
      w.string(outcome->reason);
    }
  } else if (outcome.error().kind() == AdminError::Kind::NotFound) {
    w.string("NotFound");
  } else if (outcome.error().kind() == AdminError::Kind::InvalidState) {
    w.string("InvalidState");
    w.key("current_state");
    w.string(outcome.error().second());
  } else {
    w.string("StillDegraded");
    w.key("agent_instance_id");
    w.string(ctx.agent_instance_id);
    w.key("reason");
    w.string("retry failed: " + outcome.error().message());
  }
  w.end_object();
  co_return std::move(w).take();
}

asio::awaitable<std::string> register_agent(const ControlContext& ctx, std::string_view body) {
  auto request = RegisterAgentRequest::from_json(body);
  if (!request) co_return error_object("invalid RegisterAgent payload: " + request.error());
  std::optional<std::string> org_token;
  if (auto provided = ProvidedOrgToken::from_json(body)) org_token = std::move(provided->org_token);
  auto result = co_await ctx.service->register_agent(std::move(*request), std::move(org_token));
  if (!result) co_return error_object(result.error().message());
  auto json = result->to_json();
  co_return json ? std::move(*json) : std::string("null");
}

// One connection: frames until the peer closes, a framing error or a failed
// write. Requests are served strictly in order.
asio::awaitable<void> serve_connection(std::shared_ptr<const ControlContext> ctx, srv::Socket socket) {
  for (;;) {
    auto frame = co_await vesk_ipc::framing::read_frame(socket);
    if (!frame) {
      if (frame.error().kind() != vesk_ipc::IpcError::Kind::ConnectionClosed)
        log::warn(kTarget, fmt::format("control socket connection error: {}", frame.error().message()));
      co_return;
    }
    auto reply = co_await dispatch(*ctx, frame->type, frame->payload.view());
    frame->payload.clear();
    if (!reply) {
      log::warn(kTarget, "unknown control message type", {log::field("msg_type", unsigned{frame->type})});
      continue;
    }
    brelk::SecretBytes out = brelk::SecretBytes::from_string(*reply);
    brelk::secure_wipe(reply->data(), reply->size());
    auto written = co_await vesk_ipc::framing::write_frame(socket, static_cast<std::uint8_t>(frame->type + 1),
                                                           out.span());
    if (!written) {
      log::warn(kTarget, fmt::format("control socket connection error: {}", written.error().message()));
      co_return;
    }
  }
}

}  // namespace

std::expected<ProvidedOrgToken, vesk_json::ReadError> ProvidedOrgToken::from_json(std::string_view text) {
  return vesk_json::read_text<ProvidedOrgToken>(text);
}

bool json_read(vesk_json::Reader& r, ProvidedOrgToken& out) { return vesk_json::read_record(r, out, kOrgToken); }

asio::awaitable<std::optional<std::string>> dispatch(const ControlContext& ctx, std::uint8_t type,
                                                     std::string_view body) {
  switch (type) {
    case MSG_STATUS_REQ: co_return co_await status(ctx);
    case MSG_REVOKE_REQ: co_return co_await revoke(ctx);
    case MSG_RETRY_MINT_POLICY_REQ: co_return co_await retry(ctx);
    case MSG_REGISTER_REQ: co_return co_await register_agent(ctx, body);
    default: co_return std::nullopt;
  }
}

asio::awaitable<void> run_control_socket(std::shared_ptr<const ControlContext> ctx, brelk::async::TaskGroup& group) {
  // Born 0660 under the umask (never wider, not even for an instant); the
  // supervisor hands the file to the control-plane uid afterwards.
  auto listener = vesk_proc_hardening::bind_unix_listener(ctx->socket_path, mode_t{0117},
                                                          vesk_proc_hardening::ExistingSocketFile::ReplaceStale);
  if (!listener) {
    log::error(kTarget, fmt::format("failed to bind control socket: {}", listener.error().message()),
               {log::field("path", ctx->socket_path)});
    co_return;
  }
  ::chmod(ctx->socket_path.c_str(), 0660);  // a failure is harmless: the file was born with this mode
  log::info(kTarget, "control socket listening",
            {log::field("path", ctx->socket_path), log::field("expected_peer_uid", ctx->expected_peer_uid)});

  srv::Acceptor acceptor(co_await asio::this_coro::executor);
  acceptor.assign(asio::local::stream_protocol(), listener->release());

  srv::ServerOptions options(srv::PeerGate::uid(ctx->expected_peer_uid));
  srv::ServerHooks hooks;
  const std::uint32_t expected = ctx->expected_peer_uid;
  hooks.refused = [](const srv::PeerAuthError& e) {
    log::warn(log::kAuditTarget, "control socket connection REJECTED (peer auth failed)",
              {log::field("event", "auth.control_socket.peer_rejected"),
               log::field("reason", e.message(vesk_ipc::peer_auth::Wording::bare("the expected control-plane UID")))});
  };
  hooks.accept_failed = [](const boost::system::error_code& ec) {
    log::error(kTarget, fmt::format("control socket accept error: {}", ec.message()));
  };
  auto handler = [ctx, expected](srv::Admitted admitted) -> asio::awaitable<void> {
    log::debug(kTarget, "control socket peer authenticated",
               {log::field("peer_uid", admitted.peer.uid), log::field("peer_pid", admitted.peer.pid),
                log::field("expected_uid", expected)});
    co_await serve_connection(ctx, std::move(admitted.socket));
  };
  co_await srv::serve(std::move(acceptor), std::move(options), std::move(hooks), std::move(handler), group);
}

}  // namespace vesk_auth_bin::control_socket
