// The supervisor's process graph: the record that owns every child and every
// per-agent task, the run loop that adopts lazily started seats, watches the
// agent processes and attach proxies and reaps the orphans the supervisor
// adopts, the ordered shutdown, and the synchronous cleanup that
// runs whenever the record is dropped (after a failed launch, and again at
// the end of every run), so that no child outlives the supervisor's own
// orderly end.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async_channel.hpp"
#include "common/async_flag.hpp"
#include "common/async_task_group.hpp"
#include "common/error.hpp"
#include "common/env_snapshot.hpp"
#include "common/wiping.hpp"
#include "http/client.hpp"
#include "supervisor/chat_socket.hpp"
#include "supervisor/chat_unix.hpp"
#include "supervisor/child_logs.hpp"
#include "proc_hardening/socket.hpp"
#include "ipc/messages/v070.hpp"
#include "supervisor/config.hpp"
#include "supervisor/egress_broker.hpp"
#include "supervisor/error.hpp"
#include "supervisor/ipc_dir_lock.hpp"
#include "supervisor/principals.hpp"
#include "supervisor/sandbox.hpp"

namespace vesk_supervisor::graph {

namespace asio = boost::asio;
using error::SupervisorError;
using Clock = std::chrono::steady_clock;
using SpawnedChild = sandbox::SpawnedChild;

// SIGKILL, then wait for the end; errors of both are ignored.
void kill_and_reap(SpawnedChild& child) noexcept;

inline constexpr std::string_view kLogTarget = "vesk_supervisor::graph";
inline constexpr std::string_view kEntryTarget = "vesk_supervisor::bin_runtime::entry";

inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr std::chrono::milliseconds kGracePoll{100};
inline constexpr std::size_t kSeatChannelCapacity = 64;
inline constexpr std::size_t kRespawnChannelCapacity = 16;
// The supervisor gives up at the sixth consecutive rapid exit.
inline constexpr std::uint8_t kMaxStrikes = 5;
// An exit discovered within this many whole seconds of the start is rapid.
inline constexpr std::chrono::seconds::rep kRapidExitSeconds = 9;

// The strike count after an exit discovered `uptime` after the start: one
// more (saturating) for a rapid exit, zero after a longer run.
std::uint8_t strikes_after_exit(std::uint8_t strikes, Clock::duration uptime) noexcept;

// A task the graph may abort (a seat, an accept loop): its own group, so
// aborting it cancels exactly that task.
using TaskHandle = std::unique_ptr<brelk::async::TaskGroup>;

// The supervisor's end of an agent's chat descriptor, and the slot the
// group shares with its chat socket.
using AgentChannelPtr = std::unique_ptr<chat_unix::AgentChannel>;
using chat_socket::ChatChannelSlot;

// A started agent process with its chat channel.
struct StartedAgent {
  SpawnedChild child;
  AgentChannelPtr channel;
};

// Everything a respawn needs, captured when the group was launched: the
// spawn of the agent process with the group's configuration, directory,
// principals, measured executable and egress socket bound in.
struct AgentRespawnPlan {
  std::function<std::expected<StartedAgent, SupervisorError>()> spawn;
};

// The respawn arm of a group; absent means the agent is not watched.
struct AgentRespawn {
  Clock::time_point started_at;
  std::shared_ptr<const AgentRespawnPlan> plan;
  std::shared_ptr<ChatChannelSlot> slot;
  bool in_flight = false;
  std::uint8_t strikes = 0;
};

// The attach proxy's restart arm. The proxy serves the person's seat, whose
// listener the supervisor keeps for the group's life: a proxy that ended
// is started again on that same listener (a client's connection waits in
// its queue meanwhile), within the agent's rapid-exit limits. Absent once
// given up (the listener is then closed, so a client is refused at once).
struct AttachRespawn {
  Clock::time_point started_at;
  // Starts the proxy again (its log kept) on the kept seat.
  std::function<std::expected<SpawnedChild, SupervisorError>()> spawn;
  std::uint8_t strikes = 0;
};

// A respawn task's report to the run loop.
struct RespawnedAgent {
  std::string agent_id;
  std::variant<std::monostate, StartedAgent, SupervisorError> outcome;
};

// A lazily started seat pair, handed from its seat task to the run loop.
struct SpawnedSeat {
  std::string agent_id;
  std::optional<SpawnedChild> jit;
  std::optional<SpawnedChild> assembler;
  std::uint8_t index = 0;
};

using SeatChannel = brelk::async::Channel<SpawnedSeat>;
using RespawnChannel = brelk::async::Channel<RespawnedAgent>;

// One agent's running group.
struct AgentGroup {
  // Declared first so that it is dropped last: a uid goes back to the band
  // only after the records of the children that ran as it.
  PrincipalSet principals;
  std::string agent_id;
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> multicall_bin;
  brelk::Uuid auth_uuid{};
  std::optional<std::uint32_t> cred_uid;
  std::optional<std::uint32_t> llm_uid;
  std::optional<std::uint32_t> assembler_uid;
  std::uint8_t pool_size = 0;
  std::uint8_t max_assemblers = 0;
  std::optional<SpawnedChild> attach_proxy;
  std::optional<SpawnedChild> agent;
  std::optional<SpawnedChild> eib;
  std::vector<SpawnedChild> assemblers;
  std::vector<SpawnedChild> tqs_jits;
  std::optional<SpawnedChild> tqs_precompute;
  std::optional<SpawnedChild> authenticator;
  std::optional<egress_broker::Broker> egress_task;
  std::optional<std::filesystem::path> egress_socket;
  std::vector<TaskHandle> seat_tasks;
  std::unique_ptr<chat_socket::AcceptTask> chat_task;
  std::optional<std::filesystem::path> chat_socket;
  std::uint8_t declared_seats = 0;
  std::optional<AgentRespawn> respawn;
  std::optional<AttachRespawn> attach_respawn;
  // The agent's and the attach proxy's logs with the readers of their
  // pipes (the respawn arms hold them too).
  std::shared_ptr<ChildLogs> logs;
};

// A child with the label its stop and reap events carry.
struct LabelledChild {
  std::string_view label;
  SpawnedChild* child;
};

// The guard of an unfinished group launch: what it still holds when dropped
// is killed and reaped, and its tasks aborted, so an aborted launch leaves
// nothing running. The launch moves everything into the group on success.
struct PendingChildren {
  std::optional<SpawnedChild> tqs_precompute;
  std::vector<SpawnedChild> tqs_jits;
  std::optional<SpawnedChild> authenticator;
  std::vector<SpawnedChild> assemblers;
  std::optional<SpawnedChild> agent;
  AgentChannelPtr chat_channel;
  std::optional<SpawnedChild> eib;
  std::optional<SpawnedChild> attach_proxy;
  std::optional<egress_broker::Broker> egress_task;
  std::optional<std::filesystem::path> egress_socket;
  std::vector<TaskHandle> seat_tasks;
  std::unique_ptr<chat_socket::AcceptTask> chat_task;
  std::optional<std::filesystem::path> chat_socket;
  std::shared_ptr<ChildLogs> logs;

