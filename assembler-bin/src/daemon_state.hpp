// The daemon's state shared by the main loop and the request pipeline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "assembler/config.hpp"
#include "assembler/destination.hpp"
#include "assembler/eib_client.hpp"
#include "common/async_channel.hpp"
#include "http/client.hpp"
#include "ipc/error.hpp"
#include "ipc/framing.hpp"
#include "ipc/messages/assembler.hpp"

namespace vesk_assembler_bin {

namespace asio = boost::asio;
namespace am = vesk_ipc::messages::assembler;
using Socket = asio::local::stream_protocol::socket;
using vesk_ipc::IpcError;

inline constexpr std::string_view kTarget = "vesk_assembler_bin::runtime";
inline constexpr std::string_view kPeerTarget = "vesk_assembler_bin::peer_auth";

// How long the JIT has for each answer. A late answer could pass for the
// next call's, so a JIT that misses it ends the daemon.
inline constexpr std::chrono::seconds kJitAnswerLimit{30};
// How long an admitted agent has for its hello and its one request.
inline constexpr std::chrono::seconds kAgentLimit{10};
// Agent connections open at once (being read, or waiting for the pipeline);
// one more is closed at once, unread.
inline constexpr std::size_t kMaxAgentConnections = 64;

// Frames read from the JIT by the link's reader task; its last entry is the
// read error that ended the link.
using TqsFrames = brelk::async::Channel<vesk_ipc::framing::Result<vesk_ipc::framing::Frame>>;

struct DaemonState {
  vesk_assembler::AssemblerConfig config;
  std::shared_ptr<Socket> tqs;
  std::shared_ptr<TqsFrames> tqs_frames;
  std::optional<am::TokenDelivery> pending_token;
  vesk_assembler::DestinationPolicy policy;
  am::AssemblerMode mode = am::AssemblerMode::Idle;
  std::optional<vesk_assembler::EibClient> eib;
  vesk_http::ClientOptions http_options;
  // Set when the TQS link can no longer be trusted (ended, or an answer came
  // too late): the loop then shuts the daemon down.
  std::optional<IpcError> tqs_end;
  bool tqs_unanswered = false;
};

std::string_view mode_name(am::AssemblerMode mode);

// Empties the pending-token slot, wiping the token and proof bytes as well
// as the key (the record itself wipes only its key). True when it held one.
bool drop_pending_token(DaemonState& state);

// A frame the JIT may send at any time, applied as the main loop applies
// it: a ModeSignal or a DestinationPolicyForward. False for any other.
bool apply_out_of_band(DaemonState& state, am::TqsToAssemblerMessage& message);

// One tool call: exactly one answer on `agent`, or an error and none.
asio::awaitable<std::expected<void, IpcError>> handle_agent_message(am::AgentToAssemblerMessage message, Socket& agent,
                                                                    DaemonState& state);

}  // namespace vesk_assembler_bin
