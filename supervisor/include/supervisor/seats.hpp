// Lazy seats: a seat's agent socket is bound ahead of demand and its TQS JIT
// and assembler are started only when the first client connects. The seat
// task never accepts: it waits until the listening socket is readable, then
// hands the very listener (with the waking connection still queued on it) to
// the assembler it starts, so the client is served without reconnecting.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proc_hardening/socket.hpp"
#include "supervisor/graph.hpp"

namespace vesk_supervisor::seats {

inline constexpr std::string_view kLogTarget = "vesk_supervisor::seats";

// What the seat tasks of one group need to start a pair, shared read-only by
// all of them. The group spawn binds the agent's configuration, directory,
// organisation and principals into the two starts.
struct SeatRecipe {
  std::string agent_id;
  // Starts seat `index`'s JIT; `assembler_tqs_fd` is the listener it
  // inherits, or -1 when the JIT binds its socket itself. The descriptor
  // stays the caller's.
  std::function<std::expected<graph::SpawnedChild, error::SupervisorError>(std::uint8_t index, int assembler_tqs_fd)>
      spawn_jit;
  // Starts seat `index`'s assembler on the inherited agent-side listener.
  std::function<std::expected<graph::SpawnedChild, error::SupervisorError>(std::uint8_t index, int seat_fd)>
      spawn_assembler;
};

// Binds seat `index`'s agent-side socket (agent-assembler-N.sock in the
// agent's directory) for `peer_uid`, replacing any file at its path. A path
// the IPC layout refuses is a configuration error; there is no fallback.
std::expected<vesk_proc_hardening::UnixListener, error::SupervisorError> bind_seat_listener(
    const std::filesystem::path& agent_dir, std::string_view agent_id, std::uint8_t index, std::uint32_t peer_uid);
// The same for assembler-tqs-N.sock, the assembler's way to its JIT.
std::expected<vesk_proc_hardening::UnixListener, error::SupervisorError> bind_assembler_tqs_listener(
    const std::filesystem::path& agent_dir, std::string_view agent_id, std::uint8_t index, std::uint32_t peer_uid);

// Starts the seat task on `ex` and returns its handle; the task owns both
// listeners from here on. Aborting the handle while the seat waits closes
// them and starts nothing.
graph::TaskHandle arm_seat(const boost::asio::any_io_executor& ex, std::shared_ptr<const SeatRecipe> recipe,
                           std::shared_ptr<graph::SeatChannel> sender, std::uint8_t index,
                           vesk_proc_hardening::UnixListener seat_listener,
                           std::optional<vesk_proc_hardening::UnixListener> assembler_tqs_listener);

}  // namespace vesk_supervisor::seats
