// The orchestrator process: start-up from the supervisor's environment, the
// main loop that feeds unseal requests, ticks and identity-provider answers
// to the state machine, and the orderly shutdown on SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/env_snapshot.hpp"
#include "common/secret.hpp"
#include "unseal_orch/idp_client.hpp"
#include "unseal_orch/orchestrator.hpp"
#include "unseal_orch/uds_server.hpp"

namespace vesk_unseal_orch::runtime {

// Whole seconds since the Unix epoch; a clock before the epoch reads 0.
std::uint64_t wall_clock_secs();

// One master-key attempt.
using MasterKeyFetch =
    std::function<boost::asio::awaitable<std::expected<brelk::Secret<32>, idp_client::IdpError>>()>;

struct LoopSettings {
  std::chrono::milliseconds tick{10'000};
  std::function<std::uint64_t()> clock = wall_clock_secs;
};

// The command loop: a tick (the first at once, late ones delivered back to
// back) and the commands, one at a time; a request that arrives in WAITING
// awaits a master-key attempt right here. Ends only when the channel closes,
// which the daemon never lets happen (it keeps a sender for the run).
boost::asio::awaitable<void> command_loop(orchestrator::Orchestrator& orch, uds_server::CommandChannel& commands,
                                          MasterKeyFetch fetch, LoopSettings settings);

// The socket directory when VESK_ORCH_SOCKET_DIR is unset.
std::string default_socket_dir(std::uint32_t euid, bool run_is_directory, std::optional<std::string> xdg_runtime_dir,
                               std::optional<std::string> tmpdir);

// ready/.orch_ready with "ready\n", its directories made first; logs the
// outcome.
boost::asio::awaitable<void> write_readiness_file(std::string socket_dir);

// The whole life of the daemon, its settings taken from `environment` (the
// environment the entry captured at start-up); returns the exit status.
boost::asio::awaitable<std::uint8_t> run(brelk::env::Snapshot environment);

// The role entry: builds the runtime and runs the daemon on it with the
// environment the entry captured. The arguments are not used. Returns 1
// when the runtime cannot be built (said
// on standard error); otherwise it ends the process itself, once the
// daemon is done, with 1 after a refused start-up or 0 after an orderly
// shutdown (its tasks end with the process).
std::uint8_t run_unseal_orch(std::vector<std::string> args, brelk::env::Snapshot environment);

}  // namespace vesk_unseal_orch::runtime
