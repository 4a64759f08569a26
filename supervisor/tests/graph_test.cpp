// The process graph's own bookkeeping, through real child processes: the
// ownership test and the cleanup of the two directories, the agent watch's
// strikes with a clock the test moves, the ordered stop with its shared
// grace, and the launch guard.
#include "supervisor/graph.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "shared_runtime.hpp"
#include "supervisor/ipc_dir_lock.hpp"
#include "supervisor/owned_dirs.hpp"
#include "temp_dir.hpp"

namespace graph_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;
using brelk::log::Capture;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A child that ends at once with `code`.
g::SpawnedChild exiting_child(int code) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(code);
  return g::SpawnedChild(pid);
}

// A child that runs until signalled; with `ignore_term` SIGTERM does not
// stop it.
// A child that sleeps until killed; one that ignores SIGTERM is returned only
// once it does, so that a shutdown right after cannot beat its signal().
g::SpawnedChild sleeping_child(bool ignore_term) {
  int ready[2] = {-1, -1};
  const bool synced = ::pipe(ready) == 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    if (synced) (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  if (synced) {
    ::close(ready[1]);
    char byte = 0;
    while (pid > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  return g::SpawnedChild(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(GraphOwnership, TheOwnerPidFileKeepsTheDirectoryOnlyForAnotherProcess) {
  test_support::TempDir dir("graph-owner");
  const pid_t self = ::getpid();
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true},
      {"", true},
      {"not a pid", true},
      {"+", true},
      {"-5", true},
      {std::to_string(self), true},
      {" \n" + std::to_string(self) + "\t\n", true},
      {"+" + std::to_string(self), true},
      {std::to_string(self + 1), false},
      // However long the padding, the pid still names its process.
      {std::to_string(self + 1) + std::string(70, '\n'), false},
      {std::string(5000, ' ') + std::to_string(self + 1) + "\u2003", false},
      {std::to_string(self + 1) + std::string(70, '\n') + "x", true},
      {std::to_string(self + 1) + "\xff", true},
      {"99999999999", true},
  };
  for (const auto& [content, owned] : rows) {
    fs::remove(dir.path() / ".owner_pid");
    if (content) write_file(dir.path() / ".owner_pid", *content);
    EXPECT_EQ(g::owns_ipc_dir(dir.path(), self), owned) << (content ? *content : "<missing>");
  }
  // A link in place of the file is not read through.
  fs::remove(dir.path() / ".owner_pid");
  write_file(dir.path() / "elsewhere", std::to_string(self + 1));
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".owner_pid");
  EXPECT_TRUE(g::owns_ipc_dir(dir.path(), self));

  // The writer refuses the link too and leaves its target alone.
  EXPECT_FALSE(g::write_owner_pid(dir.path(), self));
  std::ifstream in(dir.path() / "elsewhere");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, std::to_string(self + 1));
}

// A FIFO at the owner-pid path holds neither the stop's ownership test (it
// reads no pid there) nor the launch's write of the pid.
TEST(GraphOwnership, AFifoAtTheOwnerPidPathIsNeitherReadNorWritten) {
  test_support::TempDir dir("graph-own-fifo");
  ASSERT_EQ(::mkfifo((dir.path() / ".owner_pid").c_str(), 0600), 0);
  EXPECT_TRUE(g::owns_ipc_dir(dir.path(), ::getpid()));
  EXPECT_FALSE(g::write_owner_pid(dir.path(), ::getpid()));
  EXPECT_TRUE(fs::is_fifo(dir.path() / ".owner_pid"));
}

TEST(GraphOwnership, CleanupRemovesOnlyOurEntriesAndNeverFollowsALink) {
  test_support::TempDir root("graph-clean");
  const fs::path ipc = root.path() / "ipc";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(ipc / "a1" / "cred");
  fs::create_directories(outside);
  write_file(ipc / ".owner_pid", "1");
  write_file(ipc / ".uid-band.json", "{}");
  write_file(ipc / ".uid-band.json.lock", "");
  write_file(ipc / ".uid-band.json.tmp", "");  // left by a kill while the table was replaced
  write_file(ipc / "a1" / "cred" / "auth-control.sock", "");
  write_file(ipc / "a1" / "agent-stdout.log", "log");
  write_file(outside / "precious", "keep");
  // An agent's directory swapped for a link to a directory elsewhere.
  fs::create_directory_symlink(outside, ipc / "a2");

  g::remove_owned_entries(ipc, g::ipc_dir_entries({"a1", "a2", "../outside"}));
  EXPECT_FALSE(fs::exists(ipc)) << "an emptied directory goes";
  EXPECT_TRUE(fs::exists(outside / "precious")) << "the link went, not its target";

  // A stranger's file keeps the directory and itself.
  fs::create_directories(ipc / "a1");
  write_file(ipc / "operator-notes", "mine");
  write_file(ipc / ".owner_pid", "1");
  g::remove_owned_entries(ipc, g::ipc_dir_entries({"a1"}));
  EXPECT_TRUE(fs::exists(ipc / "operator-notes"));
  EXPECT_FALSE(fs::exists(ipc / "a1"));
  EXPECT_FALSE(fs::exists(ipc / ".owner_pid"));

  // The socket directory: only "unseal" and "ready".
  const fs::path sock = root.path() / "orch";
  fs::create_directories(sock / "unseal");
  fs::create_directories(sock / "ready");
  write_file(sock / "ready" / ".orch_ready", "ready\n");
  write_file(sock / "keep.conf", "x");
  g::remove_owned_entries(sock, g::orch_socket_dir_entries());
  EXPECT_FALSE(fs::exists(sock / "ready"));
  EXPECT_FALSE(fs::exists(sock / "unseal"));
  EXPECT_TRUE(fs::exists(sock / "keep.conf"));
}

// The directories a launch made where none were: the first missing one on
// the way is what it made, and the cleanup takes away only directories
// that hold nothing else; a file or a link below keeps every directory
// above it, and a link is never followed.
TEST(GraphOwnership, MadeDirectoriesGoOnlyWhenNothingButEmptyDirectoriesIsBelow) {
  test_support::TempDir root("graph-made");
  const fs::path run = root.path() / "run";
  EXPECT_EQ(g::first_missing_dir(run / "brelk-cli" / "ipc"), run);
  EXPECT_EQ(g::first_missing_dir(run / "brelk-cli" / "ipc/"), run);
  EXPECT_EQ(g::first_missing_dir(root.path()), std::nullopt);
  fs::create_directories(run / "brelk-cli");
  EXPECT_EQ(g::first_missing_dir(run / "brelk-cli" / "ipc"), run / "brelk-cli" / "ipc");

  fs::create_directories(run / "brelk-cli" / "ipc" / "a1" / "cred");
  fs::create_directories(run / "brelk-cli" / "orch" / "ready");
  g::remove_empty_dirs(run);
  EXPECT_FALSE(fs::exists(run));

  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside / "empty");
  fs::create_directories(run / "brelk-cli" / "ipc");
  fs::create_directories(run / "brelk-cli" / "keys" / "u1");
  write_file(run / "brelk-cli" / "keys" / "u1" / "sealed", "key");
  fs::create_directory_symlink(outside, run / "brelk-cli" / "ipc" / "link");
  g::remove_empty_dirs(run);
  EXPECT_TRUE(fs::exists(run / "brelk-cli" / "keys" / "u1" / "sealed"));
  EXPECT_TRUE(fs::is_symlink(run / "brelk-cli" / "ipc" / "link"));
  EXPECT_TRUE(fs::exists(outside / "empty")) << "a link's target is never walked";
}

