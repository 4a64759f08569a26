#include "unseal_orch/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/async_blocking.hpp"
#include "common/async_daemon.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_unseal_orch::runtime {

namespace {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace env = brelk::env;
namespace ph = vesk_proc_hardening;
using orchestrator::Orchestrator;

constexpr std::string_view kTarget = "vesk_unseal_orch::runtime";
constexpr std::size_t kCommandCapacity = 64;

// A refusal has been logged; the start-up ends with status 1.
struct Refused {};

std::expected<std::string, Refused> env_required(const env::Snapshot& settings, std::string_view name,
                                                 std::string_view why) {
  auto value = settings.utf8(name);
  if (!value) {
    log::error(kTarget, fmt::format("{} is not set — REFUSING to start. {}", name, why));
    return std::unexpected(Refused{});
  }
  if (env::trim_whitespace(*value).empty()) {
    log::error(kTarget, fmt::format("{} is set but EMPTY — REFUSING to start. {} An empty value would be accepted as "
                                    "if it were configured.",
                                    name, why));
    return std::unexpected(Refused{});
  }
  return *value;
}

std::string env_or(const env::Snapshot& settings, std::string_view name, std::string_view fallback) {
  auto value = settings.utf8(name);
  return value ? *value : std::string(fallback);
}

// SIGTERM or SIGINT, whichever comes first; the handlers stay installed
// until the process ends, so a second signal cannot cut the shutdown short.
asio::awaitable<void> signal_waiter(asio::signal_set& signals) {
  const int signo = co_await signals.async_wait(asio::use_awaitable);
  log::info(kTarget, signo == SIGINT ? "SIGINT received" : "SIGTERM received");
}

}  // namespace

std::uint64_t wall_clock_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string default_socket_dir(std::uint32_t euid, bool run_is_directory, std::optional<std::string> xdg_runtime_dir,
                               std::optional<std::string> tmpdir) {
  if (euid == 0 && run_is_directory) return "/run/vesk/orch";
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) return *xdg_runtime_dir + "/vesk/orch";
  if (tmpdir && !tmpdir->empty()) return *tmpdir + "/vesk/orch";
  return "/run/vesk/orch";
}

asio::awaitable<void> command_loop(Orchestrator& orch, uds_server::CommandChannel& commands, MasterKeyFetch fetch,
                                   LoopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t last_activity = settings.clock();
  asio::steady_timer tick(ex);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_at(next_tick);
    auto woke = co_await brelk::async::select(tick.async_wait(asio::use_awaitable), commands.receive());
    // A command taken in the same instant as the tick is kept, not lost.
    if (woke.get<0>()) {
      next_tick += settings.tick;
      orch.handle_tick(settings.clock(), last_activity, orch.zeroize_timer_secs());
    }
    auto& received = woke.get<1>();
    if (!received) continue;
    if (!*received) co_return;  // the channel closed (only ever in tests: the daemon keeps a sender)
    last_activity = settings.clock();
    if (!orch.take_request(std::move((*received)->request))) continue;
    log::info(kTarget, "requesting master key from IdP");
    auto key = co_await fetch();
    if (!key) {
      log::error(kTarget, fmt::format("IdP request failed: {}", key.error().message()));
      continue;
    }
    orch.receive_master_key(key->span());
    log::info(kTarget, "master key received, state → ACTIVE");
  }
}

asio::awaitable<void> write_readiness_file(std::string socket_dir) {
  const std::string path = paths::readiness_file_path(socket_dir);
  // Each file operation runs on the runtime's pool for blocking work; a job
  // the pool could not run is an I/O error of its operation, in the pool's
  // own words.
  std::string failure;
  auto created = co_await brelk::async::run_blocking([&path] {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return ec;
  });
  if (!created) failure = created.error().message();
  else if (*created) failure = brelk::os_error_text(*created);
  if (failure.empty()) {
    // Whatever the removal says, the write below tells.
    (void)co_await brelk::async::run_blocking([&path] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return ec;
    });
    auto written = co_await brelk::async::run_blocking([&path] {
      // The kit's open: whatever took the path since the removal, a FIFO
      // included, is refused rather than waited on.
      const auto opened = brelk::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!opened) return opened.error();
      const int fd = *opened;
      // The one write loop: a file system that accepts no bytes is an
      // error, never a pool thread spinning.
      auto done = brelk::write_all(fd, std::string_view(paths::kReadinessContent));
      if (::close(fd) != 0 && done) return std::error_code(errno, std::generic_category());
      return done ? std::error_code() : done.error();
    });
    if (!written) failure = written.error().message();
    else if (*written) failure = brelk::os_error_text(*written);
  }
  if (!failure.empty()) {
    log::error(kTarget, fmt::format("failed to write readiness sentinel: {}", failure),
               {log::field("readiness_path", path)});
  } else {
    log::info(kTarget, "Unseal Orchestrator readiness sentinel written", {log::field("readiness_path", path)});
  }
  co_return;
}

