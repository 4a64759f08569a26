// `brelk-manager supervisor run` as root through the real program, with a
// stub unseal orchestrator: the launch, what the orchestrator is given (read
// from /proc, not from our records), the ordered stop with its one shared
// grace, what the stop removes and keeps, and the orphans a killed
// supervisor must not leave.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon.hpp"
#include "process.hpp"
#include "proc_view.hpp"
#include "socket_root.hpp"

namespace supervisor_graph_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Daemon;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string state = test_support::proc_status(pid, "State");
  return state.find('Z') == std::string::npos && state != "?";
}

bool gone_within(pid_t pid, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class SupervisorGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the graph's principals need root";
    ASSERT_TRUE(root_.ok());
    dir_ = root_.path();
    ipc_ = dir_ / "ipc";
    orch_ = dir_ / "orch";
    // The stub serves at once: it notes what it was given, declares itself
    // ready and sleeps; STUB_IGNORE_TERM makes it deaf to SIGTERM.
    stub("orch-ready",
         "#!/bin/sh\nd=\"$VESK_ORCH_SOCKET_DIR/ready\"\nenv > \"$d/env\"\necho $$ > \"$d/pid\"\n: > \"$d/.orch_ready\"\n"
         "[ -n \"$STUB_IGNORE_TERM\" ] && trap '' TERM\nexec sleep 1000\n");
    stub("orch-exit3", "#!/bin/sh\nexit 3\n");
  }

  void stub(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    ::chmod((dir_ / name).c_str(), 0755);
  }

  std::string config(const std::string& orch_program) {
    const fs::path p = dir_ / "config.toml";
    std::ofstream(p) << "employee_id = \"emp\"\norg_id = \"org\"\nipc_dir = \"" << ipc_.string()
                     << "\"\n[orchestrator]\nsocket_dir = \"" << orch_.string()
                     << "\"\nidp_endpoint = \"https://idp.example\"\nzeroize_timer_secs = 60\norch_bin = \""
                     << (dir_ / orch_program).string() << "\"\n";
    return p.string();
  }

  test_support::ProcessOptions options(const std::string& orch_program) {
    test_support::ProcessOptions o;
    o.set("BRELK_AGENT_CONFIG", config(orch_program));
    o.remove("BRELK_CONFIG");
    o.remove("VESK_LOG");
    o.remove("VESK_DEV_ALLOW_SHARED_UID");
    o.remove("VESK_PRODUCTION_MODE");
    return o;
  }

  pid_t orchestrator_pid() { return static_cast<pid_t>(std::stol(slurp(orch_ / "ready" / "pid"))); }

  test_support::SocketRoot root_;
  fs::path dir_, ipc_, orch_;
};