TEST(GraphWatch, StrikesCountRapidExitsByWholeSecondsOfUptime) {
  using namespace std::chrono;
  struct Row {
    std::uint8_t before;
    milliseconds uptime;
    std::uint8_t after;
  };
  const Row rows[] = {
      {0, milliseconds(0), 1},     {4, milliseconds(9999), 5}, {5, milliseconds(10000), 0},
      {3, milliseconds(60000), 0}, {255, milliseconds(1), 255},
  };
  for (const auto& r : rows) EXPECT_EQ(g::strikes_after_exit(r.before, r.uptime), r.after) << r.uptime.count();
}

// A group whose agent process is respawned through the plan, with the
// watch's clock moved by hand; each respawned agent exits at once.
struct WatchRig {
  g::Supervisor sup;
  g::Clock::time_point now = g::Clock::now();
  std::atomic<int> spawned{0};

  explicit WatchRig(const fs::path& dir)
      : sup(test_support::shared_runtime().executor(), dir / "ipc", dir / "orch") {
    sup.set_clock([this] { return now; });
    auto plan = std::make_shared<g::AgentRespawnPlan>();
    plan->spawn = [this]() -> std::expected<g::StartedAgent, vesk_supervisor::error::SupervisorError> {
      ++spawned;
      return g::StartedAgent{exiting_child(3), nullptr};
    };
    g::AgentGroup group;
    group.agent.emplace(exiting_child(3));
    group.respawn.emplace(g::AgentRespawn{now, plan, std::make_shared<g::ChatChannelSlot>(), false, 0});
    sup.groups().emplace("a1", std::move(group));
  }

