#include "supervisor/agent_launch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "supervisor/child_logs.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "supervisor/exec_reach.hpp"

namespace vesk_supervisor::graph {
namespace agent_launch {
namespace {

// The variables an agent keeps from the supervisor's environment, after the
// operator's own env_passthrough names.
constexpr std::string_view kKeepList[] = {
    brelk::vars::VESK_AUTH_CONTROL_SOCK,    brelk::vars::VESK_SDK_ALLOW_TMP_IPC, brelk::vars::VESK_SDK_IPC_TIMEOUT_SECS,
    brelk::vars::VESK_SDK_TOKEN_TRANSPORT,  brelk::vars::BRELK_AGENT_ID,         brelk::vars::BRELK_ASSEMBLER_SOCK,
    brelk::vars::BRELK_IPC_DIR,             brelk::vars::BRELK_PRINCIPAL_ALLOWLIST,
    "PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "XDG_RUNTIME_DIR", "ANTHROPIC_API_KEY",
};

// What the error code of a failed start leaves out: the interpreter of a
// script that is not there, or the directory or file the agent's principal
// may not pass.
std::optional<std::string> spawn_cause(int err, const config::AgentConfig& agent, const brelk::process::Command& command,
                                       const MeasuredExec* measured) {
  const auto who = principal_of(command);
  const auto shown = [](std::string_view p) { return brelk::quoted(p); };
  if (measured && measured->is_script()) {
    const std::string& interpreter = *measured->interpreter();
    if (err == ENOENT)
      return fmt::format("the interpreter {} named on the \"#!\" line of {} was not found", shown(interpreter),
                         shown(measured->path().native()));
    if (err == EACCES) {
      if (auto file = open_file_obstacle(measured->fd(), measured->path(), who, true)) return file;
      return exec_obstacle(interpreter, who);
    }
    return std::nullopt;
  }
  if (err != EACCES) return std::nullopt;
  if (measured) return open_file_obstacle(measured->fd(), measured->path(), who, false);
  return exec_obstacle(agent.agent_bin, who);
}

}  // namespace
}  // namespace agent_launch

std::vector<std::string> apply_agent_env_allowlist(const std::vector<std::string>& env_passthrough) {
  std::vector<std::string> out;
  for (const auto& name : env_passthrough) {
    if (auto reason = config::reserved_agent_env_reason(name)) {
      brelk::log::error(brelk::log::kAuditTarget,
                        "#460: refusing to forward a reserved variable named by env_passthrough \u2014 this "
                        "AgentConfig did not come through the validating config loader",
                        {brelk::log::field("variable", name), brelk::log::field("reason", *reason)});
      continue;
    }
    out.push_back(name);
  }
  return out;
}

std::expected<StartedAgent, SupervisorError> spawn_agent_process(const boost::asio::any_io_executor& ex,
                                                                 const config::AgentConfig& agent,
                                                                 const AgentEnvInputs& inputs,
                                                                 const std::optional<sandbox::SandboxSpec>& llm,
                                                                 const MeasuredExec* measured, ChildLogs& logs,
                                                                 bool respawn) {
  const auto fail = [](int err) { return std::unexpected(SupervisorError::spawn_failed("agent", err)); };
  brelk::process::Command command(measured ? measured->exec_path() : agent.agent_bin);
  command.env_clear();
  std::vector<std::string> keep = apply_agent_env_allowlist(agent.env_passthrough);
  for (auto name : agent_launch::kKeepList) keep.emplace_back(name);
  for (const auto& name : keep) {
    // Forwarded byte for byte, whatever the encoding.
    if (auto value = brelk::env::read_raw(name)) command.env(name, *value);
  }
  command.env(brelk::vars::VESK_AGENT_SOCKET_DIR, inputs.agent_dir.string());
  command.env(brelk::vars::VESK_AGENT_INSTANCE_ID, inputs.agent_id);
  if (inputs.expected_peer_uid)
    command.env(brelk::vars::VESK_SDK_EXPECTED_PEER_UID, std::to_string(*inputs.expected_peer_uid));
  if (inputs.egress_broker_socket)
    command.env(brelk::vars::VESK_EGRESS_BROKER_SOCKET, inputs.egress_broker_socket->string());

  // The agent gets standard streams of its own, never one the supervisor and
  // its daemons hold: pipes the supervisor copies into its logs, within
  // their bound. Its own session leaves it no controlling terminal to push
  // input into. Standard output starts afresh at each spawn; standard error
  // is kept across respawns, so a crashed agent's last words stay.
  if (auto opened = logs.agent_out().reopen(false); !opened) return std::unexpected(std::move(opened.error()));
  if (auto opened = logs.agent_err().reopen(respawn); !opened) return std::unexpected(std::move(opened.error()));
  auto log = logs.feed(logs.agent_out(), "agent");
  if (!log) return std::unexpected(log.error());
  auto error_log = logs.feed(logs.agent_err(), "agent");
  if (!error_log) return std::unexpected(error_log.error());
  auto null_input = open_null_input("agent");
  if (!null_input) return std::unexpected(null_input.error());
  auto pair = chat_unix::create_agent_chat_pair(ex);
  if (!pair) return fail(errno != 0 ? errno : EIO);
  command.stdin_fd(null_input->get()).stdout_fd(log->get()).stderr_fd(error_log->get()).new_session();
  command.move_to(pair->agent_end.fd(), 3);
  // A script's interpreter opens "/proc/self/fd/N" after the exec: the
  // measured descriptor has to outlive the exec for that name to lead to it.
  if (measured && measured->is_script()) command.hand_over(measured->fd());
  if (llm) sandbox::apply_agent_sandbox(command, *llm);
  auto child = command.spawn();
  pair->agent_end.reset();
  log->reset();
  error_log->reset();
  null_input->reset();
  if (!child) {
    const auto cause = agent_launch::spawn_cause(child.error(), agent, command, measured);
    return std::unexpected(SupervisorError::spawn_failed("agent", child.error(), cause.value_or("")));
  }

  boost::system::error_code ec;
  pair->channel->socket().non_blocking(true, ec);
  if (ec) {
    kill_and_reap(*child);
    return fail(ec.value());
  }
  return StartedAgent{std::move(*child), std::move(pair->channel)};
}

}  // namespace vesk_supervisor::graph
