// The run loop, the agent watch, the ordered shutdown and the synchronous
// cleanup of the process graph.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "common/async_select.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/owned_dirs.hpp"

namespace vesk_supervisor::graph {
namespace {

namespace log = brelk::log;

std::uint64_t pid_field(const SpawnedChild& child) { return static_cast<std::uint64_t>(child.pid()); }

void reap_orphan(std::optional<SpawnedChild>& child, std::string_view label) {
  if (!child) return;
  log::warn(kLogTarget, "reaping orphaned child after aborted agent-group launch",
            {log::field("label", label), log::field("pid", pid_field(*child))});
  kill_and_reap(*child);
  child.reset();
}

void reap_orphans(std::vector<SpawnedChild>& children, std::string_view label) {
  for (auto& c : children) {
    std::optional<SpawnedChild> one(std::move(c));
    reap_orphan(one, label);
  }
  children.clear();
}

void abort_task(TaskHandle& task) {
  if (task) task->cancel_all();
  task.reset();
}

void abort_task(std::optional<egress_broker::Broker>& broker) {
  if (broker) broker->abort();
  broker.reset();
}

void abort_task(std::unique_ptr<chat_socket::AcceptTask>& task) {
  if (task) task->abort();
  task.reset();
}

void remove_file_quietly(const std::optional<std::filesystem::path>& path) {
  if (path) (void)::unlink(path->c_str());
}

void push(std::vector<LabelledChild>& out, std::string_view label, std::optional<SpawnedChild>& child) {
  if (child) out.push_back({label, &*child});
}

// The group's children in the order they are stopped.
void collect_group(std::vector<LabelledChild>& out, AgentGroup& g) {
  push(out, "attach-proxy", g.attach_proxy);
  push(out, "agent", g.agent);
  push(out, "eib", g.eib);
  for (auto& c : g.assemblers) out.push_back({"assembler", &c});
  for (auto& c : g.tqs_jits) out.push_back({"tqs-jit", &c});
  push(out, "tqs-precompute", g.tqs_precompute);
  push(out, "authenticator", g.authenticator);
}

asio::awaitable<void> respawn_task(std::string agent_id, std::shared_ptr<const AgentRespawnPlan> plan,
                                   std::shared_ptr<RespawnChannel> channel) {
  RespawnedAgent report{agent_id, {}};
  if (auto started = plan->spawn()) report.outcome = std::move(*started);
  else report.outcome = std::move(started.error());
  // The process is taken back out only when the run loop is gone and the
  // report was refused; otherwise the run loop owns it.
  std::optional<SpawnedChild> orphan;
  if (auto* started = std::get_if<StartedAgent>(&report.outcome)) orphan.emplace(started->child);
  const bool delivered = co_await channel->send(std::move(report));
  if (!delivered && orphan) {
    log::warn(kLogTarget, "respawned agent could not be handed to the run loop (shut down); reaping it instead of orphaning it",
              {log::field("agent", agent_id), log::field("pid", pid_field(*orphan))});
    kill_and_reap(*orphan);
  }
}

std::uint64_t uptime_ms(Clock::duration uptime) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count()));
}

// A watched child's end, read without waiting and counted against its
// arm's rapid-exit strikes: nothing while it runs, or when its status cannot
// be read (`unreadable` logged, the child left alone for the next tick).
struct SeenExit {
  brelk::process::ExitStatus status;
  Clock::duration uptime;
};

std::optional<SeenExit> seen_exit(SpawnedChild& child, Clock::time_point started_at, Clock::time_point now,
                                  std::uint8_t& strikes, const char* unreadable, const std::string& agent_id) {
  auto exited = child.try_wait();
  if (!exited) {
    log::warn(kLogTarget, unreadable,
              {log::field("agent", agent_id), log::field("error", brelk::os_error_text(exited.error()))});
    return std::nullopt;
  }
  if (!exited->has_value()) return std::nullopt;
  SeenExit seen{**exited, now - started_at};
  strikes = strikes_after_exit(strikes, seen.uptime);
  return seen;
}