  // One tick after `uptime`, once the exit is visible; then the respawn's
  // report, when one was started, is installed.
  void tick_after(g::Clock::duration uptime) {
    auto& agent = sup.groups().at("a1").agent;
    if (agent) {
      // Wait for the exit without collecting it, so the watch sees it.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(agent->pid()), &info, WEXITED | WNOWAIT);
    }
    now += uptime;
    const int before = spawned;
    sup.poll_agent_exits();
    if (sup.groups().at("a1").respawn && sup.groups().at("a1").respawn->in_flight) {
      auto report = test_support::run(sup.respawn_channel()->receive());
      ASSERT_TRUE(report);
      sup.install_respawned_agent(std::move(*report));
      EXPECT_EQ(spawned, before + 1);
    }
  }
};

TEST(GraphWatch, SixRapidExitsGiveUpWithTheAuditEventAndALongRunResets) {
  test_support::TempDir dir("graph-watch");
  Capture cap;
  WatchRig rig(dir.path());
  for (int i = 0; i < 5; ++i) rig.tick_after(std::chrono::milliseconds(9900));
  EXPECT_EQ(cap.find("agent process exited; respawning it").size(), 5u);
  EXPECT_EQ(rig.sup.groups().at("a1").respawn->strikes, 5);
  // A long run in between starts the count again.
  rig.tick_after(std::chrono::seconds(10));
  EXPECT_EQ(rig.sup.groups().at("a1").respawn->strikes, 0);
  for (int i = 0; i < 5; ++i) rig.tick_after(std::chrono::seconds(1));
  EXPECT_TRUE(cap.find("agent process kept exiting immediately \u2014 giving up on respawning it. The agent is down "
                       "until the supervisor restarts; its chat socket will answer every Manager dial with the "
                       "'channel is not available' frame.")
                  .empty());
  rig.tick_after(std::chrono::seconds(1));
  auto gave_up = cap.find(
      "agent process kept exiting immediately \u2014 giving up on respawning it. The agent is down until the "
      "supervisor restarts; its chat socket will answer every Manager dial with the 'channel is not available' "
      "frame.");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].target, brelk::log::kAuditTarget);
  EXPECT_EQ(gave_up[0].get("strikes"), "6");
  EXPECT_EQ(gave_up[0].get("max_strikes"), "5");
  EXPECT_EQ(gave_up[0].get("event"), "agent.respawn.exhausted");
  EXPECT_EQ(gave_up[0].get("exit_status"), "exit status: 3");
  EXPECT_FALSE(rig.sup.groups().at("a1").respawn) << "disarmed";
  EXPECT_EQ(rig.spawned, 11);
  // Nothing more is started once disarmed.
  rig.sup.poll_agent_exits();
  EXPECT_EQ(rig.spawned, 11);
}

TEST(GraphWatch, AFailedRespawnIsRetriedEveryTickWithoutAStrikeAndLateReportsAreReaped) {
  test_support::TempDir dir("graph-watch-fail");
  Capture cap;
  WatchRig rig(dir.path());
  auto plan = std::make_shared<g::AgentRespawnPlan>();
  plan->spawn = [&rig]() -> std::expected<g::StartedAgent, vesk_supervisor::error::SupervisorError> {
    ++rig.spawned;
    return std::unexpected(vesk_supervisor::error::SupervisorError::spawn_failed("agent", ENOENT));
  };
  rig.sup.groups().at("a1").respawn->plan = plan;
  rig.tick_after(std::chrono::seconds(1));
  rig.tick_after(std::chrono::seconds(1));
  rig.tick_after(std::chrono::seconds(1));
  auto failed = cap.find("respawning the agent process failed; will retry on the next watch tick");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].get("error"), "Failed to spawn agent: No such file or directory (os error 2)");
  EXPECT_EQ(rig.sup.groups().at("a1").respawn->strikes, 1);

  // A report for a group that is gone, or whose arm is gone, is reaped.
  g::SpawnedChild stray = sleeping_child(false);
  const pid_t stray_pid = stray.pid();
  rig.sup.install_respawned_agent(g::RespawnedAgent{"gone", g::StartedAgent{std::move(stray), nullptr}});
  EXPECT_FALSE(alive(stray_pid));
  rig.sup.groups().at("a1").respawn.reset();
  g::SpawnedChild late = sleeping_child(false);
  const pid_t late_pid = late.pid();
  rig.sup.install_respawned_agent(g::RespawnedAgent{"a1", g::StartedAgent{std::move(late), nullptr}});
  EXPECT_FALSE(alive(late_pid));
  EXPECT_EQ(cap.find("respawned an agent whose group no longer exists; reaping it").size(), 1u);
  EXPECT_EQ(cap.find("respawned an agent whose respawn arm was disarmed; reaping it").size(), 1u);
}

