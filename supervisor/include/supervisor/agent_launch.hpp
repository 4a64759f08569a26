// The agent's own process: the customer's program, started with an
// environment cleared down to a keep-list, its standard output and error
// copied into private, bounded log files in its directory, standard input
// from /dev/null, in a session of its own with no controlling terminal, one
// end of the chat socket pair on descriptor 3 and, with an LLM principal,
// confined under that principal.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/child_logs.hpp"
#include "supervisor/config.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/sandbox.hpp"
#include "supervisor/workload_identity.hpp"

namespace vesk_supervisor::graph {

// The names of `env_passthrough` that may be forwarded, in list order; each
// reserved name is left out with an audit error.
std::vector<std::string> apply_agent_env_allowlist(const std::vector<std::string>& env_passthrough);

// The whole environment the agent starts with, NAME=VALUE: the kept
// variables this process has, then the ones the supervisor sets.
struct AgentEnvInputs {
  std::filesystem::path agent_dir;
  std::string agent_id;
  std::optional<std::uint32_t> expected_peer_uid;
  std::optional<std::filesystem::path> egress_broker_socket;
};

// Starts the agent. With `measured`, the program is the hashed executable's
// open descriptor, run through /proc/self/fd so that the file measured is
// the file executed; a "#!" script's descriptor stays open across the exec,
// since its interpreter opens that name afterwards. A failed start names
// what the error code leaves out (a missing interpreter, the directory or
// file the agent's principal may not pass). Its standard output and error
// are pipes copied into `logs`: agent-stdout.log started afresh at each
// spawn, agent-stderr.log emptied at the group's start and written on at a
// `respawn`, so a crashed agent's last words stay.
std::expected<StartedAgent, SupervisorError> spawn_agent_process(const boost::asio::any_io_executor& ex,
                                                                 const config::AgentConfig& agent,
                                                                 const AgentEnvInputs& inputs,
                                                                 const std::optional<sandbox::SandboxSpec>& llm,
                                                                 const MeasuredExec* measured, ChildLogs& logs,
                                                                 bool respawn);

}  // namespace vesk_supervisor::graph