// A confined agent runs under its PID namespace's init, which is the
// supervisor's child: it exits with the agent's code, or 128 + N when
// signal N ended the agent. Said in a line of its own when the code is one
// a signal gives (an agent may also exit with such a code itself).
void log_agent_end_under_init(const std::string& agent_id, const brelk::process::ExitStatus& status) {
  const auto code = status.code();
  if (!code || *code <= 128 || *code >= 128 + NSIG) return;
  const brelk::process::ExitStatus as_signal(*code - 128);  // a wait status that reads "signal: N (NAME)"
  log::info(kLogTarget,
            "the agent's init reports a death by signal N as exit status 128 + N: the agent was ended by this "
            "signal, unless it exited with that code itself",
            {log::field("agent", agent_id), log::field("exit_status", status.text()),
             log::field("signal", as_signal.text())});
}

void reap_respawned(const RespawnedAgent& r, std::string_view message, StartedAgent& started) {
  log::warn(kLogTarget, message, {log::field("agent", r.agent_id), log::field("pid", pid_field(started.child))});
  kill_and_reap(started.child);
}

}  // namespace

void kill_and_reap(SpawnedChild& child) noexcept {
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

std::uint8_t strikes_after_exit(std::uint8_t strikes, Clock::duration uptime) noexcept {
  if (std::chrono::duration_cast<std::chrono::seconds>(uptime).count() > kRapidExitSeconds) return 0;
  return strikes == std::numeric_limits<std::uint8_t>::max() ? strikes : static_cast<std::uint8_t>(strikes + 1);
}

PendingChildren::~PendingChildren() {
  reap_orphan(attach_proxy, "attach-proxy");
  reap_orphan(agent, "agent");
  if (egress_task) {
    log::warn(kLogTarget, "reaping orphaned egress-broker task after aborted agent-group launch");
    abort_task(egress_task);
  }
  remove_file_quietly(egress_socket);
  if (!seat_tasks.empty()) {
    log::warn(kLogTarget, "aborting armed seat tasks after aborted agent-group launch",
              {log::field("seats", static_cast<std::uint64_t>(seat_tasks.size()))});
    for (auto& t : seat_tasks) abort_task(t);
    seat_tasks.clear();
  }
  if (chat_task) {
    log::warn(kLogTarget, "reaping orphaned agent-chat accept-loop task after aborted agent-group launch");
    abort_task(chat_task);
  }
  remove_file_quietly(chat_socket);
  reap_orphan(eib, "eib");
  reap_orphans(assemblers, "assembler");
  reap_orphan(authenticator, "authenticator");
  reap_orphans(tqs_jits, "tqs-jit");
  reap_orphan(tqs_precompute, "tqs-precompute");
  if (logs) logs->stop();
}

void send_sigterm(SpawnedChild& child, std::string_view label) {
  // Signalled whether or not it has already ended; a collected status means
  // the pid may belong to someone else now, so it is not signalled again.
  auto sent = child.kill(SIGTERM);
  if (sent) {
    log::info(kLogTarget, "SIGTERM sent", {log::field("label", label), log::field("pid", pid_field(child))});
  } else {
    log::warn(kLogTarget, "SIGTERM failed",
              {log::field("label", label), log::field("pid", pid_field(child)),
               log::field("error", brelk::os_error_text(sent.error()))});
  }
}

Supervisor::Supervisor(asio::any_io_executor ex, std::filesystem::path ipc_dir, std::filesystem::path orch_socket_dir)
    : ex_(std::move(ex)),
      relay_tasks_(std::make_unique<brelk::async::TaskGroup>(ex_)),
      ipc_dir_(std::move(ipc_dir)),
      orch_socket_dir_(std::move(orch_socket_dir)),
      seat_channel_(std::make_shared<SeatChannel>(ex_, kSeatChannelCapacity)),
      respawn_channel_(std::make_shared<RespawnChannel>(ex_, kRespawnChannelCapacity)) {}

Supervisor::~Supervisor() { shutdown(); }

std::vector<LabelledChild> Supervisor::collect_children_mut() {
  std::vector<LabelledChild> out;
  for (auto& [id, g] : groups_) collect_group(out, g);
  push(out, "orchestrator", orchestrator_);
  return out;
}

void Supervisor::hold_ipc_dir(IpcDirLock lock) {
  if (lock.made_dir()) made_dirs_.push_back(*lock.made_dir());
  ipc_lock_.emplace(std::move(lock));
}

bool Supervisor::owns_ipc_dir() const { return graph::owns_ipc_dir(ipc_dir_, ::getpid()); }

void Supervisor::register_spawned_seat(SpawnedSeat seat) {
  auto it = groups_.find(seat.agent_id);
  if (it == groups_.end()) {
    log::warn(kLogTarget, "a seat spawned for an agent group that no longer exists; its pair is unsupervised",
              {log::field("agent", seat.agent_id), log::field("index", static_cast<unsigned>(seat.index))});
    return;
  }
  AgentGroup& g = it->second;
  if (seat.jit) g.tqs_jits.push_back(std::move(*seat.jit));
  if (seat.assembler) g.assemblers.push_back(std::move(*seat.assembler));
  log::info(kLogTarget, "lazy seat pair registered",
            {log::field("agent", seat.agent_id), log::field("index", static_cast<unsigned>(seat.index)),
             log::field("live_assemblers", static_cast<std::uint64_t>(g.assemblers.size())),
             log::field("declared", static_cast<unsigned>(g.declared_seats))});
}

void Supervisor::poll_agent_exits() {
  for (auto& [agent_id, g] : groups_) {
    if (!g.respawn || g.respawn->in_flight) continue;
    AgentRespawn& arm = *g.respawn;
    if (g.agent) {
      auto seen = seen_exit(*g.agent, arm.started_at, now_(), arm.strikes,
                            "could not read the agent process's exit status; leaving it alone", agent_id);
      if (!seen) continue;
      const auto uptime = seen->uptime;
      const std::string status = seen->status.text();
      if (g.principals.llm && g.principals.llm->confine) log_agent_end_under_init(agent_id, seen->status);
      g.agent.reset();
      (void)arm.slot->take();
      if (arm.strikes > kMaxStrikes) {
        log::warn(log::kAuditTarget,
                  "agent process kept exiting immediately \u2014 giving up on respawning it. The agent is down until "
                  "the supervisor restarts; its chat socket will answer every Manager dial with the 'channel is not "
                  "available' frame.",
                  {log::field("event", "agent.respawn.exhausted"), log::field("agent", agent_id),
                   log::field("exit_status", status), log::field("uptime_ms", uptime_ms(uptime)),
                   log::field("strikes", static_cast<unsigned>(arm.strikes)),
                   log::field("max_strikes", static_cast<unsigned>(kMaxStrikes))});
        g.respawn.reset();
        continue;
      }
      log::info(kLogTarget, "agent process exited; respawning it",
                {log::field("agent", agent_id), log::field("exit_status", status),
                 log::field("uptime_ms", uptime_ms(uptime)), log::field("strikes", static_cast<unsigned>(arm.strikes))});
    }
    arm.in_flight = true;
    asio::co_spawn(ex_, respawn_task(agent_id, arm.plan, respawn_channel_), asio::detached);
  }
}

void Supervisor::poll_attach_proxies() {
  for (auto& [agent_id, g] : groups_) {
    if (!g.attach_respawn) continue;
    AttachRespawn& arm = *g.attach_respawn;
    if (g.attach_proxy) {
      auto seen = seen_exit(*g.attach_proxy, arm.started_at, now_(), arm.strikes,
                            "could not read the attach proxy's exit status; leaving it alone", agent_id);
      if (!seen) continue;
      const auto uptime = seen->uptime;
      const std::string status = seen->status.text();
      const std::uint64_t pid = pid_field(*g.attach_proxy);
      g.attach_proxy.reset();
      if (arm.strikes > kMaxStrikes) {
        log::warn(log::kAuditTarget,
                  "attach proxy kept exiting immediately \u2014 giving up on restarting it. The person's attach seat "
                  "is down until the supervisor restarts; a client dialling it is refused.",
                  {log::field("event", "attach_proxy.respawn.exhausted"), log::field("agent", agent_id),
                   log::field("pid", pid), log::field("exit_status", status), log::field("uptime_ms", uptime_ms(uptime)),
                   log::field("strikes", static_cast<unsigned>(arm.strikes)),
                   log::field("max_strikes", static_cast<unsigned>(kMaxStrikes))});
        // Its seat closes with the arm: a client is refused rather than
        // left waiting in the queue of a listener nobody serves.
        g.attach_respawn.reset();
        continue;
      }
      log::warn(kLogTarget, "attach proxy exited; starting it again on the same seat",
                {log::field("agent", agent_id), log::field("pid", pid), log::field("exit_status", status),
                 log::field("uptime_ms", uptime_ms(uptime)), log::field("strikes", static_cast<unsigned>(arm.strikes))});
    }
    auto started = arm.spawn();
    if (!started) {
      log::warn(kLogTarget, "restarting the attach proxy failed; will retry on the next watch tick",
                {log::field("agent", agent_id), log::field("error", started.error().text()),
                 log::field("strikes", static_cast<unsigned>(arm.strikes))});
      for (const auto& cause : started.error().causes())
        log::warn(kLogTarget, "cause of the failed attach proxy restart",
                  {log::field("agent", agent_id), log::field("cause", cause)});
      continue;
    }
    arm.started_at = now_();
    g.attach_proxy.emplace(std::move(*started));
    log::info(kLogTarget, "attach proxy started again on the same seat",
              {log::field("agent", agent_id), log::field("pid", pid_field(*g.attach_proxy)),
               log::field("strikes", static_cast<unsigned>(arm.strikes))});
  }
}

void Supervisor::reap_adopted_children() {
  for (const auto& reaped : brelk::process::reap_adopted())
    log::debug(kLogTarget, "reaped an orphaned process the supervisor adopted",
               {log::field("pid", static_cast<std::uint64_t>(reaped.pid)),
                log::field("exit_status", reaped.status.text())});
}

void Supervisor::install_respawned_agent(RespawnedAgent r) {
  auto* started = std::get_if<StartedAgent>(&r.outcome);
  auto it = groups_.find(r.agent_id);
  if (it == groups_.end()) {
    if (started) reap_respawned(r, "respawned an agent whose group no longer exists; reaping it", *started);
    return;
  }
  AgentGroup& g = it->second;
  if (!g.respawn) {
    if (started) reap_respawned(r, "respawned an agent whose respawn arm was disarmed; reaping it", *started);
    return;
  }
  AgentRespawn& arm = *g.respawn;
  arm.in_flight = false;
  if (started) {
    arm.slot->put(std::move(started->channel));
    arm.started_at = now_();
    g.agent.emplace(std::move(started->child));
    log::info(kLogTarget, "agent process respawned and its chat channel restored \u2014 a reopened Manager now reattaches",
              {log::field("agent", r.agent_id), log::field("pid", pid_field(*g.agent)),
               log::field("strikes", static_cast<unsigned>(arm.strikes))});
    return;
  }
  if (auto* failed = std::get_if<SupervisorError>(&r.outcome)) {
    log::warn(kLogTarget, "respawning the agent process failed; will retry on the next watch tick",
              {log::field("agent", r.agent_id), log::field("error", failed->text()),
               log::field("strikes", static_cast<unsigned>(arm.strikes))});
    // What the error's fixed text leaves out, on a line of its own.
    for (const auto& cause : failed->causes())
      log::warn(kLogTarget, "cause of the failed agent respawn",
                {log::field("agent", r.agent_id), log::field("cause", cause)});
  }
}

asio::awaitable<void> Supervisor::run(brelk::async::ShutdownFlag shutdown) {
  asio::steady_timer timer(ex_);
  // The first tick is due at once; late ticks are made up back to back.
  auto next_tick = Clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    auto r = co_await brelk::async::select(shutdown.wait_or_cancelled(), seat_channel_->receive_or_cancelled(),
                                           brelk::async::expiry(timer), respawn_channel_->receive_or_cancelled());
    // Values taken in the same instant as another branch are handled too, so
    // nothing received is lost to the race.
    if (auto& seat = r.get<1>(); seat && *seat) register_spawned_seat(std::move(**seat));
    if (auto& respawned = r.get<3>(); respawned && *respawned) install_respawned_agent(std::move(**respawned));
    if (r.get<0>()) break;
    if (r.get<2>()) {
      next_tick += kTick;
      poll_agent_exits();
      poll_attach_proxies();
      reap_adopted_children();
      // A socket path handed to a child that has ended is free again.
      vesk_proc_hardening::give_up_closed_marks();
    }
  }

  log::info(kEntryTarget, "shutdown signal received \u2014 initiating graceful shutdown");
  // A start made meanwhile waits for this stop instead of being refused.
  if (ipc_lock_) ipc_lock_->mark_stopping();
  std::uint64_t adopted = 0;
  while (auto seat = seat_channel_->try_receive()) {
    register_spawned_seat(std::move(*seat));
    ++adopted;
  }
  if (adopted > 0)
    log::info(kEntryTarget,
              "adopted seat pairs that raced the shutdown signal; they are now reaped with their group rather than "
              "orphaned",
              {log::field("adopted", adopted)});
  std::uint64_t installed = 0;
  while (auto respawned = respawn_channel_->try_receive()) {
    install_respawned_agent(std::move(*respawned));
    ++installed;
  }
  if (installed > 0)
    log::info(kEntryTarget,
              "installed respawned agent processes that raced the shutdown signal; they are now reaped with their "
              "group rather than orphaned",
              {log::field("installed", installed)});

  co_await graceful_shutdown_with_grace(kShutdownGrace);

  // A seat or a respawn that finished during the stop is taken in now, so
  // the synchronous cleanup reaps it instead of leaving it running.
  seat_channel_->close();
  respawn_channel_->close();
  while (auto seat = seat_channel_->try_receive()) register_spawned_seat(std::move(*seat));
  while (auto respawned = respawn_channel_->try_receive()) install_respawned_agent(std::move(*respawned));
  log::info(kEntryTarget, "supervisor shut down cleanly");
}

