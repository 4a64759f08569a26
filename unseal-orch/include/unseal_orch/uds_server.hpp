// The orchestrator's only door to the agents: one Unix socket per agent,
// named after its auth UUID. A connection is checked against the agent's uid
// before anything is read, sends the 16 UUID bytes, gets "OK" and then the
// agent's K_unseal (or "PENDING" / "ERROR"), and is closed: one exchange per
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async_channel.hpp"
#include "common/async_task_group.hpp"
#include "proc_hardening/socket.hpp"
#include "unseal_orch/orchestrator.hpp"

namespace vesk_unseal_orch::uds_server {

using orchestrator::AuthUuid;
using vesk_proc_hardening::IoError;
using vesk_proc_hardening::UnixListener;
using CommandChannel = brelk::async::Channel<orchestrator::OrchestratorCommand>;
// The listener tasks' handle on the main loop's command channel.
using CommandSender = std::shared_ptr<CommandChannel>;

// The waits of one connection and the per-listener cap.
struct ServerLimits {
  std::chrono::milliseconds handshake{10'000};  // for the client's 16 bytes
  std::chrono::milliseconds enqueue{5'000};     // for room in the command channel
  std::chrono::milliseconds response{360'000};  // for the main loop's answer
  std::size_t permits = 16;                     // connections in progress per listener
};

class UdsServer {
 public:
  UdsServer(std::string socket_dir, std::map<AuthUuid, std::uint32_t> peer_uids, bool enforce_peer_gate,
            ServerLimits limits = {});

  // The listeners the supervisor bound, by auth UUID.
  UdsServer with_inherited_fds(std::map<AuthUuid, std::int32_t> fds) &&;

  UdsServer(UdsServer&&) noexcept = default;
  UdsServer& operator=(UdsServer&&) noexcept = default;
  // Cancels the accept and connection tasks (they end soon after).
  ~UdsServer();

  // Prepares the agent's listener (adopted when inherited, else bound for its
  // peer uid) and starts its accept task, which runs until stop().
  boost::asio::awaitable<std::expected<void, IoError>> spawn_listener(AuthUuid uuid, CommandSender commands);

  // Ends every accept and connection task and waits until they have ended,
  // so that none outlives the runtime that runs it.
  boost::asio::awaitable<void> stop();

  // Removes the socket files (*.sock) and stale bind temporaries
  // (.puds-*.tmp) under <dir>/unseal; nothing else, silently.
  static void cleanup(std::string_view socket_dir);

 private:
  std::string socket_dir_;
  std::map<AuthUuid, std::uint32_t> peer_uids_;
  std::map<AuthUuid, std::int32_t> inherited_fds_;
  bool enforce_peer_gate_;
  ServerLimits limits_;
  std::shared_ptr<brelk::async::TaskGroup> tasks_;  // made by the first listener
};

// An inherited descriptor checked to be an open, bound Unix socket and taken
// over as the listener; the texts name the descriptor and the UUID. On a
// refusal the descriptor is left open.
std::expected<UnixListener, IoError> adopt_inherited_listener(int fd, std::string_view uuid_text);

}  // namespace vesk_unseal_orch::uds_server