// The attach proxy's watch: each proxy that ended is logged with its exit
// status and started again (each start here ends at once, with 4), a long
// run starts the strike count again, a failed start is retried at the next
// tick without a strike, and the sixth rapid exit in a row gives up.
TEST(GraphWatch, AnAttachProxyThatEndedIsStartedAgainWithinTheRapidExitLimits) {
  test_support::TempDir dir("graph-attach-watch");
  Capture cap;
  g::Supervisor sup(test_support::shared_runtime().executor(), dir.path() / "ipc", dir.path() / "orch");
  g::Clock::time_point now = g::Clock::now();
  sup.set_clock([&] { return now; });
  int started = 0;
  bool fail_next = false;
  g::AgentGroup group;
  group.attach_proxy.emplace(exiting_child(4));
  group.attach_respawn.emplace(g::AttachRespawn{
      now,
      [&]() -> std::expected<g::SpawnedChild, vesk_supervisor::error::SupervisorError> {
        if (std::exchange(fail_next, false))
          return std::unexpected(vesk_supervisor::error::SupervisorError::spawn_failed("attach-proxy", ENOENT));
        ++started;
        return exiting_child(4);
      },
      0});
  sup.groups().emplace("a1", std::move(group));
  auto& g1 = sup.groups().at("a1");
  auto tick_after = [&](g::Clock::duration uptime) {
    if (g1.attach_proxy) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(g1.attach_proxy->pid()), &info, WEXITED | WNOWAIT);
    }
    now += uptime;
    sup.poll_attach_proxies();
  };

  tick_after(std::chrono::seconds(30));
  auto exited = cap.find("attach proxy exited; starting it again on the same seat");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(exited[0].get("exit_status"), "exit status: 4");
  EXPECT_EQ(exited[0].get("strikes"), "0");
  EXPECT_EQ(cap.find("attach proxy started again on the same seat").size(), 1u);
  EXPECT_EQ(started, 1);

  // A start that fails leaves no proxy; the next tick starts one, no strike.
  fail_next = true;
  tick_after(std::chrono::seconds(1));
  EXPECT_FALSE(g1.attach_proxy);
  auto failed = cap.find("restarting the attach proxy failed; will retry on the next watch tick");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get("error"), "Failed to spawn attach-proxy: No such file or directory (os error 2)");
  tick_after(std::chrono::seconds(1));
  EXPECT_TRUE(g1.attach_proxy);
  EXPECT_EQ(g1.attach_respawn->strikes, 1);

  for (int i = 0; i < 4; ++i) tick_after(std::chrono::seconds(1));
  EXPECT_EQ(g1.attach_respawn->strikes, 5);
  EXPECT_TRUE(cap.find("attach proxy kept exiting immediately \u2014 giving up on restarting it. The person's attach "
                       "seat is down until the supervisor restarts; a client dialling it is refused.")
                  .empty());
  tick_after(std::chrono::seconds(1));
  auto gave_up = cap.find(
      "attach proxy kept exiting immediately \u2014 giving up on restarting it. The person's attach seat is down "
      "until the supervisor restarts; a client dialling it is refused.");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].target, brelk::log::kAuditTarget);
  EXPECT_EQ(gave_up[0].get("event"), "attach_proxy.respawn.exhausted");
  EXPECT_EQ(gave_up[0].get("strikes"), "6");
  EXPECT_EQ(gave_up[0].get("max_strikes"), "5");
  EXPECT_FALSE(g1.attach_respawn) << "disarmed";
  EXPECT_FALSE(g1.attach_proxy);
  const int before = started;
  sup.poll_attach_proxies();
  EXPECT_EQ(started, before) << "nothing is started once given up";
}

std::vector<std::string> sigterm_labels(const Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.find("SIGTERM sent")) out.push_back(*e.get("label"));
  return out;
}

