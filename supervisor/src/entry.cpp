#include "supervisor/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async_daemon.hpp"
#include "common/async_flag.hpp"
#include "common/async_runtime.hpp"
#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "supervisor/config_loader.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/ipc_dir_lock.hpp"

namespace vesk_supervisor::bin_runtime::entry {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<std::uint8_t, brelk::Error>;

constexpr std::string_view kLogTarget = "vesk_supervisor::bin_runtime::entry";

asio::awaitable<Outcome> supervisor_main(std::shared_ptr<const brelk::env::Snapshot> settings,
                                         brelk::async::ShutdownFlag shutdown) {
  auto loaded = config_loader::load_config_classified(std::move(settings));
  if (!loaded) {
    // A fault reading the file is the host's, not the configuration's: it is
    // reported as a failure, never as a refusal.
    if (loaded.error().io_fault) co_return std::unexpected(brelk::Error(std::move(loaded.error().message)));
    co_return std::unexpected(brelk::ConfigRefused("configuration error: " + loaded.error().message));
  }
  brelk::log::info(kLogTarget, "supervisor config loaded",
                   {brelk::log::field("employee", loaded->employee_id), brelk::log::field("org", loaded->org_id),
                    brelk::log::field("agents", static_cast<std::uint64_t>(loaded->agents.size()))});
  auto config = std::move(*loaded);
  // Another supervisor on the same IPC directory is left alone: this start
  // ends here, before it has written, taken or removed anything.
  const auto ex = co_await asio::this_coro::executor;
  auto claimed = co_await graph::claim_ipc_dir(ex, config.ipc_dir);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  {
    graph::Supervisor supervisor(ex, config.ipc_dir, config.orchestrator.socket_dir);
    supervisor.hold_ipc_dir(std::move(*claimed));
    auto launched = co_await supervisor.launch(config);
    if (!launched) {
      // The supervisor's drop (end of this scope) stops and reaps whatever
      // the launch had started before the error is returned. What the fixed
      // text leaves out follows it as the error's causes.
      brelk::Error failed = launched.error().to_error("graph launch failed: ");
      co_return std::unexpected(std::move(failed));
    }
    brelk::log::info(kLogTarget, "supervisor graph launched \u2014 waiting for shutdown signal");
    co_await supervisor.run(std::move(shutdown));
  }
  co_return std::uint8_t{0};
}

// The shutdown flag raised by SIGTERM or SIGINT, then the supervisor.
asio::awaitable<Outcome> with_signals(std::shared_ptr<const brelk::env::Snapshot> settings) {
  const auto ex = co_await asio::this_coro::executor;
  brelk::async::ShutdownFlag shutdown;
  if (auto signals = brelk::async::signal_task(ex, shutdown.writer())) {
    asio::co_spawn(ex, std::move(*signals), asio::detached);
  } else {
    // The writer is gone with the failed task, which closes the flag: the
    // run loop takes that as a shutdown request.
    brelk::log::error(kLogTarget, signals.error().chain());
  }
  co_return co_await supervisor_main(std::move(settings), shutdown);
}

}  // namespace

Outcome run(std::vector<std::string> args) {
  if (args.size() > 1) {
    const std::string& sub = args[1];
    if (sub == "install") return std::unexpected(brelk::Error("install subcommand is Windows-only"));
    if (sub == "uninstall") return std::unexpected(brelk::Error("uninstall subcommand is Windows-only"));
    if (sub != "run") {
      return std::unexpected(
          brelk::Error("unknown subcommand: '" + sub + "'. Use 'install', 'uninstall', or 'run'."));
    }
  }
  // Every setting of the supervisor is read here, once: the loader and the
  // graph take theirs from this snapshot, never from the live environment.
  auto settings = std::make_shared<const brelk::env::Snapshot>(brelk::env::Snapshot::capture());
  // Installed before the load, so that the deprecation warning of the path
  // variable is shown.
  brelk::log::init_lenient(brelk::log::Output::Stdout, settings->raw(brelk::log::kFilterVariable),
                           {"vesk_supervisor=info"});
  brelk::log::info(kLogTarget, "vesk-supervisor starting in console mode");

  // One event-loop thread: every wait of the graph, the relays and the
  // sockets is asynchronous, and the calls that block (the egress broker's
  // name resolution) have their own bounded pool; more threads would only
  // pass work from one to the next.
  return brelk::async::run_daemon({.threads = 1, .one_strand = false},
                                  [settings = std::move(settings)] { return with_signals(settings); });
}

}  // namespace vesk_supervisor::bin_runtime::entry