void Supervisor::abort_group_tasks(AgentGroup& g) {
  abort_task(g.egress_task);
  remove_file_quietly(g.egress_socket);
  for (auto& t : g.seat_tasks) abort_task(t);
  g.seat_tasks.clear();
  abort_task(g.chat_task);
  remove_file_quietly(g.chat_socket);
}

// What a group's children started, in a session or an environment of its
// own, is gone with them; the uids go back to the band while the band file
// is still there to record it. After the orderly stop the synchronous
// cleanup finds them given back and ends nothing: a start that waited for
// the stop may have them by then.
void Supervisor::end_group_principals() noexcept {
  for (auto& [id, g] : groups_) g.principals.end_and_release();
}

void Supervisor::stop_group_logs() noexcept {
  for (auto& [id, g] : groups_) {
    try {
      if (g.logs) g.logs->stop();
    } catch (...) {
      // Only the hand-over of the stop can fail (no memory); the readers
      // then end with the group's record.
    }
  }
}

bool Supervisor::holds_ipc_claim() const { return !ipc_lock_ || ipc_lock_->held_at(ipc_dir_); }

// Once, while this supervisor's claim is the lock file at the path. A start
// that waited for this stop claims the directory as soon as the lock file
// is gone, before it writes its owner-pid file: a second pass (the drop's,
// after the orderly stop) would take that start's claim and files for this
// supervisor's own. So the orderly stop removes, and the drop after it only
// finds the work done.
void Supervisor::remove_directories() {
  if (directories_removed_) return;
  directories_removed_ = true;
  // What the launch found there and did not take over is not this run's.
  auto orch_entries = orch_socket_dir_entries();
  std::erase_if(orch_entries, [&](const std::string& name) { return found_orch_entries_.contains(name); });
  remove_owned_entries(orch_socket_dir_, orch_entries);
  if (!holds_ipc_claim() || !owns_ipc_dir()) {
    log::info(kLogTarget, "ipc_dir reclaimed by a newer supervisor \u2014 skipping cleanup (restart-race guard)");
    return;
  }
  auto entries = ipc_dir_entries(agent_ids_);
  std::erase_if(entries, [&](const std::string& name) { return found_ipc_entries_.contains(name); });
  remove_owned_entries(ipc_dir_, entries);
  // While the lock file keeps the IPC directory (and so every directory on
  // its way) from being empty: a made directory elsewhere (on the way to
  // the orchestrator's socket directory, the key store's) goes before a
  // waiting start can begin to make its own there.
  for (const auto& dir : made_dirs_) remove_empty_dirs(dir);
  // Last, the claim itself: from here on a waiting start may claim the
  // directory, which it makes again if it is gone by then.
  if (ipc_lock_ && ipc_lock_->held_at(ipc_dir_)) {
    (void)::unlink((ipc_dir_ / kSupervisorLockFile).c_str());
    (void)::rmdir(ipc_dir_.c_str());
    for (const auto& dir : made_dirs_) remove_empty_dirs(dir);
  }
}