TEST(GraphShutdown, ChildrenAreStoppedInOrderAndAStubbornOneIsKilledAfterTheSharedGrace) {
  test_support::TempDir dir("graph-stop");
  Capture cap;
  std::vector<pid_t> pids;
  {
    g::Supervisor sup(test_support::shared_runtime().executor(), dir.path() / "ipc", dir.path() / "orch");
    g::AgentGroup group;
    group.agent.emplace(sleeping_child(false));
    group.assemblers.push_back(sleeping_child(false));
    group.assemblers.push_back(sleeping_child(true));
    group.tqs_jits.push_back(sleeping_child(false));
    group.tqs_precompute.emplace(sleeping_child(false));
    group.authenticator.emplace(sleeping_child(false));
    group.attach_proxy.emplace(sleeping_child(false));
    group.eib.emplace(sleeping_child(false));
    sup.orchestrator().emplace(sleeping_child(false));
    sup.groups().emplace("a1", std::move(group));
    for (auto& c : sup.collect_children_mut()) pids.push_back(c.child->pid());
    const pid_t stubborn = sup.groups().at("a1").assemblers[1].pid();

    const auto started = g::Clock::now();
    test_support::run(sup.graceful_shutdown_with_grace(std::chrono::milliseconds(600)));
    const auto took = g::Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(5));

    EXPECT_EQ(sigterm_labels(cap),
              (std::vector<std::string>{"attach-proxy", "agent", "eib", "assembler", "assembler", "tqs-jit",
                                        "tqs-precompute", "authenticator", "orchestrator"}));
    auto killed = cap.find("child did not exit within grace period, sending SIGKILL");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].get("pid"), std::to_string(stubborn));
    EXPECT_EQ(cap.find("Graceful shutdown complete \u2014 all processes terminated, sockets cleaned").size(), 1u);
  }
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
  // The drop ran the synchronous cleanup once more, with nothing left to do.
  EXPECT_EQ(cap.find("Shutdown complete (sync fallback) \u2014 all processes terminated, sockets cleaned").size(), 1u);
  EXPECT_TRUE(cap.find("child did not exit within grace period, sending SIGKILL").size() == 1u);
}

