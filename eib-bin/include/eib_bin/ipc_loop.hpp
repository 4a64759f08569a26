// The broker's three sockets: the one-shot state-key hand-over from the
// authenticator, the assembler's bearer requests and the supervisor's grant
// and control commands. Every peer passes its uid gate before a byte is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async_flag.hpp"
#include "common/error.hpp"
#include "eib/ipc.hpp"
#include "eib_bin/state.hpp"

namespace vesk_eib_bin::ipc_loop {

// A started frame must complete, and a reply be written, within this.
inline constexpr std::chrono::seconds kFrameDeadline{10};
// How long an assembler or supervisor connection may stay silent between
// requests before it is closed.
inline constexpr std::chrono::seconds kIdleLimit{60};
// Connections open at once on each of the two long-lived sockets; one more
// is closed at once, unread.
inline constexpr std::size_t kMaxConnections = 64;

inline constexpr std::string_view kPeerGate = "account-dacl-only";

// Binds `path`, admits the first connection from `expected_uid` (refused
// peers are closed unread and the wait goes on under the same deadline) and
// reads one key frame. The socket file is removed only after success.
// Errors: "bind …", "accept: …", "read frame: …" or the time-out text.
boost::asio::awaitable<std::expected<vesk_eib::StateKey, brelk::Error>> await_state_encryption_key(
    std::string path, std::uint32_t expected_uid, std::uint64_t timeout_secs);

// The answer to one bearer request, by the checks in their fixed order.
boost::asio::awaitable<vesk_eib::ipc::AssemblerResponse> handle_assembler_request(
    const vesk_eib::ipc::AssemblerRequest& req, const state::EibRuntimeState& st);

// Serves the assembler socket until the flag is set (or binding/accepting
// fails); one task per admitted connection.
boost::asio::awaitable<void> run_assembler_loop(std::string path, std::uint32_t expected_uid,
                                                std::shared_ptr<state::EibRuntimeState> st,
                                                brelk::async::ShutdownFlag flag);

struct SupervisorOptions {
  std::string path;
  std::uint32_t supervisor_uid = 0;
  std::optional<std::uint32_t> control_plane_uid;
  // Token requests of the grant commands (bounded so a silent provider
  // cannot hold the socket).
  std::chrono::milliseconds token_deadline{std::chrono::seconds(30)};
};

// One reply per command; `shutdown_requested` is set by Shutdown.
boost::asio::awaitable<vesk_eib::ipc::SupervisorResponse> handle_supervisor_request(
    vesk_eib::ipc::SupervisorRequest req, state::EibRuntimeState& st, const SupervisorOptions& o,
    bool& shutdown_requested);

// Serves the supervisor socket until the flag is set: connections are read
// at once, each under its deadlines, and their commands carried out one at a
// time. An unavailable listener sets the flag and is returned as the error
// ("eib-supervisor listener unavailable: …").
boost::asio::awaitable<std::expected<void, brelk::Error>> run_supervisor_loop(
    SupervisorOptions o, std::shared_ptr<state::EibRuntimeState> st, brelk::async::ShutdownFlag flag,
    brelk::async::ShutdownFlag::Writer writer);

}  // namespace vesk_eib_bin::ipc_loop