asio::awaitable<void> Supervisor::graceful_shutdown_with_grace(Clock::duration grace) {
  for (auto& [id, g] : groups_) {
    abort_group_tasks(g);
    std::vector<LabelledChild> children;
    collect_group(children, g);
    for (auto& c : children) send_sigterm(*c.child, c.label);
  }
  if (orchestrator_) send_sigterm(*orchestrator_, "orchestrator");

  const auto deadline = Clock::now() + grace;
  asio::steady_timer sleep(ex_);
  while (Clock::now() < deadline) {
    bool all_exited = true;
    for (auto& c : collect_children_mut()) {
      auto st = c.child->try_wait();
      if (!st || !st->has_value()) {
        all_exited = false;
        break;
      }
    }
    if (all_exited) break;
    sleep.expires_after(kGracePoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
  for (auto& c : collect_children_mut()) {
    auto st = c.child->try_wait();
    if (st && st->has_value()) continue;
    log::warn(kLogTarget, "child did not exit within grace period, sending SIGKILL",
              {log::field("pid", pid_field(*c.child))});
    kill_and_reap(*c.child);
  }
  // Once nothing of a group runs, every writer of its logs' pipes is gone:
  // what the children wrote as they ended (last words on SIGTERM) is read to
  // the pipes' end before the readers stop.
  end_group_principals();
  co_await drain_group_logs(kChildLogDrainLimit);
  stop_group_logs();
  remove_directories();
  log::info(kLogTarget, "Graceful shutdown complete \u2014 all processes terminated, sockets cleaned");
}

asio::awaitable<void> Supervisor::drain_group_logs(Clock::duration limit) {
  // Taken first: the groups are not looked at again across the waits.
  std::vector<std::shared_ptr<ChildLogs>> logs;
  for (auto& [id, g] : groups_)
    if (g.logs) logs.push_back(g.logs);
  const auto deadline = Clock::now() + limit;
  for (const auto& group_logs : logs) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    co_await group_logs->drain(left);
  }
}

void Supervisor::shutdown() {
  if (ipc_lock_) ipc_lock_->mark_stopping();
  for (auto& [id, g] : groups_) abort_group_tasks(g);
  for (auto& c : collect_children_mut()) kill_and_reap(*c.child);
  // No loop runs the logs' readers here: their stop copies what the pipes
  // hold.
  end_group_principals();
  stop_group_logs();
  remove_directories();
  log::info(kLogTarget, "Shutdown complete (sync fallback) \u2014 all processes terminated, sockets cleaned");
}

}  // namespace vesk_supervisor::graph