TEST(GraphShutdown, TheDropKillsWithoutGraceAndTheLaunchGuardReapsWhatItHolds) {
  test_support::TempDir dir("graph-drop");
  Capture cap;
  pid_t orchestrator = 0, stubborn = 0;
  const auto started = g::Clock::now();
  {
    g::Supervisor sup(test_support::shared_runtime().executor(), dir.path() / "ipc", dir.path() / "orch");
    sup.orchestrator().emplace(sleeping_child(true));
    orchestrator = sup.orchestrator()->pid();
    g::AgentGroup group;
    group.authenticator.emplace(sleeping_child(true));
    stubborn = group.authenticator->pid();
    sup.groups().emplace("a1", std::move(group));
  }
  // No grace: at once on a quiet machine, and short of the 5 s grace on a
  // loaded one.
  EXPECT_LT(g::Clock::now() - started, std::chrono::seconds(4));
  EXPECT_FALSE(alive(orchestrator));
  EXPECT_FALSE(alive(stubborn));
  EXPECT_TRUE(cap.find("SIGTERM sent").empty());

  std::vector<pid_t> pending_pids;
  {
    g::PendingChildren pending;
    pending.tqs_precompute.emplace(sleeping_child(true));
    pending.authenticator.emplace(sleeping_child(false));
    pending.agent.emplace(sleeping_child(false));
    pending_pids = {pending.agent->pid(), pending.authenticator->pid(), pending.tqs_precompute->pid()};
  }
  for (pid_t p : pending_pids) EXPECT_FALSE(alive(p));
  std::vector<std::string> labels;
  for (const auto& e : cap.find("reaping orphaned child after aborted agent-group launch")) labels.push_back(*e.get("label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"agent", "authenticator", "tqs-precompute"}));
}

// A start that waits for a stop claims the IPC directory as soon as the
// stopping supervisor's orderly stop has removed its lock file, and may not
// have written anything else yet when that supervisor's drop runs its
// clean-up again. The stopping one is held between its steps here (the
// orderly stop, then the drop) and the start made at each point between
// them: whatever the start has written by then, its claim and its files
// stay, and a third start is refused.
TEST(GraphShutdown, AStartWaitingOnTheStopKeepsItsClaim) {
  enum class Written { Nothing, BandFile, OwnerPidOfAnother };
  for (const Written written : {Written::Nothing, Written::BandFile, Written::OwnerPidOfAnother}) {
    SCOPED_TRACE(static_cast<int>(written));
    test_support::TempDir root("graph-claim");
    const fs::path ipc = root.path() / "run" / "ipc";
    std::optional<g::IpcDirLock> next;
    {
      auto first = g::try_claim_ipc_dir(ipc);
      ASSERT_TRUE(first && std::holds_alternative<g::IpcDirLock>(*first));
      g::Supervisor sup(test_support::shared_runtime().executor(), ipc, root.path() / "orch");
      sup.hold_ipc_dir(std::move(std::get<g::IpcDirLock>(*first)));
      ASSERT_TRUE(g::write_owner_pid(ipc, ::getpid()));
      write_file(ipc / ".uid-band.json", "{\"old\":true}");

      // Running: a start is refused.
      auto refused = g::try_claim_ipc_dir(ipc);
      ASSERT_TRUE(refused && std::holds_alternative<g::HeldBy>(*refused));

      test_support::run(sup.graceful_shutdown_with_grace(std::chrono::milliseconds(0)));
      EXPECT_FALSE(fs::exists(ipc / ".uid-band.json"));
      EXPECT_FALSE(fs::exists(ipc / ".owner_pid"));
      EXPECT_FALSE(fs::exists(ipc / ".supervisor.lock"));

      // Between the orderly stop and the drop: the waiting start claims.
      auto claimed = g::try_claim_ipc_dir(ipc);
      ASSERT_TRUE(claimed && std::holds_alternative<g::IpcDirLock>(*claimed));
      next.emplace(std::move(std::get<g::IpcDirLock>(*claimed)));
      if (written == Written::BandFile) write_file(ipc / ".uid-band.json", "{\"new\":true}");
      if (written == Written::OwnerPidOfAnother) {
        ASSERT_TRUE(g::write_owner_pid(ipc, ::getpid() + 1));
      }
    }
    EXPECT_TRUE(next->held_at(ipc)) << "the stopped supervisor's drop removed the new claim's lock file";
    if (written == Written::BandFile) {
      std::ifstream in(ipc / ".uid-band.json");
      std::string band;
      std::getline(in, band);
      EXPECT_EQ(band, "{\"new\":true}");
    }
    auto third = g::try_claim_ipc_dir(ipc);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<g::HeldBy>(*third)) << "a third start claimed beside the new one";
  }
}

TEST(GraphRunLoop, SeatsAreAdoptedAndAShutdownDuringTheWaitStopsEverything) {
  test_support::TempDir dir("graph-loop");
  Capture cap;
  brelk::async::ShutdownFlag flag;
  auto writer = flag.writer();
  pid_t jit = 0, assembler = 0, stray = 0;
  {
    g::Supervisor sup(test_support::shared_runtime().executor(), dir.path() / "ipc", dir.path() / "orch");
    g::AgentGroup group;
    group.declared_seats = 2;
    sup.groups().emplace("a1", std::move(group));
    g::SpawnedSeat seat{"a1", sleeping_child(false), sleeping_child(false), 1};
    jit = seat.jit->pid();
    assembler = seat.assembler->pid();
    ASSERT_TRUE(sup.seat_channel()->try_send(seat));
    g::SpawnedSeat unknown{"nobody", sleeping_child(false), sleeping_child(false), 0};
    stray = unknown.jit->pid();
    const pid_t stray_assembler = unknown.assembler->pid();
    ASSERT_TRUE(sup.seat_channel()->try_send(unknown));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer.set();
    });
    test_support::run(sup.run(flag));
    stopper.join();
    auto registered = cap.find("lazy seat pair registered");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].get("live_assemblers"), "1");
    EXPECT_EQ(registered[0].get("declared"), "2");
    EXPECT_EQ(cap.find("a seat spawned for an agent group that no longer exists; its pair is unsupervised").size(), 1u);
    ::kill(stray, SIGKILL);
    ::kill(stray_assembler, SIGKILL);
    ::waitpid(stray, nullptr, 0);
    ::waitpid(stray_assembler, nullptr, 0);
  }
  EXPECT_FALSE(alive(jit));
  EXPECT_FALSE(alive(assembler));
  EXPECT_EQ(sigterm_labels(cap), (std::vector<std::string>{"assembler", "tqs-jit"}));
  EXPECT_EQ(cap.find("supervisor shut down cleanly").size(), 1u);
}

}  // namespace graph_test