  PendingChildren() = default;
  PendingChildren(const PendingChildren&) = delete;
  PendingChildren& operator=(const PendingChildren&) = delete;
  ~PendingChildren();
};

// How many seats an agent gets: the smaller of pool_size and
// max_assemblers, at least 1 and at most 8.
inline constexpr std::uint8_t kMaxSeats = 8;
std::uint8_t seat_count(std::uint8_t pool_size, std::uint8_t max_assemblers) noexcept;

// The whole registration exchange (connect, request, reply) must end within
// this; an authenticator that takes the connection and never answers would
// otherwise hold up this group and every later one.
inline constexpr std::chrono::seconds kRegisterDeadline{120};
// Readiness of a daemon's socket: any file at its path.
inline constexpr std::chrono::seconds kEndpointWait{10};
// A daemon binds its socket file before it listens on it, so a connect made
// as soon as the file appears can still be refused: the registration's
// connect retries for this long before it gives up.
inline constexpr std::chrono::seconds kControlConnectWait{5};

// One registration exchange on a fresh connection to the authenticator's
// control socket: message 0x07 with the compact request, one reply frame
// that must be 0x08 and a RegisterAgentResult. The error is the text the
// launch reports as a registration failure. With `org_token` (base64url
// text) the request carries it as "org_token", and the authenticator uses
// it instead of fetching one. A refused connect is tried again (growing
// pauses, WARN "upstream not ready — retrying") for up to `connect_wait`,
// within `deadline`.
asio::awaitable<std::expected<vesk_ipc::messages::v070::RegisterAgentResult, brelk::Error>>
register_agent_via_control_socket(std::filesystem::path path, std::string agent_class, std::string subject_user_id,
                                  Clock::duration deadline = kRegisterDeadline,
                                  std::optional<brelk::WipedBuffer> org_token = std::nullopt,
                                  Clock::duration connect_wait = kControlConnectWait);

// The org token for an authenticator that cannot fetch one itself: it runs
// in a network namespace of its own, and the relay it has reaches the
// authorization server only. The supervisor asks the admin authenticator at
// `admin_url` (the request the authenticator would send) and returns the
// token as base64url text in a wiped buffer. The error reads
// "org_token fetch failed: {}" with the request's error text.
asio::awaitable<std::expected<brelk::WipedBuffer, brelk::Error>> fetch_org_token_for_confined_authenticator(
    std::string admin_url, std::string agent_class, std::string subject_user_id,
    vesk_http::ClientOptions tls = {});

// Sends SIGTERM to the child and logs the outcome.
void send_sigterm(SpawnedChild& child, std::string_view label);

// One pre-bound unseal listener: the agent's auth UUID as 32 hex digits and
// the listening socket the orchestrator inherits.
struct UnsealListener {
  std::string uuid_hex;
  vesk_proc_hardening::UnixListener listener;
};

// As root, binds one unseal socket per (auth UUID, peer uid), each owned by
// its peer; otherwise (or with no request) binds nothing and the
// orchestrator binds its own.
std::expected<std::vector<UnsealListener>, SupervisorError> bind_unseal_listeners(
    const std::filesystem::path& socket_dir, const std::vector<std::pair<brelk::Uuid, std::uint32_t>>& requests);

// Starts the unseal orchestrator with its environment and the inherited
// listeners, as the shared-infrastructure uid when there is one.
std::expected<SpawnedChild, SupervisorError> spawn_orchestrator(const config::OrchestratorConfig& orchestrator,
                                                                const std::string& employee_id,
                                                                const std::string& org_id,
                                                                const std::string& auth_uuids,
                                                                const std::string& peer_uids,
                                                                std::optional<std::uint32_t> shared_infra_uid,
                                                                const std::vector<UnsealListener>& listeners);

// The daemon that is to make the socket a readiness wait is for.
struct EndpointMaker {
  SpawnedChild* child = nullptr;
  std::string_view label;
  std::string_view agent;
};

class Supervisor {
 public:
  Supervisor(asio::any_io_executor ex, std::filesystem::path ipc_dir, std::filesystem::path orch_socket_dir);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The claim on the IPC directory, held until the supervisor is gone (its
  // clean-up included); a directory the claim created is removed at the
  // stop as the launch's own are.
  void hold_ipc_dir(IpcDirLock lock);

  // Starts the graph (the unseal orchestrator, then each agent's group).
  asio::awaitable<std::expected<void, SupervisorError>> launch(const config::SupervisorConfig& config);

  // Brings up one agent's whole group, or stops what it had started and
  // fails. `principals` is the set the launch resolved (resolved here when
  // absent); `registration` may be null.
  asio::awaitable<std::expected<AgentGroup, SupervisorError>> spawn_agent_group(
      const config::AgentConfig& agent, std::optional<PrincipalSet> principals, const std::filesystem::path& ipc_dir,
      const std::string& org_id, const config::RegistrationConfig* registration);

  // Succeeds once anything exists at `path` (links followed), checked every
  // 50 ms; SocketWaitTimeout after `limit`. With `maker`, a maker that has
  // exited ends the wait at once, still with SocketWaitTimeout, after an
  // ERROR line that names it, its exit status and where its own error is.
  asio::awaitable<std::expected<void, SupervisorError>> wait_for_endpoint(Clock::duration limit,
                                                                         const std::filesystem::path& path,
                                                                         EndpointMaker maker = {});

  // The run loop, then the orderly shutdown once `shutdown` is set or closed.
  asio::awaitable<void> run(brelk::async::ShutdownFlag shutdown);

  void register_spawned_seat(SpawnedSeat seat);
  // The tick of the agent watch.
  void poll_agent_exits();
  // The same tick for the attach proxies: one that ended is logged (WARN,
  // with its exit status) and started again on its seat at once, and given
  // up after six rapid exits in a row as the agent is.
  void poll_attach_proxies();
  // The same tick: every ended child the supervisor did not start (an
  // orphan it adopted as the first process of its PID namespace) is
  // reaped, never one of its own.
  void reap_adopted_children();
  void install_respawned_agent(RespawnedAgent respawned);

  // Every present child, in stop order: per group attach proxy, agent, EIB,
  // assemblers, TQS JITs, TQS precompute, authenticator; then the
  // orchestrator.
  std::vector<LabelledChild> collect_children_mut();

  asio::awaitable<void> graceful_shutdown_with_grace(Clock::duration grace);
  // The synchronous cleanup: no SIGTERM, no grace.
  void shutdown();
  bool owns_ipc_dir() const;

  std::unordered_map<std::string, AgentGroup>& groups() noexcept { return groups_; }
  std::optional<SpawnedChild>& orchestrator() noexcept { return orchestrator_; }
  const std::shared_ptr<SeatChannel>& seat_channel() const noexcept { return seat_channel_; }
  const std::shared_ptr<RespawnChannel>& respawn_channel() const noexcept { return respawn_channel_; }
  // The clock of the agent watch (tests move it by hand).
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  asio::awaitable<std::expected<void, SupervisorError>> wait_for_orchestrator_ready(std::chrono::seconds limit);
  void abort_group_tasks(AgentGroup& group);
  // Ends what still runs under each group's own uids and gives the groups'
  // uids back to the band: before the directories go, so that no release
  // makes the band file, or its directory, again.
  void end_group_principals() noexcept;
  // Waits, within `limit` for all groups together, for the groups' log
  // pipes to be read to their end.
  asio::awaitable<void> drain_group_logs(Clock::duration limit);
  // Copies what the groups' log pipes hold and stops their readers.
  void stop_group_logs() noexcept;
  void remove_directories();
  // True while the claim this supervisor holds is the lock file of its IPC
  // directory (or it holds none: then the owner-pid file alone decides).
  bool holds_ipc_claim() const;

  // Declared first, so let go last: after the clean-up and after every
  // other member, the children's records included, is gone.
  std::optional<IpcDirLock> ipc_lock_;
  asio::any_io_executor ex_;
  // The relay sockets' accept and connection tasks: they serve as long as
  // the supervisor does, held by no group.
  std::unique_ptr<brelk::async::TaskGroup> relay_tasks_;
  std::optional<SpawnedChild> orchestrator_;
  std::unordered_map<std::string, AgentGroup> groups_;
  std::filesystem::path ipc_dir_;
  std::filesystem::path orch_socket_dir_;
  std::optional<std::string> admin_verify_key_hex_;
  std::string org_id_;
  std::optional<std::filesystem::path> manifest_dir_;
  std::optional<config::OrchestratorConfig> orch_launch_;
  std::vector<std::string> agent_ids_;
  // The first directory the launch made on the way to each configured one
  // that was not there (/run/brelk-cli for an ipc_dir /run/brelk-cli/ipc):
  // what the cleanup removes again when nothing but empty directories is
  // left below it.
  std::vector<std::filesystem::path> made_dirs_;
  // The stop's removal of the directories has run: it runs once.
  bool directories_removed_ = false;
  // What the launch found in the IPC directory and the orchestrator's
  // socket directory before it made anything there (an earlier run's, or an
  // operator's), less what this run has taken over since: the stop removes
  // what the run made or took over, and leaves these as they were. So a
  // start refused over a band table it could not read leaves the table, and
  // one that keeps a table recording uids a process still runs under leaves
  // that table (the next start would otherwise hand one of them out again).
  std::set<std::string> found_ipc_entries_;
  std::set<std::string> found_orch_entries_;
  std::shared_ptr<SeatChannel> seat_channel_;
  std::shared_ptr<RespawnChannel> respawn_channel_;
  std::optional<std::uint32_t> control_plane_uid_;
  std::optional<std::uint32_t> shared_infra_uid_;
  // The environment the entry captured (launch takes it from the
  // configuration): every setting the groups read comes from it.
  std::shared_ptr<const brelk::env::Snapshot> settings_ = std::make_shared<const brelk::env::Snapshot>();
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

}  // namespace vesk_supervisor::graph