asio::awaitable<std::uint8_t> run(env::Snapshot environment) {
  // 1. Lenient filter: a bad directive never silences the refusals below.
  log::init_lenient(log::Output::Stdout, environment.raw(log::kFilterVariable), {"vesk_unseal_orch=info"});

  // 2–4. Hardening and the peer-gate switch.
  auto enforced = ph::hardening_enforced();
  if (!enforced) {
    log::error(kTarget, enforced.error().message());
    co_return 1;
  }
  if (auto hardened = ph::harden_startup("unseal-orch", *enforced); !hardened) {
    log::error(log::kAuditTarget, "startup hardening failed: " + hardened.error().message());
    co_return 1;
  }
  auto gate = ph::control_enforced(brelk::vars::VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS);
  if (!gate) {
    log::error(log::kAuditTarget, gate.error().message());
    co_return 1;
  }

  // 5–12. Settings, in this order: the first fault is the one reported.
  auto endpoint = env_required(environment, brelk::vars::BRELK_IDP_ENDPOINT,
                               "It is the IdP this orchestrator releases K_unseal against; there is no safe default. "
                               "The supervisor sets it from `OrchestratorConfig::idp_endpoint`.");
  if (!endpoint) co_return 1;
  struct stat run_st {};
  const bool run_is_dir = ::stat("/run", &run_st) == 0 && S_ISDIR(run_st.st_mode);
  const std::string socket_dir = env_or(
      environment, brelk::vars::VESK_ORCH_SOCKET_DIR,
      default_socket_dir(ph::own_euid(), run_is_dir, environment.utf8("XDG_RUNTIME_DIR"), environment.utf8("TMPDIR")));
  const std::string timer_text = env_or(environment, brelk::vars::VESK_ORCH_ZEROIZE_TIMER, "28800");
  auto timer = brelk::parse_int<std::uint64_t>(env::trim_whitespace(timer_text));
  if (!timer) {
    log::error(kTarget, fmt::format("VESK_ORCH_ZEROIZE_TIMER={} is not a whole number of seconds ({}) — REFUSING to "
                                    "start. This is the K_unseal zeroize deadline; guessing it would either hold key "
                                    "material longer than the operator intended or drop it sooner.",
                                    env::quote_escaped(timer_text), timer.error().message()));
    co_return 1;
  }
  auto employee = env_required(environment, brelk::vars::VESK_EMPLOYEE_ID,
                               "It identifies whose credential plane this is; the supervisor sets it from "
                               "`SupervisorConfig::employee_id`.");
  if (!employee) co_return 1;
  auto org = env_required(environment, brelk::vars::BRELK_ORG_ID,
                          "It scopes every IdP call; the supervisor sets it from "
                          "`SupervisorConfig::org_id`.");
  if (!org) co_return 1;
  const std::string uuids_text = env_or(environment, brelk::vars::VESK_ORCH_AUTH_UUIDS, "");
  auto uuids = paths::parse_auth_uuids(uuids_text);
  if (!uuids) {
    log::error(kTarget, fmt::format("VESK_ORCH_AUTH_UUIDS={} is malformed ({}) — REFUSING to start. Serving a PARTIAL "
                                    "set of agents would look like a working orchestrator with some agents "
                                    "mysteriously unable to unseal.",
                                    env::quote_escaped(uuids_text), uuids.error()));
    co_return 1;
  }
  auto peer_uids =
      paths::parse_auth_uuid_peer_uids(env_or(environment, brelk::vars::VESK_ORCH_AUTH_UUID_PEER_UIDS, ""));
  if (!peer_uids) {
    log::error(log::kAuditTarget,
               fmt::format("VESK_ORCH_AUTH_UUID_PEER_UIDS is malformed ({}) — refusing to start (§35.9 Gate 1 / "
                           "ADR-0026 D-26-2)",
                           peer_uids.error()));
    co_return 1;
  }

  // 13. The socket directory (an existing one keeps its mode).
  if (auto made = ph::create_socket_dir(socket_dir); !made) {
    log::error(kTarget, fmt::format("cannot create the orchestrator socket directory {}: {}. REFUSING to start.",
                                    socket_dir, made.error().message()));
    co_return 1;
  }

  // 14. The record and the command channel; this end is kept for the run,
  // so the channel never closes while the loop runs.
  auto ex = co_await asio::this_coro::executor;
  Orchestrator orch(*timer);
  auto commands = std::make_shared<uds_server::CommandChannel>(ex, kCommandCapacity);

  // 15–17. The listeners, in list order; the first failure refuses.
  const std::string fds_text = env_or(environment, brelk::vars::VESK_ORCH_UNSEAL_LISTENER_FDS, "");
  auto fds = paths::parse_unseal_listener_fds(fds_text);
  // Every setting has been read: the captured environment goes (and is
  // wiped) now rather than at the end of the run.
  environment = env::Snapshot();
  if (!fds) {
    log::error(kTarget, fmt::format("VESK_ORCH_UNSEAL_LISTENER_FDS={} is malformed ({}) — REFUSING to start rather "
                                    "than adopting an arbitrary descriptor as an unseal listener.",
                                    env::quote_escaped(fds_text), fds.error()));
    co_return 1;
  }
  auto server = uds_server::UdsServer(socket_dir, std::move(*peer_uids), *gate).with_inherited_fds(std::move(*fds));
  for (const auto& uuid : *uuids) {
    if (auto spawned = co_await server.spawn_listener(uuid, commands); !spawned) {
      log::error(kTarget,
                 fmt::format("failed to spawn listener: {} — REFUSING to start. Serving a PARTIAL set of agents would "
                             "look like a working orchestrator with some agents mysteriously unable to unseal.",
                             spawned.error().message()),
                 {log::field("uuid", paths::uuid_hex(uuid))});
      co_return 1;
    }
  }

  // 18–19.
  co_await write_readiness_file(socket_dir);
  log::info(kTarget, "Unseal Orchestrator started",
            {log::field("employee", *employee), log::field("org", *org),
             log::field("authenticators", std::uint64_t{uuids->size()}), log::field("zeroize_timer_secs", *timer)});

  // 20. The signal handlers exist from here on.
  asio::signal_set signals(ex);
  boost::system::error_code sec;
  signals.add(SIGTERM, sec);
  if (sec) {
    log::error(kTarget, "failed to register SIGTERM handler", {log::field("error", brelk::os_error_text(sec))});
    co_return 1;
  }
  signals.add(SIGINT, sec);
  if (sec) {
    log::error(kTarget, "failed to register SIGINT handler", {log::field("error", brelk::os_error_text(sec))});
    co_return 1;
  }
  MasterKeyFetch fetch = [endpoint = *endpoint, employee = *employee, org = *org]()
      -> asio::awaitable<std::expected<brelk::Secret<32>, idp_client::IdpError>> {
    // A new client per attempt: nothing survives from one to the next.
    const idp_client::IdpClient client(endpoint);
    co_return co_await client.request_master_key(employee, org);
  };
  // Whichever ends first; the command loop never does, and is dropped with
  // any master-key attempt in flight.
  LoopSettings settings;  // named: see the note on GCC 12 temporaries in uds_server.cpp
  co_await brelk::async::select(signal_waiter(signals), command_loop(orch, *commands, std::move(fetch), settings));

  log::info(kTarget, "zeroizing and shutting down");
  orch.zeroize();
  uds_server::UdsServer::cleanup(socket_dir);
  (void)co_await paths::remove_readiness_file(socket_dir);
  log::info(kTarget, "readiness sentinel removed", {log::field("readiness_path", paths::readiness_file_path(socket_dir))});
  co_return 0;
}