TEST_F(SupervisorGraph, TheOrchestratorRunsAsItsPrincipalAndTheStopKillsItAfterTheSharedGrace) {
  fs::create_directories(orch_);
  std::ofstream(orch_ / "operator.conf") << "kept";
  auto o = options("orch-ready");
  o.set("STUB_IGNORE_TERM", "1");
  // Secrets the orchestrator never reads must not reach it.
  o.set("VESK_TQS_SECRET", "tqs-secret");
  o.set("ANTHROPIC_API_KEY", "llm-key");
  o.set("VESK_AGENT_RECORD_TOKEN", "record-token");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched \u2014 waiting for shutdown signal", std::chrono::seconds(60)))
      << sup.out() << sup.err();
  EXPECT_TRUE(sup.wait_for_line("All agent groups launched", std::chrono::seconds(1)));

  const pid_t orch = orchestrator_pid();
  for (const char* key : {"Uid", "Gid"}) EXPECT_EQ(test_support::proc_status(orch, key), "\t60000\t60000\t60000\t60000") << key;
  EXPECT_EQ(test_support::proc_status(orch, "Groups").find_first_not_of(" \t"), std::string::npos)
      << test_support::proc_status(orch, "Groups");
  EXPECT_EQ(test_support::proc_ns(std::to_string(orch), "net"), test_support::proc_ns(std::to_string(sup.pid()), "net"));
  std::vector<int> fds;
  for (const auto& [fd, target] : test_support::proc_fds(orch)) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  const std::string env = slurp(orch_ / "ready" / "env");
  for (const char* line : {"VESK_ORCH_AUTH_UUIDS=\n", "VESK_ORCH_AUTH_UUID_PEER_UIDS=\n", "VESK_ORCH_UNSEAL_LISTENER_FDS=\n",
                           "VESK_SHARED_INFRA_UIDS=0,60000\n", "VESK_EMPLOYEE_ID=emp\n", "BRELK_ORG_ID=org\n",
                           "VESK_ORCH_ZEROIZE_TIMER=60\n", "VESK_REQUIRED_ISOLATION_POSTURE=standard\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  for (const char* secret : {"tqs-secret", "llm-key", "record-token"}) EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  EXPECT_EQ(slurp(ipc_ / ".uid-band.json"), "{\"slots\":{\"60000\":\"InUse\"}}");
  struct stat ready {};
  ASSERT_EQ(::stat((orch_ / "ready").c_str(), &ready), 0);
  EXPECT_EQ(ready.st_uid, 60000u);
  EXPECT_EQ(ready.st_mode & 07777, 0700u);

  const auto sent = Clock::now();
  sup.signal(SIGTERM);
  // A second signal during the stop does not cut it short.
  ASSERT_TRUE(sup.wait_for_line("SIGTERM sent", std::chrono::seconds(10)));
  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(running(orch));

  std::vector<std::string> order;
  for (const auto& line : sup.lines()) {
    for (const char* m : {"SIGTERM sent", "child did not exit within grace period, sending SIGKILL",
                          "Graceful shutdown complete \u2014 all processes terminated, sockets cleaned",
                          "supervisor shut down cleanly",
                          "Shutdown complete (sync fallback) \u2014 all processes terminated, sockets cleaned"})
      if (line.find(m) != std::string::npos) order.push_back(m);
    if (line.find("SIGTERM sent") != std::string::npos) {
      EXPECT_NE(line.find("label=orchestrator"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "SIGTERM sent", "child did not exit within grace period, sending SIGKILL",
                       "Graceful shutdown complete \u2014 all processes terminated, sockets cleaned",
                       "supervisor shut down cleanly",
                       "Shutdown complete (sync fallback) \u2014 all processes terminated, sockets cleaned"}));
  // Only what the supervisor made is gone.
  EXPECT_TRUE(fs::exists(orch_ / "operator.conf"));
  EXPECT_FALSE(fs::exists(orch_ / "ready"));
  EXPECT_FALSE(fs::exists(ipc_));
}

TEST_F(SupervisorGraph, ASignalDuringTheLaunchStopsTheGraphOnceItIsUp) {
  stub("orch-slow",
       "#!/bin/sh\nsleep 1\nd=\"$VESK_ORCH_SOCKET_DIR/ready\"\necho $$ > \"$d/pid\"\n: > \"$d/.orch_ready\"\n"
       "exec sleep 1000\n");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, options("orch-slow"));
  ASSERT_TRUE(sup.wait_for_line("allocated the unseal orchestrator's shared-infra principal UID", std::chrono::seconds(60)))
      << sup.out() << sup.err();
  sup.signal(SIGINT);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  const std::string out = sup.out();
  const auto ready = out.find("Orchestrator ready");
  const auto stop = out.find("shutdown signal received \u2014 initiating graceful shutdown");
  ASSERT_NE(ready, std::string::npos) << out;
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_LT(ready, stop);
  EXPECT_EQ(out.find("child did not exit within grace period"), std::string::npos) << out;
}

TEST_F(SupervisorGraph, AStaleReadinessFileCannotHideAnOrchestratorThatExited) {
  fs::create_directories(orch_ / "ready");
  std::ofstream(orch_ / "ready" / ".orch_ready") << "ready\n";
  const auto started = Clock::now();
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, options("orch-exit3"));
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // Far inside the 30 s readiness wait: the exit is noticed at the next poll.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(*status, 1);
  EXPECT_NE(sup.err().find("graph launch failed: the orchestrator exited while the supervisor was waiting for it to "
                           "become ready (exit status: 3) \u2014 it never wrote its readiness sentinel."),
            std::string::npos)
      << sup.err();
  EXPECT_FALSE(fs::exists(orch_ / "ready" / ".orch_ready"));
}

TEST_F(SupervisorGraph, ALockedBandDelaysTheOrchestratorAndAKilledSupervisorLeavesNoChild) {
  fs::create_directories(ipc_);
  ::chmod(ipc_.c_str(), 0700);
  const int band = ::open((ipc_ / ".uid-band.json").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(band, 0);
  ASSERT_EQ(::flock(band, LOCK_EX), 0);
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, options("orch-ready"));
  EXPECT_FALSE(sup.wait_for_line("Orchestrator ready", std::chrono::milliseconds(1500)));
  ::flock(band, LOCK_UN);
  ::close(band);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  const pid_t orch = orchestrator_pid();
  ASSERT_TRUE(running(orch));
  sup.signal(SIGKILL);
  sup.wait_exit(std::chrono::seconds(30));
  EXPECT_TRUE(gone_within(orch, std::chrono::seconds(20))) << "the orchestrator outlived its supervisor";
}

}  // namespace supervisor_graph_test
