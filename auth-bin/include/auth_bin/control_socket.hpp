// The authenticator's control socket: the local endpoint on which the
// control plane registers the agent, reads its status, revokes it and
// retries a failed mint-policy push. Every connection is gated on the peer's
// uid before a byte is read; each then carries typed frames with JSON bodies,
// one reply (request type + 1) per handled request, in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/agent_service.hpp"
#include "auth/channel.hpp"
#include "common/async_task_group.hpp"
#include "json/error.hpp"

namespace vesk_auth_bin::control_socket {

inline constexpr std::uint8_t MSG_STATUS_REQ = 1;
inline constexpr std::uint8_t MSG_REVOKE_REQ = 3;
inline constexpr std::uint8_t MSG_RETRY_MINT_POLICY_REQ = 5;
inline constexpr std::uint8_t MSG_REGISTER_REQ = 7;

// The optional org token a register request may carry beside the
// RegisterAgentRequest members.
struct ProvidedOrgToken {
  std::optional<std::string> org_token;
  static std::expected<ProvidedOrgToken, vesk_json::ReadError> from_json(std::string_view text);
};

struct ControlContext {
  std::string socket_path;
  std::uint32_t expected_peer_uid = 0;
  std::string agent_instance_id;
  std::shared_ptr<vesk_auth::channel::TqsIpc> tqs;
  std::shared_ptr<vesk_auth::agent_service::AgentService> service;
};

// The reply body of one request; nothing for a type that is not served.
boost::asio::awaitable<std::optional<std::string>> dispatch(const ControlContext& ctx, std::uint8_t type,
                                                            std::string_view body);

// Binds the socket (a stale socket file is replaced, any other file is left
// alone and the bind fails), then accepts until the listener fails or the
// group is cancelled. Connection tasks run in `group`. A failed bind is
// logged and the daemon goes on without a control socket.
boost::asio::awaitable<void> run_control_socket(std::shared_ptr<const ControlContext> ctx,
                                                brelk::async::TaskGroup& group);

}  // namespace vesk_auth_bin::control_socket