namespace {

// The daemon, then the end of the process from the runtime's thread, with
// the runtime left standing. The listener and connection tasks end with the
// process, as they are: tearing the runtime down under them would destroy
// coroutine frames that are still waiting, and cancelling them first races a
// completion in this Asio's co_spawn cancellation (it signals through a
// pointer the finished coroutine has already freed). Nothing is left to
// wipe: the master key was zeroized and every K_unseal copy is wiped as its
// connection's frame ends or the process does.
asio::awaitable<std::uint8_t> run_then_exit(env::Snapshot environment) {
  const std::uint8_t status = co_await run(std::move(environment));
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

std::uint8_t run_unseal_orch(std::vector<std::string>, brelk::env::Snapshot environment) {
  // One event-loop thread: the daemon's waits are all asynchronous (its
  // sockets, the identity provider), so a second would only hand its strands
  // from thread to thread. The daemon's own state and its connections all
  // run in turn on that thread.
  auto ended = brelk::async::run_daemon({.threads = 1, .one_strand = true},
                                        [&environment] { return run_then_exit(std::move(environment)); });
  // The body ends the process itself: only a runtime that could not be
  // built returns here.
  if (ended) return *ended;
  std::fprintf(stderr, "unseal-orch: failed to build the async runtime: %s\n", ended.error().message().c_str());
  return 1;
}

}  // namespace vesk_unseal_orch::runtime
