// Confinement of a child, checked through /proc of the real child and the
// order of its system calls under strace.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "proc_view.hpp"
#include "socket_root.hpp"
#include "supervisor/error.hpp"
#include "supervisor/sandbox.hpp"
#include "temp_dir.hpp"

namespace sandbox_test {

using brelk::process::Command;
using vesk_supervisor::error::SupervisorError;
using namespace vesk_supervisor::sandbox;

using test_support::proc_environ;
using test_support::proc_status;

std::string ns_of(const std::string& pid, const std::string& name) { return test_support::proc_ns(pid, name); }

SandboxSpec spec(std::uint32_t uid, bool confine) {
  return SandboxSpec{.shared_infra_uids = {0, 60000}, .egress_broker_socket = {}, .uid = uid, .confine = confine,
                     .microvm = false};
}

TEST(Sandbox, ConfinedChildRunsAsItsPrincipalInItsOwnNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  Command cmd("/bin/sleep");
  cmd.arg("30");
  apply_sandbox(cmd, spec(60002, true));
  auto child = cmd.spawn();
  ASSERT_TRUE(child) << child.error();
  const auto pid = child->pid();
  EXPECT_EQ(proc_status(pid, "Uid"), "\t60002\t60002\t60002\t60002");
  EXPECT_EQ(proc_status(pid, "Gid"), "\t60002\t60002\t60002\t60002");
  EXPECT_EQ(proc_status(pid, "Groups").find_first_not_of("\t "), std::string::npos);
  EXPECT_EQ(proc_status(pid, "NoNewPrivs"), "\t1");
  for (const char* ns : {"net", "mnt", "ipc"}) EXPECT_NE(ns_of(std::to_string(pid), ns), ns_of("self", ns)) << ns;
  // No other namespace is new.
  EXPECT_EQ(ns_of(std::to_string(pid), "pid"), ns_of("self", "pid"));
  const auto env = proc_environ(pid);
  for (const char* entry : {"VESK_AGENT_EXPECTED_UID=60002", "VESK_AGENT_NS_ISOLATION=mnt,ipc",
                            "VESK_SHARED_INFRA_UIDS=0,60000", "VESK_REQUIRED_ISOLATION_POSTURE=standard"})
    EXPECT_NE(env.find(std::string(entry) + '\0'), std::string::npos) << entry;
  child->kill(SIGKILL);
  child->wait();
}

TEST(Sandbox, UnconfinedSpecOnlySetsTheVariables) {
  Command cmd("/bin/true");
  auto s = spec(60002, false);
  s.microvm = true;
  apply_sandbox(cmd, s);
  EXPECT_TRUE(cmd.steps().empty());
  EXPECT_EQ(cmd.env_value("VESK_REQUIRED_ISOLATION_POSTURE"), "microvm");
  EXPECT_EQ(cmd.env_value("VESK_AGENT_EXPECTED_UID"), "60002");
}

TEST(Sandbox, SharedInfraDropsCredentialsOnlyAndStaysInOurNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  Command cmd("/bin/sleep");
  cmd.arg("30");
  auto child = spawn_shared_infra(cmd, 60000, {0, 60000}, false);
  ASSERT_TRUE(child);
  const auto pid = child->pid();
  EXPECT_EQ(proc_status(pid, "Uid"), "\t60000\t60000\t60000\t60000");
  EXPECT_EQ(proc_status(pid, "Gid"), "\t60000\t60000\t60000\t60000");
  EXPECT_EQ(proc_status(pid, "Groups").find_first_not_of("\t "), std::string::npos);
  EXPECT_EQ(proc_status(pid, "NoNewPrivs"), "\t0");
  for (const char* ns : {"net", "mnt", "ipc"}) EXPECT_EQ(ns_of(std::to_string(pid), ns), ns_of("self", ns)) << ns;
  EXPECT_NE(proc_environ(pid).find("VESK_SHARED_INFRA_UIDS=0,60000"), std::string::npos);
  child->kill(SIGKILL);
  child->wait();
}

TEST(Sandbox, AFailedStepIsTheSpawnError) {
  auto missing = Command("/nonexistent/agent").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(SupervisorError::spawn_failed("agent", missing.error()).text(),
            "Failed to spawn agent: No such file or directory (os error 2)");
  // Unsharing namespaces needs privileges a plain user lacks (as root, the
  // check runs as nobody).
  auto confined_spawn = [] {
    Command cmd("/bin/true");
    linux::install(cmd, 65534);
    auto r = cmd.spawn();
    if (r) return 1;
    return SupervisorError::spawn_failed("tqs-jit", r.error()).text() ==
                   "Failed to spawn tqs-jit: Operation not permitted (os error 1)"
               ? 0
               : 2;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(confined_spawn(), 0);
    return;
  }
  EXPECT_EQ(test_support::wait_child(test_support::spawn_as_uid(65534, confined_spawn)), 0);
}

// The child's calls between fork and exec, in order: confinement, then the
// parent-death signal, then exec. The agent's program runs as the second
// process of a PID namespace of its own: after the unshare it seals its
// mounts and mounts its /proc and its private places, and the parent-death
// signal is its init's (the init forwards it). Under strace the test program re-runs this
// test in a mode that only spawns.
TEST(Sandbox, StepsRunInOrderWithTheParentDeathSignalLast) {
  if (const char* mode = std::getenv("SANDBOX_TEST_STRACED")) {
    Command cmd("/bin/true");
    if (std::string_view(mode) == "agent") apply_agent_sandbox(cmd, spec(60002, true));
    else apply_sandbox(cmd, spec(60002, true));
    auto child = cmd.spawn();
    if (child) child->wait();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is missing: run scripts/install-deps --test";
  struct Case {
    const char* mode;
    std::vector<std::string> program;  // the calls of the program's process
    bool init;                         // whether an init started it
  };
  const std::vector<std::string> credentials = {
      "prctl(PR_SET_NO_NEW_PRIVS, 1",      "setgroups(0, NULL)", "setresgid(60002, 60002, 60002)",
      "setresuid(60002, 60002, 60002)",
  };
  std::vector<std::string> daemon = {"close_range(3, 4294967295, CLOSE_RANGE_CLOEXEC)",
                                     "unshare(CLONE_NEWNS|CLONE_NEWIPC|CLONE_NEWNET)"};
  daemon.insert(daemon.end(), credentials.begin(), credentials.end());
  daemon.insert(daemon.end(), {"prctl(PR_SET_PDEATHSIG, SIGTERM", "execve(\"/bin/true\""});
  // Its mounts: private, then all read-only and nosuid at once, then its
  // /proc and its private places on the host's shared places it has.
  std::vector<std::string> agent = {"unshare(CLONE_NEWNS|CLONE_NEWIPC|CLONE_NEWNET)",
                                    "mount(NULL, \"/\", NULL, MS_REC|MS_PRIVATE, NULL)",
                                    "mount_setattr(AT_FDCWD, \"/\", AT_RECURSIVE, "
                                    "{attr_set=MOUNT_ATTR_RDONLY|MOUNT_ATTR_NOSUID, attr_clr=0",
                                    "mount(NULL, \"/\", NULL, MS_REC|MS_PRIVATE, NULL)",
                                    "mount(\"proc\", \"/proc\", \"proc\", MS_NOSUID|MS_NODEV|MS_NOEXEC, NULL)"};
  // One bounded tmpfs on the first place, each other place given its part
  // of it, and the first its own last.
  std::vector<std::string> places;
  for (const auto& place : agent_private_places())
    if (std::filesystem::is_directory(place)) places.push_back(place);
  ASSERT_FALSE(places.empty());
  agent.push_back("mount(\"tmpfs\", \"" + places.front() +
                  "\", \"tmpfs\", MS_NOSUID|MS_NODEV, \"mode=0700,size=10%,nr_inodes=65536\")");
  for (std::size_t i = 0; i < places.size(); ++i) agent.push_back("move_mount(");
  agent.insert(agent.end(), credentials.begin(), credentials.end());
  agent.push_back("execve(\"/bin/true\"");
  const Case cases[] = {{"daemon", daemon, false}, {"agent", agent, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test_support::TempDir dir("sandbox-strace");
    const auto trace = (dir.path() / "trace").string();
    brelk::process::Command strace("/usr/bin/strace");
    strace.arg("-f").arg("-qq").arg("-s").arg("128").arg("-o").arg(trace)
        .arg("-e").arg("trace=close_range,unshare,mount,mount_setattr,move_mount,prctl,setgroups,setresgid,setresuid,clone,execve")
        .arg(std::filesystem::read_symlink("/proc/self/exe").string()).arg("--gtest_filter=Sandbox.StepsRunInOrderWithTheParentDeathSignalLast")
        .env("SANDBOX_TEST_STRACED", c.mode)
        // LeakSanitizer cannot run under ptrace.
        .env("ASAN_OPTIONS", "detect_leaks=0");
    auto run = strace.spawn();
    ASSERT_TRUE(run);
    auto status = run->wait();
    ASSERT_TRUE(status && status->success()) << status->text();

    std::ifstream in(trace);
    std::vector<std::pair<std::string, std::string>> lines;  // pid, call
    std::string line;
    std::string child_pid;
    const std::regex shape(R"(^(\d+)\s+(.*)$)");
    const std::regex resumed(R"(^<\.\.\. \w+ resumed>(.*)$)");
    // A call another traced process interrupts is written in two pieces
    // ("unshare(... <unfinished ...>", later "<... unshare resumed>) = 0"):
    // joined again, at the place where the call began.
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    std::map<std::string, std::size_t> open_call;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, shape)) continue;
      const std::string pid = m[1], call = m[2];
      std::smatch rest;
      if (std::regex_match(call, rest, resumed)) {
        if (auto at = open_call.find(pid); at != open_call.end()) {
          lines[at->second].second += rest[1].str();
          open_call.erase(at);
        }
        continue;
      }
      if (call.ends_with(kUnfinished)) {
        open_call[pid] = lines.size();
        lines.emplace_back(pid, call.substr(0, call.size() - kUnfinished.size()));
      } else {
        lines.emplace_back(pid, call);
      }
      if (child_pid.empty() && call.starts_with("unshare(")) child_pid = pid;
    }
    ASSERT_FALSE(child_pid.empty()) << "no unshare in the trace";
    std::vector<std::string> calls;
    // The init: whoever else set a parent-death signal, and what it called.
    std::map<std::string, std::vector<std::string>> others;
    for (const auto& [pid, call] : lines) {
      if (pid == child_pid) calls.push_back(call.substr(0, call.find(" =")));
      else others[pid].push_back(call.substr(0, call.find(" =")));
    }
    ASSERT_GE(calls.size(), c.program.size());
    for (std::size_t i = 0; i < c.program.size(); ++i)
      EXPECT_TRUE(calls[i].starts_with(c.program[i])) << "call " << i << ": " << calls[i] << ", want " << c.program[i];
    if (!c.init) continue;
    // The init sets the parent-death signal, then starts the program, whose
    // own process sets none (it ends with its init's namespace).
    int inits = 0;
    for (const auto& [pid, own] : others) {
      auto pdeath = std::find_if(own.begin(), own.end(), [](const std::string& call) {
        return call.starts_with("prctl(PR_SET_PDEATHSIG, SIGTERM");
      });
      if (pdeath == own.end()) continue;
      ++inits;
      EXPECT_TRUE(std::any_of(pdeath, own.end(), [](const std::string& call) { return call.starts_with("clone("); }))
          << "the init starts the program after setting its parent-death signal";
      EXPECT_FALSE(std::any_of(own.begin(), own.end(), [](const std::string& call) {
        return call.starts_with("setresuid(");
      })) << "the init keeps its credentials";
    }
    EXPECT_EQ(inits, 1);
  }
}

}  // namespace sandbox_test
