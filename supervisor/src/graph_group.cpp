// One agent's group: its directories, the TQS precompute and the
// authenticator with their readiness, the two relay sockets, the control
// socket's hand-over and the automatic registration, the seats, the
// code-identity check, the egress broker and the chat socket, the agent
// process, the EIB with its start-up grace and the attach proxy. Whatever a
// failing step leaves running is stopped by the launch guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "as_client/org_token.hpp"
#include "common/async_blocking.hpp"
#include "common/async_select.hpp"
#include "common/codec.hpp"
#include "common/secret.hpp"
#include "common/wiping.hpp"
#include "common/log.hpp"
#include "common/open_files.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/unix_connect.hpp"
#include "ipc/backoff.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/agent_launch.hpp"
#include "supervisor/as_relay.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/instance_record.hpp"
#include "supervisor/launch_commands.hpp"
#include "supervisor/paths.hpp"
#include "supervisor/rs_allowlist.hpp"
#include "supervisor/seats.hpp"
#include "supervisor/workload_identity.hpp"

namespace vesk_supervisor::graph {
namespace group_spawn {
namespace {

namespace log = brelk::log;
namespace fs = std::filesystem;
namespace v070 = vesk_ipc::messages::v070;
using vesk_proc_hardening::UnixListener;

constexpr std::chrono::milliseconds kEndpointPoll{50};
constexpr std::chrono::milliseconds kEibGrace{150};
constexpr std::chrono::milliseconds kEibPoll{20};
constexpr std::uint8_t kRegisterRequest = 0x07;
constexpr std::uint8_t kRegisterResponse = 0x08;

std::string shown(const fs::path& p) { return p.string(); }

// Removes a file an earlier run may have left at `path`. "Not found" is
// silent; any other failure is only a warning, since the daemon's own bind
// will say what is wrong.
enum class StaleKind : std::uint8_t { AuthTqs, Control };
void remove_stale_socket(const fs::path& path, const std::string& agent_id, StaleKind kind) {
  if (::unlink(path.c_str()) == 0) {
    log::info(kLogTarget,
              kind == StaleKind::AuthTqs ? "removed a stale auth-tqs socket before spawning Precompute-TQS"
                                         : "removed a stale socket from a previous run before spawn",
              {log::field("agent", agent_id), log::field("path", shown(path))});
    return;
  }
  const int err = errno;
  if (err == ENOENT) return;
  if (kind == StaleKind::AuthTqs) {
    log::warn(kLogTarget, "could not remove a stale auth-tqs socket; Precompute-TQS may fail to bind",
              {log::field("agent", agent_id), log::field("path", shown(path)),
               log::field("error", brelk::os_error_text(err))});
  } else {
    log::warn(kLogTarget,
              fmt::format("could not remove a stale socket ({}); a bind may now fail with EADDRINUSE",
                          brelk::os_error_text(err)),
              {log::field("agent", agent_id), log::field("path", shown(path))});
  }
}

// A refusal the allowlist check already worded as a configuration refusal
// keeps its text.
SupervisorError allowlist_refusal(const brelk::Error& error) {
  constexpr std::string_view kPrefix = "Configuration validation failed: ";
  std::string_view text = error.message();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return SupervisorError::config_invalid(text);
}

// A copy of a descriptor the caller keeps, for a spawn that closes what it
// is handed.
std::expected<std::optional<UnixListener>, SupervisorError> listener_copy(int fd, std::string_view label) {
  if (fd < 0) return std::optional<UnixListener>();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(SupervisorError::spawn_failed(label, errno));
  return std::optional<UnixListener>(UnixListener(copy));
}

// Binds a relay socket for `peer_uid` (whatever was at its path goes) and
// serves it for as long as the supervisor runs.
std::expected<void, SupervisorError> serve_relay(const asio::any_io_executor& ex, brelk::async::TaskGroup& tasks,
                                                 const fs::path& path, const std::string& agent_id,
                                                 std::string_view label,
                                                 std::shared_ptr<as_relay::RelayContext> context,
                                                 std::uint32_t peer_uid) {
  (void)::unlink(path.c_str());
  auto bound = vesk_proc_hardening::bind_peer_owned_uds(path.string(), peer_uid);
  if (!bound) return std::unexpected(SupervisorError::ipc_bind_failed(shown(path), bound.error().message()));
  auto served = as_relay::serve_supervisor_listener(
      ex, tasks, std::move(*bound), as_relay::SupervisorListener{agent_id, label, std::move(context), peer_uid});
  if (!served) return std::unexpected(SupervisorError::ipc_bind_failed(shown(path), served.error().message()));
  return {};
}

// The reason of a refused registration: the authenticator answers with an
// object whose single member "error" holds it, in place of a result.
std::optional<std::string> register_refusal(std::string_view body) {
  auto value = vesk_json::parse_generic(body);
  if (!value || !value->is_object() || value->size() != 1 || !value->contains("error")) return std::nullopt;
  const auto& error = (*value)["error"];
  if (!error.is_string()) return std::nullopt;
  return error.get<std::string>();
}

asio::awaitable<std::expected<v070::RegisterAgentResult, brelk::Error>> register_exchange(
    fs::path path, std::string agent_class, std::string subject_user_id, std::optional<brelk::WipedBuffer> org_token,
    Clock::duration connect_wait) {
  using Out = std::expected<v070::RegisterAgentResult, brelk::Error>;
  // A path no socket address holds can never connect: no retries for it.
  if (auto address = brelk::unix_endpoint(path.native()); !address)
    co_return Out(std::unexpect, fmt::format("connect {}: {}", shown(path), brelk::os_error_text(address.error().value())));
  // The authenticator was spawned a moment ago: its file may be there before
  // it listens.
  auto connected = co_await vesk_ipc::backoff::connect_with_backoff("authenticator control socket", path.string(),
                                                                    Clock::now() + connect_wait, kLogTarget);
  if (!connected) co_return Out(std::unexpect, fmt::format("connect {}: {}", shown(path), connected.error().error));
  auto socket = std::move(*connected);

  const v070::RegisterAgentRequest request{std::move(agent_class), std::move(subject_user_id), std::nullopt,
                                           std::move(org_token)};
  const auto body = request.to_json();
  if (auto wrote = co_await vesk_ipc::framing::write_frame(socket, kRegisterRequest, body.span()); !wrote)
    co_return Out(std::unexpect, "write register request: " + wrote.error().message());

  auto reply = co_await vesk_ipc::framing::read_frame(socket);
  if (!reply) co_return Out(std::unexpect, "read register response: " + reply.error().message());
  if (reply->type != kRegisterResponse)
    co_return Out(std::unexpect, fmt::format("unexpected register response type 0x{:02x}", reply->type));
  auto result = v070::RegisterAgentResult::from_json(reply->payload.view());
  if (!result) {
    brelk::Error failed("parse register response: " + result.error().message());
    // A refusal is what the reader's complaint leaves out: the error's cause.
    if (auto refusal = register_refusal(reply->payload.view()))
      failed = brelk::Error("the authenticator refused the registration: " + brelk::quoted(*refusal))
                   .context(failed.message());
    co_return Out(std::unexpect, std::move(failed));
  }
  co_return std::move(*result);
}

}  // namespace
}  // namespace group_spawn

std::uint8_t seat_count(std::uint8_t pool_size, std::uint8_t max_assemblers) noexcept {
  const std::uint8_t n = std::min(pool_size, max_assemblers);
  if (n == 0) return 1;
  return std::min(n, kMaxSeats);
}

asio::awaitable<std::expected<vesk_ipc::messages::v070::RegisterAgentResult, brelk::Error>>
register_agent_via_control_socket(std::filesystem::path path, std::string agent_class, std::string subject_user_id,
                                  Clock::duration deadline, std::optional<brelk::WipedBuffer> org_token,
                                  Clock::duration connect_wait) {
  const auto started = Clock::now();
  auto done = co_await brelk::async::with_timeout(
      group_spawn::register_exchange(std::move(path), std::move(agent_class), std::move(subject_user_id),
                                     std::move(org_token), connect_wait),
      deadline);
  // A cancelled read ends with an error of its own ("operation canceled"),
  // which the time-out passes on as the exchange's result: past the deadline
  // any failure is the time-out.
  if (!done || (!*done && Clock::now() - started >= deadline))
    co_return std::unexpected(brelk::Error(fmt::format("read register response: timed out after {} s",
                                                       std::chrono::duration_cast<std::chrono::seconds>(deadline).count())));
  co_return std::move(*done);
}

asio::awaitable<std::expected<brelk::WipedBuffer, brelk::Error>> fetch_org_token_for_confined_authenticator(
    std::string admin_url, std::string agent_class, std::string subject_user_id, vesk_http::ClientOptions tls) {
  vesk_auth::org_token_client::OrgTokenRequest request{std::move(subject_user_id), std::move(agent_class), 0};
  auto fetched =
      co_await vesk_auth::org_token_client::fetch_org_token(std::move(admin_url), std::move(request), std::move(tls));
  if (!fetched) co_return std::unexpected(brelk::Error("org_token fetch failed: " + fetched.error().message()));
  // The token travels as the base64url text the control socket reads; every
  // copy of its bytes on the way is wiped.
  std::vector<std::uint8_t> bytes = fetched->encode();
  brelk::secure_wipe(fetched->token_ref.data(), fetched->token_ref.size());
  brelk::secure_wipe(&fetched->salt_context, sizeof fetched->salt_context);
  brelk::secure_wipe(fetched->salt_key.data(), fetched->salt_key.size());
  brelk::secure_wipe(fetched->payload.data(), fetched->payload.size());
  brelk::secure_wipe(fetched->zkp_r.data(), fetched->zkp_r.size());
  brelk::secure_wipe(fetched->zkp_s.data(), fetched->zkp_s.size());
  std::string text = brelk::codec::base64url_encode(bytes);
  brelk::secure_wipe(bytes.data(), bytes.size());
  brelk::WipedBuffer out(text.begin(), text.end());
  brelk::wipe_string(text);
  co_return out;
}

asio::awaitable<std::expected<void, SupervisorError>> Supervisor::wait_for_endpoint(Clock::duration limit,
                                                                                    const std::filesystem::path& path,
                                                                                    EndpointMaker maker) {
  const auto deadline = Clock::now() + limit;
  asio::steady_timer sleep(ex_);
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) co_return std::expected<void, SupervisorError>{};
    // A daemon that is gone makes no socket: waiting out the limit would
    // only hide why.
    if (maker.child) {
      if (auto exited = maker.child->try_wait(); exited && exited->has_value()) {
        brelk::log::error(kLogTarget,
                   fmt::format("the {} exited ({}) before its socket {} appeared \u2014 not a timeout: the process "
                               "is gone. Its own error is above this line: it writes to the supervisor's standard "
                               "output and error, this log.",
                               maker.label, (*exited)->text(), path.string()),
                   {brelk::log::field("agent", maker.agent), brelk::log::field("label", maker.label),
                    brelk::log::field("pid", static_cast<std::uint64_t>(maker.child->pid())),
                    brelk::log::field("exit_status", (*exited)->text()), brelk::log::field("socket", path.string())});
        co_return std::unexpected(SupervisorError::socket_wait_timeout(path.string()));
      }
    }
    if (Clock::now() > deadline) co_return std::unexpected(SupervisorError::socket_wait_timeout(path.string()));
    sleep.expires_after(group_spawn::kEndpointPoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

namespace group_spawn {
namespace {

// What the steps of one group's start-up share: the agent, where its sockets
// live, its seat count and the principals its daemons run as.
struct GroupPlan {
  const config::AgentConfig& agent;
  const std::string& org_id;
  fs::path agent_dir;
  std::uint8_t seats;
  std::optional<SandboxSpec> cred;
  std::optional<SandboxSpec> llm;
  std::optional<SandboxSpec> assembler;
  // The environment the supervisor's entry captured.
  std::shared_ptr<const brelk::env::Snapshot> settings;
};

std::expected<void, SupervisorError> make_agent_dir(const fs::path& agent_dir, bool root) {
  if (auto made = vesk_proc_hardening::create_socket_dir(agent_dir.string()); !made)
    return std::unexpected(SupervisorError::io(made.error().code().value()));
  // Principals of the group must reach their sockets below it.
  if (root && ::chmod(agent_dir.c_str(), 0711) != 0) return std::unexpected(SupervisorError::io(errno));
  return {};
}

// The credential plane's directory (owned by its principal when it has one),
// the reasoning plane's, when it runs as a principal of its own, and the
// EIB's state directory.
std::expected<void, SupervisorError> make_principal_dirs(const GroupPlan& plan) {
  const fs::path cred_dir = plan.agent_dir / "cred";
  if (plan.cred) {
    if (auto made = create_principal_dir(cred_dir, plan.cred->uid, 0711); !made)
      return std::unexpected(SupervisorError::ipc_bind_failed(shown(cred_dir), made.error().message()));
  } else if (auto made = vesk_proc_hardening::create_socket_dir(cred_dir.string()); !made) {
    return std::unexpected(SupervisorError::io(made.error().code().value()));
  }
  if (plan.llm) {
    const fs::path llm_dir = plan.agent_dir / "llm";
    if (auto made = create_principal_dir(llm_dir, plan.llm->uid, 0700); !made)
      return std::unexpected(SupervisorError::ipc_bind_failed(shown(llm_dir), made.error().message()));
  }
  // The EIB's state directory is its own before any process of the group
  // (the agent's above all) exists.
  if (plan.agent.eib) return provision_eib_state_dir(plan.agent, *plan.agent.eib, plan.cred);
  return {};
}

// The authenticator's and the assemblers' relay sockets, served from here
// on. Each brokered connection costs descriptors, so the limit is raised
// before the first of them.
std::expected<void, SupervisorError> serve_group_relays(const asio::any_io_executor& ex, brelk::async::TaskGroup& tasks,
                                                        const GroupPlan& plan,
                                                        const config::RegistrationConfig* registration,
                                                        std::uint32_t euid) {
  const std::string& id = plan.agent.agent_id;
  if (auto limit = brelk::raise_open_files_limit_once(); !limit)
    log::warn(kLogTarget, "could not raise the open-files limit", {log::field("error", limit.error().message())});
  std::shared_ptr<as_relay::RelayContext> as_context;
  if (registration) {
    auto built = as_relay::RelayContext::for_as(registration->auth_server_url, id, *plan.settings);
    if (built) {
      as_context = std::move(*built);
      log::info(kLogTarget, "AS relay armed \u2014 pinned origin",
                {log::field("agent", id), log::field("origin", as_context->origin())});
    } else {
      log::error(kLogTarget, "AS relay NOT armed \u2014 registration.auth_server_url has no usable origin",
                 {log::field("agent", id), log::field("error", built.error().message())});
    }
  }
  if (auto served = serve_relay(ex, tasks, paths::auth_supervisor_socket_path(plan.agent_dir, id), id,
                                as_relay::kAuthSocketLabel, std::move(as_context), plan.cred ? plan.cred->uid : euid);
      !served)
    return served;
  return serve_relay(ex, tasks, paths::assembler_supervisor_path(plan.agent_dir, id), id,
                     as_relay::kAssemblerSocketLabel, as_relay::rsv_relay_context_from_env(id, *plan.settings),
                     plan.assembler ? plan.assembler->uid : euid);
}

// The automatic registration through the authenticator's control socket:
// the session id of the enrolled (or already enrolled) agent. A degraded
// enrolment fails the group.
asio::awaitable<std::expected<std::string, SupervisorError>> register_group(
    const GroupPlan& plan, const config::RegistrationConfig& registration, const fs::path& control) {
  const config::AgentConfig& agent = plan.agent;
  const std::string& id = agent.agent_id;
  if (!agent.subject_user_id)
    co_return std::unexpected(SupervisorError::config_invalid(
        fmt::format("agent {} is missing subject_user_id while registration is enabled", id)));
  // A confined authenticator has no route to the admin authenticator (its
  // relay reaches the authorization server only): the supervisor fetches
  // the org token and hands it over in the request.
  std::optional<brelk::WipedBuffer> org_token;
  if (plan.cred && plan.cred->confine) {
    auto fetched = co_await fetch_org_token_for_confined_authenticator(registration.admin_authenticator_url,
                                                                       agent.agent_class, *agent.subject_user_id);
    if (!fetched) co_return std::unexpected(SupervisorError::registration_failed(fetched.error().message()));
    org_token = std::move(*fetched);
    log::info(kLogTarget, "org token fetched for the confined authenticator; it travels in the register request",
              {log::field("agent", id)});
  }
  auto reply = co_await register_agent_via_control_socket(control, agent.agent_class, *agent.subject_user_id,
                                                          kRegisterDeadline, std::move(org_token));
  if (!reply)
    co_return std::unexpected(
        SupervisorError::registration_failed(reply.error().message()).with_causes(reply.error().causes()));
  if (auto* enrolled = std::get_if<v070::Enrolled>(&reply->value)) {
    log::info(kLogTarget, "Authenticator registration completed",
              {log::field("agent", id), log::field("registered_agent", enrolled->agent_instance_id)});
    co_return std::move(enrolled->session_id);
  }
  if (auto* already = std::get_if<v070::AlreadyEnrolled>(&reply->value)) {
    log::info(kLogTarget, "Authenticator already registered",
              {log::field("agent", id), log::field("registered_agent", already->agent_instance_id)});
    co_return std::move(already->session_id);
  }
  const auto& degraded = std::get<v070::Degraded>(reply->value);
  co_return std::unexpected(SupervisorError::registration_failed(
      fmt::format("agent {} registered as degraded ({}): {}", id, degraded.agent_instance_id, degraded.reason)));
}

// Lazy seats: every seat's endpoints bound now, each seat's TQS JIT and
// assembler spawned when the seat is first dialed.
std::expected<void, SupervisorError> arm_lazy_seats(const asio::any_io_executor& ex,
                                                    const std::shared_ptr<SeatChannel>& seat_channel,
                                                    const GroupPlan& plan, PendingChildren& guard) {
  const config::AgentConfig& agent = plan.agent;
  const std::string& id = agent.agent_id;
  auto recipe = std::make_shared<seats::SeatRecipe>();
  recipe->agent_id = id;
  recipe->spawn_jit = [agent, agent_dir = plan.agent_dir, cred = plan.cred](
                          std::uint8_t index, int assembler_tqs_fd) -> std::expected<SpawnedChild, SupervisorError> {
    auto handed = listener_copy(assembler_tqs_fd, "tqs-jit");
    if (!handed) return std::unexpected(std::move(handed.error()));
    return spawn_tqs_jit(agent, agent_dir, index, cred, std::move(*handed));
  };
  recipe->spawn_assembler = [agent, org_id = plan.org_id, agent_dir = plan.agent_dir, assembler = plan.assembler,
                             llm = plan.llm](std::uint8_t index,
                                             int seat_fd) -> std::expected<SpawnedChild, SupervisorError> {
    auto handed = listener_copy(seat_fd, "assembler");
    if (!handed) return std::unexpected(std::move(handed.error()));
    return spawn_assembler(agent, org_id, agent_dir, index, assembler, llm, std::move(*handed));
  };
  std::shared_ptr<const seats::SeatRecipe> shared = std::move(recipe);
  for (std::uint8_t index = 0; index < plan.seats; ++index) {
    auto seat = seats::bind_seat_listener(plan.agent_dir, id, index, plan.llm->uid);
    if (!seat) return std::unexpected(std::move(seat.error()));
    std::optional<UnixListener> assembler_tqs;
    if (plan.assembler) {
      auto bound = seats::bind_assembler_tqs_listener(plan.agent_dir, id, index, plan.assembler->uid);
      if (!bound) return std::unexpected(std::move(bound.error()));
      assembler_tqs.emplace(std::move(*bound));
    }
    guard.seat_tasks.push_back(
        seats::arm_seat(ex, shared, seat_channel, index, std::move(*seat), std::move(assembler_tqs)));
  }
  log::info(kLogTarget, "all seats armed \u2014 endpoints bound, no pair spawned yet",
            {log::field("agent", id), log::field("declared_pool_size", static_cast<unsigned>(plan.seats))});
  return {};
}

// Without a reasoning-plane principal to own the seat sockets, each seat's
// TQS JIT and assembler are spawned now.
std::expected<void, SupervisorError> spawn_eager_pool(const GroupPlan& plan, PendingChildren& guard) {
  for (std::uint8_t index = 0; index < plan.seats; ++index) {
    auto jit = spawn_tqs_jit(plan.agent, plan.agent_dir, index, plan.cred, std::nullopt);
    if (!jit) return std::unexpected(std::move(jit.error()));
    guard.tqs_jits.push_back(std::move(*jit));
    auto started =
        spawn_assembler(plan.agent, plan.org_id, plan.agent_dir, index, plan.assembler, plan.llm, std::nullopt);
    if (!started) return std::unexpected(std::move(started.error()));
    guard.assemblers.push_back(std::move(*started));
  }
  log::info(kLogTarget, "Assembler pool spawned (eager \u2014 no LLM principal to own lazy seat sockets)",
            {log::field("agent", plan.agent.agent_id), log::field("pool_size", static_cast<unsigned>(plan.seats))});
  return {};
}

// The egress broker of a reasoning plane that has a broker socket: the
// socket's path, or none when the agent has no broker.
std::expected<std::optional<fs::path>, SupervisorError> start_egress_broker(const asio::any_io_executor& ex,
                                                                           const GroupPlan& plan,
                                                                           egress_broker::Lanes lanes,
                                                                           PendingChildren& guard) {
  if (!plan.llm || !plan.llm->egress_broker_socket) return std::optional<fs::path>();
  const std::string& id = plan.agent.agent_id;
  const fs::path egress_path = *plan.llm->egress_broker_socket;
  auto broker = egress_broker::start(
      ex, egress_broker::BrokerSettings{egress_path.string(), id, plan.llm->uid, std::move(lanes), nullptr,
                                                         plan.settings});
  if (!broker) return std::unexpected(SupervisorError::ipc_bind_failed(shown(egress_path), broker.error().message()));
  guard.egress_task.emplace(std::move(*broker));
  guard.egress_socket = egress_path;
  log::info(kLogTarget, "Egress broker bound (ADR-0048) \u2014 the agent's egress is pinned to this socket",
            {log::field("agent", id), log::field("socket", shown(egress_path)), log::field("network_pinned", true),
             log::field("pin_mechanism", "netns")});
  return std::optional<fs::path>(egress_path);
}

// The EIB, with a short window in which an immediate exit fails the group.
asio::awaitable<std::expected<SpawnedChild, SupervisorError>> spawn_eib_past_grace(
    asio::any_io_executor ex, const GroupPlan& plan, std::optional<std::uint32_t> control_plane_uid) {
  auto eib = spawn_eib(plan.agent, *plan.agent.eib, plan.agent_dir, plan.cred, plan.assembler, control_plane_uid);
  if (!eib) co_return std::unexpected(std::move(eib.error()));
  const auto deadline = Clock::now() + kEibGrace;
  asio::steady_timer sleep(ex);
  for (;;) {
    if (auto status = eib->try_wait(); status && status->has_value())
      co_return std::unexpected(SupervisorError::eib_exited((*status)->text()));
    if (Clock::now() > deadline) break;
    sleep.expires_after(kEibPoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
  log::info(kLogTarget, "EIB process spawned (\u00a745.2)", {log::field("agent", plan.agent.agent_id)});
  co_return std::move(*eib);
}

// What starting the attach proxy again needs: the group's settings and the
// seat the supervisor keeps.
struct AttachPlan {
  config::AgentConfig agent;
  fs::path agent_dir;
  std::optional<SandboxSpec> llm;
  std::string org_id;
  std::optional<std::string> manifest_path;
  std::optional<std::string> admin_key_hex;
  std::uint32_t subject_uid = 0;
  std::uint32_t peer_uid = 0;
  std::shared_ptr<const UnixListener> seat;
  std::shared_ptr<ChildLogs> logs;
};

std::expected<SpawnedChild, SupervisorError> start_attach_proxy(const AttachPlan& plan, bool restart) {
  const AttachInputs inputs{plan.agent,         *plan.agent.attach, plan.agent_dir,   plan.llm,      plan.org_id,
                            plan.manifest_path, plan.admin_key_hex, plan.subject_uid, plan.peer_uid, restart,
                            plan.logs};
  return spawn_attach_proxy(inputs, *plan.seat);
}

// The group's record, every child and task taken out of the guard. Each
// slot is emptied as it is taken (a moved-from optional still holds a
// value), so the guard's drop finds nothing to stop.
AgentGroup take_group(const GroupPlan& plan, PrincipalSet principals, PendingChildren& guard, AgentRespawn arm,
                      std::optional<AttachRespawn> attach_arm) {
  AgentGroup group;
  group.cred_uid = principals.cred_lease ? std::optional(principals.cred_lease->uid()) : std::nullopt;
  group.llm_uid = principals.llm_lease ? std::optional(principals.llm_lease->uid()) : std::nullopt;
  group.assembler_uid = principals.assembler_lease ? std::optional(principals.assembler_lease->uid()) : std::nullopt;
  group.principals = std::move(principals);
  group.agent_id = plan.agent.agent_id;
  group.agent_dir = plan.agent_dir;
  group.multicall_bin = plan.agent.multicall_bin;
  group.auth_uuid = plan.agent.auth_uuid;
  group.pool_size = plan.seats;
  group.declared_seats = plan.seats;
  group.max_assemblers = plan.agent.max_assemblers;
  group.attach_proxy = std::exchange(guard.attach_proxy, std::nullopt);
  group.agent = std::exchange(guard.agent, std::nullopt);
  group.eib = std::exchange(guard.eib, std::nullopt);
  group.assemblers = std::exchange(guard.assemblers, {});
  group.tqs_jits = std::exchange(guard.tqs_jits, {});
  group.tqs_precompute = std::exchange(guard.tqs_precompute, std::nullopt);
  group.authenticator = std::exchange(guard.authenticator, std::nullopt);
  group.egress_task = std::exchange(guard.egress_task, std::nullopt);
  group.egress_socket = std::exchange(guard.egress_socket, std::nullopt);
  group.seat_tasks = std::exchange(guard.seat_tasks, {});
  group.chat_task = std::move(guard.chat_task);
  group.chat_socket = std::exchange(guard.chat_socket, std::nullopt);
  group.respawn = std::move(arm);
  group.attach_respawn = std::move(attach_arm);
  group.logs = std::exchange(guard.logs, nullptr);
  return group;
}

}  // namespace
}  // namespace group_spawn

asio::awaitable<std::expected<AgentGroup, SupervisorError>> Supervisor::spawn_agent_group(
    const config::AgentConfig& agent, std::optional<PrincipalSet> principals, const std::filesystem::path& ipc_dir,
    const std::string& org_id, const config::RegistrationConfig* registration) {
  using namespace group_spawn;
  using Out = std::expected<AgentGroup, SupervisorError>;
  const std::string& id = agent.agent_id;
  const fs::path agent_dir = ipc_dir / id;

  // Directories and principals.
  if (auto made = make_agent_dir(agent_dir, vesk_proc_hardening::own_euid() == 0); !made)
    co_return Out(std::unexpect, std::move(made.error()));
  if (!principals) {
    std::vector<GroupPrincipals> held;
    for (const auto& [other, g] : groups_) held.push_back(GroupPrincipals{other, g.cred_uid, g.llm_uid, g.assembler_uid});
    const auto band = uid_band::UidBand::in_ipc_dir(ipc_dir);
    ResolveContext ctx{band, ipc_dir, shared_infra_uid_, control_plane_uid_, std::move(held)};
    auto set = resolve_sandbox(ctx, agent);
    if (!set) co_return Out(std::unexpect, std::move(set.error()));
    principals = std::move(*set);
  }
  const GroupPlan plan{agent,
                       org_id,
                       agent_dir,
                       seat_count(agent.pool_size, agent.max_assemblers),
                       principals->cred,
                       principals->llm,
                       principals->assembler,
                       settings_};
  if (auto made = make_principal_dirs(plan); !made) co_return Out(std::unexpect, std::move(made.error()));

  // From here on a failure stops whatever the guard holds.
  PendingChildren guard;

  // TQS precompute.
  const fs::path auth_tqs = paths::auth_tqs_socket_path(agent_dir);
  remove_stale_socket(auth_tqs, id, StaleKind::AuthTqs);
  auto precompute = spawn_tqs_precompute(agent, agent_dir, plan.seats, plan.cred);
  if (!precompute) co_return Out(std::unexpect, std::move(precompute.error()));
  guard.tqs_precompute.emplace(std::move(*precompute));
  if (auto ready = co_await wait_for_endpoint(kEndpointWait, auth_tqs, {&*guard.tqs_precompute, "tqs-precompute", id});
      !ready)
    co_return Out(std::unexpect, std::move(ready.error()));
  log::info(kLogTarget, "Precompute-TQS ready", {log::field("agent", id)});
  log::info(kLogTarget, "JIT-TQS pool NOT spawned \u2014 lazy seats; each pair starts when its seat is dialed",
            {log::field("agent", id), log::field("declared_pool_size", static_cast<unsigned>(plan.seats))});

  const std::uint32_t euid = vesk_proc_hardening::own_euid();
  if (auto served = serve_group_relays(ex_, *relay_tasks_, plan, registration, euid); !served)
    co_return Out(std::unexpect, std::move(served.error()));

  // Authenticator.
  auto allowlist = rs_allowlist::resolve_rs_allowlist_env(agent, org_id, manifest_dir_, admin_verify_key_hex_, *settings_);
  if (!allowlist) co_return Out(std::unexpect, allowlist_refusal(allowlist.error()));
  const fs::path control = paths::auth_control_socket_path(agent_dir);
  remove_stale_socket(control, id, StaleKind::Control);
  auto authenticator = spawn_authenticator(AuthenticatorInputs{agent, agent_dir, orch_socket_dir_, org_id, registration,
                                                               *allowlist, control_plane_uid_, plan.cred});
  if (!authenticator) co_return Out(std::unexpect, std::move(authenticator.error()));
  guard.authenticator.emplace(std::move(*authenticator));
  log::info(kLogTarget, "Authenticator spawned", {log::field("agent", id)});
  if (auto ready = co_await wait_for_endpoint(kEndpointWait, control, {&*guard.authenticator, "authenticator", id});
      !ready)
    co_return Out(std::unexpect, std::move(ready.error()));
  if (control_plane_uid_) {
    if (auto handed = hand_over_control_socket(id, control, *control_plane_uid_); !handed)
      co_return Out(std::unexpect, std::move(handed.error()));
  }

  // Registration.
  if (registration && agent.auto_register) {
    auto session_id = co_await register_group(plan, *registration, control);
    if (!session_id) co_return Out(std::unexpect, std::move(session_id.error()));
    record_enrolled_instance(ex_, *settings_, org_id, *agent.subject_user_id, agent.agent_class, id, std::move(*session_id));
  }

  // Seats.
  if (auto armed = plan.llm ? arm_lazy_seats(ex_, seat_channel_, plan, guard) : spawn_eager_pool(plan, guard); !armed)
    co_return Out(std::unexpect, std::move(armed.error()));

  // Workload, egress and chat.
  // Off the event loop: the check reads the manifest and its floor and
  // hashes the agent's program, file work that must not hold up the groups
  // already running (their sockets, a stop) while it lasts.
  auto checked = co_await brelk::async::run_blocking(
      [&] { return verify_workload_code_identity(agent, org_id, admin_verify_key_hex_, manifest_dir_); });
  if (!checked)
    co_return Out(std::unexpect, SupervisorError::workload_refused(
                                     id, "the check could not be run: " + checked.error().message()));
  auto identity = std::move(*checked);
  if (!identity) co_return Out(std::unexpect, std::move(identity.error()));
  auto egress_path = start_egress_broker(ex_, plan, std::move(identity->egress_lanes), guard);
  if (!egress_path) co_return Out(std::unexpect, std::move(egress_path.error()));
  const fs::path chat_path = paths::agent_chat_socket_path(agent_dir);
  auto chat = chat_socket::start(ex_, chat_path, id, control_plane_uid_.value_or(::getuid()));
  if (!chat) co_return Out(std::unexpect, SupervisorError::ipc_bind_failed(shown(chat_path), chat.error().message()));
  guard.chat_task = std::move(chat->task);
  guard.chat_socket = chat_path;
  const std::shared_ptr<ChatChannelSlot> slot = chat->slot;
  log::info(kLogTarget, "Manager-facing chat socket bound (ADR-0052 P2-6)",
            {log::field("agent", id), log::field("socket", shown(chat_path))});

  // The uid the SDK's peer check sees on a seat: the supervisor listens on
  // lazy seats itself; an eager pool's assembler binds its own socket.
  std::uint32_t seat_peer_uid = euid;
  if (!plan.llm && plan.assembler && plan.assembler->confine) seat_peer_uid = plan.assembler->uid;

  // Agent process.
  std::shared_ptr<const MeasuredExec> measured;
  if (identity->measured) measured = std::make_shared<const MeasuredExec>(std::move(*identity->measured));
  const AgentEnvInputs env_inputs{agent_dir, id, seat_peer_uid, *egress_path};
  auto logs = std::make_shared<ChildLogs>(ex_, agent_dir);
  guard.logs = logs;
  auto started = spawn_agent_process(ex_, agent, env_inputs, plan.llm, measured.get(), *logs, false);
  if (!started) co_return Out(std::unexpect, std::move(started.error()));
  guard.agent.emplace(std::move(started->child));
  slot->put(std::move(started->channel));
  auto respawn_plan = std::make_shared<AgentRespawnPlan>();
  respawn_plan->spawn = [ex = ex_, agent, env_inputs, llm = plan.llm, measured, logs]() {
    return spawn_agent_process(ex, agent, env_inputs, llm, measured.get(), *logs, true);
  };
  AgentRespawn arm{now_(), std::move(respawn_plan), slot, false, 0};
  log::info(kLogTarget, "Agent process spawned", {log::field("agent", id)});

  if (agent.eib) {
    auto eib = co_await spawn_eib_past_grace(ex_, plan, control_plane_uid_);
    if (!eib) co_return Out(std::unexpect, std::move(eib.error()));
    guard.eib.emplace(std::move(*eib));
  }

  // Attach proxy on seat 0.
  std::optional<AttachRespawn> attach_arm;
  if (agent.attach) {
    auto subject = resolve_seat_subject_uid(agent);
    if (!subject) co_return Out(std::unexpect, std::move(subject.error()));
    auto seat = bind_attach_seat(agent_dir, id, *subject);
    if (!seat) co_return Out(std::unexpect, std::move(seat.error()));
    auto attach_plan = std::make_shared<const AttachPlan>(AttachPlan{
        agent, agent_dir, plan.llm, org_id, effective_manifest_path(agent, org_id, manifest_dir_),
        admin_verify_key_hex_, *subject, seat_peer_uid, std::make_shared<const UnixListener>(std::move(*seat)), logs});
    auto proxy = start_attach_proxy(*attach_plan, false);
    if (!proxy) co_return Out(std::unexpect, std::move(proxy.error()));
    guard.attach_proxy.emplace(std::move(*proxy));
    attach_arm = AttachRespawn{now_(), [attach_plan] { return start_attach_proxy(*attach_plan, true); }, 0};
    log::info(kLogTarget, "attach proxy spawned on the per-agent seat (ADR-0031 D-31-7)",
              {log::field("agent", id), log::field("subject_os_uid", static_cast<std::uint64_t>(*subject))});
  }

  co_return Out(take_group(plan, std::move(*principals), guard, std::move(arm), std::move(attach_arm)));
}

}  // namespace vesk_supervisor::graph
