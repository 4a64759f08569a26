// `brelk-manager supervisor run` as root through the real program, with a
// stub unseal orchestrator: the launch, what the orchestrator is given (read
// from /proc, not from our records), the ordered stop with its one shared
// grace, what the stop removes and keeps, and the orphans a killed
// supervisor must not leave.
#include <fcntl.h>
#include <keyutils.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../peers/manifest_signer.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/sha256.hpp"
#include "common/process.hpp"
#include "common/uid_keyring.hpp"
#include "common/uid_processes.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/child_logs.hpp"
#include "supervisor/sandbox.hpp"
#include "supervisor/uid_band.hpp"
#include "daemon.hpp"
#include "eventually.hpp"
#include "flood.hpp"
#include "http/testing.hpp"
#include "process.hpp"
#include "proc_view.hpp"
#include "socket_root.hpp"

namespace supervisor_graph_test {

namespace fs = std::filesystem;
namespace uid_band = vesk_supervisor::uid_band;
using Clock = std::chrono::steady_clock;
using test_support::Daemon;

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

// The inode of the socket listening at `path`, from /proc/net/unix (a
// connection still queued on it is listed under the same path).
std::string listening_inode_of(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    f >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && flags == "00010000") return inode;
  }
  return "?";
}

// The descriptors a process holds, and the environment variable naming one.
std::vector<int> fd_numbers(pid_t pid) {
  std::vector<int> out;
  for (const auto& [fd, target] : test_support::proc_fds(pid)) out.push_back(fd);
  return out;
}

std::string environ_value(pid_t pid, const std::string& name) {
  const std::string env = test_support::proc_environ(pid);
  std::size_t at = 0;
  while (at < env.size()) {
    const auto end = env.find('\0', at);
    const std::string entry = env.substr(at, end - at);
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "?";
}

// Every process that holds `path` open (one look at /proc; processes that
// end meanwhile are passed over).
std::set<pid_t> holders_of(const fs::path& path) {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto p = fs::directory_iterator("/proc", ec); !ec && p != fs::directory_iterator(); p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (auto fd = fs::directory_iterator(p->path() / "fd", gone); !gone && fd != fs::directory_iterator();
         fd.increment(gone)) {
      std::error_code unreadable;
      if (fs::read_symlink(fd->path(), unreadable) == path) out.insert(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// What a directory tree holds: each path with its inode and owner.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0)
      out.insert(it->path().string() + " ino=" + std::to_string(st.st_ino) + " uid=" + std::to_string(st.st_uid));
  }
  return out;
}

class SupervisorGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the graph's principals need root";
    // A root supervisor with per-agent principals refuses to start where it
    // cannot see the host's processes (a container of its own PID namespace).
    if (auto host = brelk::process::proc_shows_host(); !host)
      GTEST_SKIP() << "this /proc cannot show the host's processes: " << host.error().message();
    ASSERT_TRUE(root_.ok());
    dir_ = root_.path();
    ipc_ = dir_ / "ipc";
    orch_ = dir_ / "orch";
    // The stub serves at once: it notes what it was given, declares itself
    // ready and sleeps; STUB_IGNORE_TERM makes it deaf to SIGTERM.
    stub("orch-ready",
         "#!/bin/sh\necho \"STUB orchestrator pid=$$\"\nd=\"$VESK_ORCH_SOCKET_DIR/ready\"\nenv > \"$d/env\"\necho $$ > \"$d/pid\"\n: > \"$d/.orch_ready\"\n"
         "[ -n \"$STUB_IGNORE_TERM\" ] && trap '' TERM\nexec sleep 1000\n");
    stub("orch-exit3", "#!/bin/sh\nexit 3\n");
  }

  void stub(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    ::chmod((dir_ / name).c_str(), 0755);
  }

  // `top` adds top-level keys, `tables` whole tables after the
  // orchestrator's.
  std::string config(const std::string& orch_program, const std::string& top = "", const std::string& tables = "") {
    const fs::path p = dir_ / "config.toml";
    std::ofstream(p) << "employee_id = \"emp\"\norg_id = \"" << org_ << "\"\nipc_dir = \"" << ipc_.string() << "\"\n"
                     << top << "[orchestrator]\nsocket_dir = \"" << orch_.string()
                     << "\"\nidp_endpoint = \"https://idp.example\"\nzeroize_timer_secs = 60\norch_bin = \""
                     << (dir_ / orch_program).string() << "\"\n"
                     << tables;
    return p.string();
  }

  test_support::ProcessOptions options(const std::string& orch_program, const std::string& top = "",
                                       const std::string& tables = "") {
    test_support::ProcessOptions o;
    o.set("BRELK_AGENT_CONFIG", config(orch_program, top, tables));
    o.remove("BRELK_CONFIG");
    o.remove("VESK_LOG");
    o.remove("VESK_DEV_ALLOW_SHARED_UID");
    o.remove("VESK_PRODUCTION_MODE");
    return o;
  }

  // One agent whose daemons are the stub multi-call program below (the
  // attach proxy is the program STUB_MCP names) and whose own program is
  // `agent_program`.
  std::string agent_table(const std::string& agent_program) {
    stub("multicall",
         "#!/bin/sh\necho \"STUB $1 pid=$$\"\ncase \"$1\" in\n"
         "tqs-precompute) : > \"$VESK_TQS_AUTH_SOCKET\"\n"
         "  [ -n \"$STUB_ORPHAN\" ] && (sh -c 'echo \"ORPHAN pid=$$\"' &) ;;\n"
         "authenticator)\n  [ -n \"$STUB_AUTH_PY\" ] && exec /usr/bin/python3 \"$STUB_AUTH_PY\"\n"
         // An agent's keys as its authenticator keeps them: a key file in
         // its key directory, the wrapping key in its uid's keyring.
         "  if [ -n \"$STUB_KEYS\" ]; then printf k > \"$VESK_KEYSTORE_DIR/$VESK_AUTH_UUID/a1.vsik\"\n"
         "    printf uak | /usr/bin/keyctl padd user \"vesk-keystore:$VESK_AUTH_UUID\" @u >/dev/null; fi\n"
         "  if [ -n \"$STUB_CONTROL_LINK\" ]; then ln -s \"$STUB_CONTROL_LINK\" \"$VESK_AUTH_CONTROL_SOCK\"\n"
         "  else : > \"$VESK_AUTH_CONTROL_SOCK\"; fi ;;\nmcp) exec \"$STUB_MCP\" \"$@\" ;;\n"
         // A broker that sealed its state.
         "eib) [ -n \"$STUB_EIB_STATE\" ] && while [ $# -gt 1 ]; do\n"
         "  [ \"$1\" = --state-dir ] && printf sealed > \"$2/state.enc\"; shift; done ;;\nesac\nexec sleep 1000\n");
    return "[[agents]]\nagent_id = \"a1\"\nauth_uuid = \"6f9619ff-8b86-d011-b42d-00c04fc964ff\"\nagent_class = "
           "\"demo\"\nsubject_user_id = \"u1\"\npool_size = 1\nmax_assemblers = 1\nmulticall_bin = \"" +
           (dir_ / "multicall").string() +
           "\"\nauth_bin = \"/no/a\"\ntqs_precompute_bin = \"/no/b\"\ntqs_jit_bin = \"/no/c\"\nassembler_bin = "
           "\"/no/d\"\nagent_bin = \"" +
           (dir_ / agent_program).string() + "\"\n";
  }

  // Options for a supervisor with that agent: no class manifest (the dev
  // posture that skips the code-identity check).
  test_support::ProcessOptions agent_options(const std::string& agent_program, const std::string& top = "",
                                             const std::string& registration = "") {
    auto o = options("orch-ready", top, registration + agent_table(agent_program));
    o.set("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1");
    for (const char* name : {"VESK_DEV_ALLOW_NO_SANDBOX", "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_ASSEMBLER_RSV_PROXY_URL",
                             "VESK_AGENT_RECORD_URL", "VESK_EGRESS_SINK_URL", "BRELK_CAA_MANAGED"})
      o.remove(name);
    return o;
  }

  // The pid a stub announced ("STUB <role> pid=N" or "<tag> pid=N").
  static pid_t announced_pid(const Daemon& sup, const std::string& tag) {
    for (const auto& line : sup.lines()) {
      const auto at = line.find(tag + " pid=");
      if (at != std::string::npos) return static_cast<pid_t>(std::stol(line.substr(at + tag.size() + 5)));
    }
    return -1;
  }

  // What the agent of `agent_id` wrote to its standard error: its own log
  // in its directory, started afresh at each spawn.
  std::string agent_errors(const std::string& agent_id = "a1") {
    return brelk::read_whole_file(ipc_ / agent_id / "agent-stderr.log", UINT64_MAX).value_or("");
  }

  // The agent's pid as this process names it: a confined agent runs in a
  // PID namespace of its own and announces that namespace's pid.
  pid_t agent_host_pid(pid_t announced, const std::string& agent_id = "a1") {
    return announced > 0 ? test_support::pid_in_own_namespace(announced, "VESK_AGENT_SOCKET_DIR=" + (ipc_ / agent_id).string())
                         : -1;
  }

  // The pid (as this process names it) of the agent that wrote the first
  // line "<tag> pid=N" in that log, other than `other_than`, once there is
  // one; -1 when none came within `limit`.
  pid_t agent_pid(const std::string& tag, Clock::duration limit, pid_t other_than = -1,
                  const std::string& agent_id = "a1") {
    const auto end = Clock::now() + limit;
    do {
      const std::string text = agent_errors(agent_id);
      for (std::size_t at = text.find(tag + " pid="); at != std::string::npos; at = text.find(tag + " pid=", at + 1)) {
        const pid_t pid = agent_host_pid(static_cast<pid_t>(std::atol(text.c_str() + at + tag.size() + 5)), agent_id);
        if (pid > 0 && pid != other_than) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return -1;
  }

  // Options for a supervisor whose agent is the Python script `agent`,
  // under a signed class manifest that allows its digest, with an attach
  // seat for uid 65534 served by the real attach proxy; no development
  // switch.
  test_support::ProcessOptions attach_options(const std::string& agent) {
    stub("agent.py", agent);
    auto doc = manifest_signer::base_manifest("org", "demo", 1);
    doc["runtime"]["allowed_workload_selectors"] = {"sha256:" + brelk::codec::hex_encode(brelk::sha256(agent))};
    auto batch = manifest_signer::sign({doc});
    std::ofstream(dir_ / "demo.json") << batch.manifests.at(0).text;
    std::string table = agent_table("agent.py") + "class_manifest_path = \"" + (dir_ / "demo.json").string() +
                        "\"\nsubject_os_uid = 65534\n[agents.attach]\nattach_bin = \"/no/e\"\n";
    auto o = options("orch-ready", "class_manifest_admin_verify_key_hex = \"" + batch.pub_hex + "\"\n", table);
    for (const char* name : {"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "VESK_DEV_ALLOW_NO_SANDBOX",
                             "VESK_ALLOW_UNHARDENED_DEV", "VESK_REQUIRED_ISOLATION_POSTURE",
                             "VESK_ASSEMBLER_RSV_PROXY_URL", "VESK_AGENT_RECORD_URL", "VESK_EGRESS_SINK_URL",
                             "VESK_DENIAL_SINK_URL", "BRELK_CAA_MANAGED"})
      o.remove(name);
    o.set("PATH", "/usr/bin:/bin");
    o.set("STUB_MCP", e2e::manager_bin());  // the real attach proxy
    return o;
  }

  // The pid of the attach proxy started last, other than `other_than`, as
  // the stub announced it in the proxy's own log (written on at each start);
  // -1 when none came within `limit`.
  pid_t proxy_pid(Clock::duration limit, pid_t other_than = -1) {
    const auto end = Clock::now() + limit;
    do {
      const std::string text =
          brelk::read_whole_file(ipc_ / "a1" / "attach-proxy.log", UINT64_MAX).value_or("");
      const auto at = text.rfind("STUB mcp pid=");
      if (at != std::string::npos) {
        const pid_t pid = static_cast<pid_t>(std::atol(text.c_str() + at + 13));
        if (pid > 0 && pid != other_than) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return -1;
  }

  // A uid the supervisor's log gave in `key` on the line of `message`: the
  // orchestrator's principal ("allocated the unseal orchestrator's
  // shared-infra principal UID", "uid") and the agent's ("resolved the
  // per-agent principal UIDs", "cred_uid" …). The band hands out the lowest
  // uids no process runs under, which depends on what else runs here. 0 when
  // there is no such line.
  static std::uint32_t logged_uid(const Daemon& sup, const std::string& message, const std::string& key) {
    for (const auto& line : sup.lines()) {
      if (line.find(message) == std::string::npos) continue;
      const auto at = line.find(" " + key + "=");
      if (at != std::string::npos) return static_cast<std::uint32_t>(std::stoul(line.substr(at + key.size() + 2)));
    }
    return 0;
  }
  static std::uint32_t orchestrator_uid(const Daemon& sup) {
    return logged_uid(sup, "allocated the unseal orchestrator's shared-infra principal UID", "uid");
  }
  static std::uint32_t principal_uid(const Daemon& sup, const std::string& key) {
    return logged_uid(sup, "resolved the per-agent principal UIDs", key);
  }
  // "\tU\tU\tU\tU", as /proc's status shows one uid in all four places.
  static std::string four(std::uint32_t uid) {
    const std::string u = "\t" + std::to_string(uid);
    return u + u + u + u;
  }

  pid_t orchestrator_pid() { return static_cast<pid_t>(std::stol(brelk::read_whole_file(orch_ / "ready" / "pid", UINT64_MAX).value_or(""))); }

  test_support::SocketRoot root_;
  fs::path dir_, ipc_, orch_;
  std::string org_ = "org";  // the configuration's org_id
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
  const std::uint32_t orch_uid = orchestrator_uid(sup);
  ASSERT_TRUE(orch_uid >= 60000 && orch_uid <= 64999) << sup.out();
  for (const char* key : {"Uid", "Gid"}) EXPECT_EQ(test_support::proc_status(orch, key), four(orch_uid)) << key;
  EXPECT_EQ(test_support::proc_status(orch, "Groups").find_first_not_of(" \t"), std::string::npos)
      << test_support::proc_status(orch, "Groups");
  EXPECT_EQ(test_support::proc_ns(std::to_string(orch), "net"), test_support::proc_ns(std::to_string(sup.pid()), "net"));
  std::vector<int> fds;
  for (const auto& [fd, target] : test_support::proc_fds(orch)) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  const std::string env = brelk::read_whole_file(orch_ / "ready" / "env", UINT64_MAX).value_or("");
  const std::string infra = "VESK_SHARED_INFRA_UIDS=0," + std::to_string(orch_uid) + "\n";
  for (const std::string& line : {std::string("VESK_ORCH_AUTH_UUIDS=\n"), std::string("VESK_ORCH_AUTH_UUID_PEER_UIDS=\n"),
                                  std::string("VESK_ORCH_UNSEAL_LISTENER_FDS=\n"), infra, std::string("VESK_EMPLOYEE_ID=emp\n"),
                                  std::string("BRELK_ORG_ID=org\n"), std::string("VESK_ORCH_ZEROIZE_TIMER=60\n"),
                                  std::string("VESK_REQUIRED_ISOLATION_POSTURE=standard\n")})
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  for (const char* secret : {"tqs-secret", "llm-key", "record-token"}) EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  EXPECT_EQ(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or(""),
            "{\"slots\":{\"" + std::to_string(orch_uid) + "\":\"InUse\"}}");
  struct stat ready {};
  ASSERT_EQ(::stat((orch_ / "ready").c_str(), &ready), 0);
  EXPECT_EQ(ready.st_uid, orch_uid);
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

// A program its principal cannot reach: the refusal keeps its text and
// names the directory in the way, not only the error code.
TEST_F(SupervisorGraph, AnOrchestratorBehindADirectoryItsPrincipalCannotSearchNamesThatDirectory) {
  ASSERT_EQ(::mkdir((dir_ / "private").c_str(), 0700), 0);
  stub("private/orch-ready", brelk::read_whole_file(dir_ / "orch-ready", UINT64_MAX).value_or(""));
  const std::string program = (dir_ / "private" / "orch-ready").string();
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, options("private/orch-ready"));
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  // The fixed text, then what it leaves out as the error's cause.
  EXPECT_NE(sup.err().find("Error: supervisor failed: graph launch failed: Failed to spawn orchestrator: Permission "
                           "denied (os error 13) (resolved exec target: " +
                           program +
                           "). Resolution tried, in order: [orchestrator] orch_bin, then a sibling of the supervisor "
                           "binary, then $PATH. Pin it with `orch_bin = \"/abs/path/to/vesk-unseal-orch\"` under "
                           "[orchestrator].\n\nCaused by:\n    uid " + std::to_string(orchestrator_uid(sup)) +
                           " may not search the directory \"" +
                           (dir_ / "private").string() + "\" (mode 0700, owner uid 0) on the way to \"" + program +
                           "\"\n"),
            std::string::npos)
      << sup.err();
}

// With [orchestrator] multicall_bin set, the refusal keeps its fixed text
// and a cause says it was multicall_bin that chose the program; and a refused start
// leaves none of the directories it made, the parents of ipc_dir and
// socket_dir included.
TEST_F(SupervisorGraph, ARefusedOrchestratorFromMulticallBinNamesItAndLeavesNothingMade) {
  ASSERT_EQ(::mkdir((dir_ / "private").c_str(), 0700), 0);
  stub("private/brelk-manager", brelk::read_whole_file(dir_ / "orch-ready", UINT64_MAX).value_or(""));
  const std::string program = (dir_ / "private" / "brelk-manager").string();
  ipc_ = dir_ / "run" / "brelk-cli" / "ipc";
  orch_ = dir_ / "run" / "brelk-cli" / "orch";
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"},
             options("orch-ready", "", "multicall_bin = \"" + program + "\"\n"));
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  EXPECT_NE(sup.err().find("Failed to spawn orchestrator: Permission denied (os error 13) (resolved exec target: " +
                           program + "). Resolution tried, in order: [orchestrator] orch_bin, then a sibling of the "
                           "supervisor binary, then $PATH. Pin it with `orch_bin = \"/abs/path/to/vesk-unseal-orch\"` "
                           "under [orchestrator].\n\nCaused by:\n    uid " + std::to_string(orchestrator_uid(sup)) +
                           " may not search the directory \"" +
                           (dir_ / "private").string() + "\" (mode 0700, owner uid 0) on the way to \"" + program +
                           "\"\n    this program is [orchestrator] multicall_bin, which is used as set: orch_bin, the "
                           "sibling and $PATH are not consulted while it is set, so it is multicall_bin that must name "
                           "a program the orchestrator's principal can reach\n"),
            std::string::npos)
      << sup.err();
  EXPECT_FALSE(fs::exists(dir_ / "run")) << sup.out();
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
  const int band = ::open((ipc_ / ".uid-band.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

// What a socket sends within `limit` (up to 4096 bytes, until it closes).
std::string read_for(int fd, Clock::duration limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (got.size() < sizeof buf && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A user who can read an agent's manifest directory (the subject of its
// attach proxy, say) locks everything there it can open (the directory, the
// manifest, the version floor) while the supervisor starts that agent's
// group, which must raise the floor. The launch does not wait for that
// user: the group comes up, the group started before it is served, and a
// stop is acted on as usual.
TEST_F(SupervisorGraph, AManifestDirectoryLockedByAnotherUidHoldsUpNoGroup) {
  stub("agent", "#!/bin/sh\necho \"AGENT pid=$$\" >&2\nexec sleep 1000\n");
  auto doc = manifest_signer::base_manifest("org", "demo", 1);
  doc["runtime"]["allowed_workload_selectors"] = {
      "sha256:" + brelk::codec::hex_encode(brelk::sha256(brelk::read_whole_file(dir_ / "agent", UINT64_MAX).value_or("")))};
  auto batch = manifest_signer::sign({doc});
  for (const char* m : {"m1", "m2"}) {
    fs::create_directories(dir_ / m);
    std::ofstream(dir_ / m / "demo.json") << batch.manifests.at(0).text;
    ::chmod((dir_ / m).c_str(), 0755);
    ::chmod((dir_ / m / "demo.json").c_str(), 0644);
  }
  std::ofstream(dir_ / "m2" / ".class-manifest-version.json") << "{}";
  ::chmod((dir_ / "m2" / ".class-manifest-version.json").c_str(), 0644);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t locker = test_support::spawn_as_uid(65534, [&] {
    std::string report;
    for (const fs::path& p : {dir_ / "m2", dir_ / "m2" / "demo.json", dir_ / "m2" / ".class-manifest-version.json"}) {
      const int fd = ::open(p.c_str(), O_RDONLY);
      report += fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : '-';
    }
    (void)!::write(ready[1], report.data(), report.size());
    ::sleep(300);  // holds them until killed
    return 0;
  });
  ASSERT_GT(locker, 0);
  ::close(ready[1]);
  char report[4] = {};
  ASSERT_EQ(::read(ready[0], report, 3), 3);
  ::close(ready[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{locker};
  ASSERT_STREQ(report, "LLL");

  std::string second =
      agent_table("agent") + "class_manifest_path = \"" + (dir_ / "m2" / "demo.json").string() + "\"\n";
  second.replace(second.find("agent_id = \"a1\""), 15, "agent_id = \"a2\"");
  second.replace(second.find("6f9619ff-8b86-d011-b42d-00c04fc964ff"), 36, "7f9619ff-8b86-d011-b42d-00c04fc964ff");
  auto o = options("orch-ready", "class_manifest_admin_verify_key_hex = \"" + batch.pub_hex + "\"\n",
                   agent_table("agent") + "class_manifest_path = \"" + (dir_ / "m1" / "demo.json").string() + "\"\n" +
                       second);
  o.set("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1");
  for (const char* name : {"VESK_DEV_ALLOW_NO_SANDBOX", "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_ASSEMBLER_RSV_PROXY_URL",
                           "VESK_AGENT_RECORD_URL", "VESK_EGRESS_SINK_URL", "BRELK_CAA_MANAGED"})
    o.remove(name);
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(45))) << sup.out() << sup.err();
  EXPECT_EQ(brelk::read_whole_file(dir_ / "m2" / ".class-manifest-version.json", UINT64_MAX).value_or(""),
            R"({"org":{"demo":1}})");
  for (const char* id : {"a1", "a2"}) EXPECT_GT(agent_pid("AGENT", std::chrono::seconds(30), -1, id), 0) << id;

  // The first group's chat socket answers: its channel is taken by one
  // client, so a second one is told so at once.
  const fs::path chat = ipc_ / "a1" / "agent-chat.sock";
  const int first = test_support::connect_to(chat);
  ASSERT_GE(first, 0) << chat;
  const int again = test_support::connect_to(chat);
  ASSERT_GE(again, 0);
  EXPECT_NE(read_for(again, std::chrono::seconds(10)).find("agent chat channel is not available"), std::string::npos);
  ::close(again);
  ::close(first);

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
}

// The stop ends everything of the group, a descendant of the agent that
// left for a session of its own with an environment of its own included,
// and leaves no band file, and no mode wider, than the run found: here an
// IPC directory an operator keeps something in.
TEST_F(SupervisorGraph, AGroupRunsConfinedItsSeatStartsOnDemandAndTheStopGoesInOrder) {
  stub("agent",
       "#!/bin/sh\necho \"AGENT pid=$$\" >&2\ntr '\\0' '\\n' < /proc/$$/environ | sed 's/^/AGENTENV /' >&2\n"
       "setsid /bin/sh -c 'echo \"ESCAPEE pid=$$\" >&2; exec env -i /bin/sleep 1000' < /dev/null &\n"
       "exec sleep 1000\n");
  fs::create_directories(ipc_);
  ASSERT_EQ(::chmod(ipc_.c_str(), 0711), 0);
  std::ofstream(ipc_ / "operator.note") << "kept";
  const auto ipc_before = tree_of(ipc_);
  auto o = agent_options("agent");
  // The agent's environment is its keep-list and what the supervisor sets,
  // whatever else this process has.
  for (const char* name : {"VESK_AUTH_CONTROL_SOCK", "VESK_SDK_ALLOW_TMP_IPC", "VESK_SDK_IPC_TIMEOUT_SECS",
                           "VESK_SDK_TOKEN_TRANSPORT", "BRELK_AGENT_ID", "BRELK_ASSEMBLER_SOCK", "BRELK_IPC_DIR",
                           "BRELK_PRINCIPAL_ALLOWLIST", "HOME", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "XDG_RUNTIME_DIR"})
    o.remove(name);
  o.set("PATH", "/usr/bin:/bin");
  o.set("LANG", "C");
  o.set("ANTHROPIC_API_KEY", "llm-key");
  o.set("VESK_TQS_SECRET", "tqs-secret");
  for (const char* token : {"VESK_ASSEMBLER_RSV_AUTH_TOKEN", "VESK_AGENT_RECORD_TOKEN", "VESK_EGRESS_SINK_TOKEN"})
    o.set(token, std::string("secret-of-") + token);
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched \u2014 waiting for shutdown signal", std::chrono::seconds(60)))
      << sup.out() << sup.err();
  ASSERT_TRUE(test_support::eventually([&] { return agent_errors().find("AGENTENV VESK_SHARED_INFRA_UIDS") != std::string::npos; },
                                       std::chrono::seconds(30)))
      << agent_errors();

  const std::uint32_t orch_uid = orchestrator_uid(sup), cred_uid = principal_uid(sup, "cred_uid"),
                      llm_uid = principal_uid(sup, "llm_uid"), assembler_uid = principal_uid(sup, "assembler_uid");
  namespace ub = vesk_supervisor::uid_band;
  ub::State held;
  for (const auto uid : {orch_uid, cred_uid, llm_uid, assembler_uid}) held[uid] = ub::Slot{ub::Slot::Kind::InUse, 0};
  ASSERT_EQ(held.size(), 4u) << sup.out();
  EXPECT_EQ(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or(""), ub::write_state(held));
  struct Owned {
    const char* dir;
    uid_t uid;
    mode_t mode;
  };
  for (const Owned& d : {Owned{"cred", cred_uid, 0711}, Owned{"llm", llm_uid, 0700}}) {
    struct stat st {};
    ASSERT_EQ(::stat((ipc_ / "a1" / d.dir).c_str(), &st), 0) << d.dir;
    EXPECT_EQ(st.st_uid, d.uid) << d.dir;
    EXPECT_EQ(st.st_gid, d.uid) << d.dir;
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.dir;
  }

  // The orchestrator holds 0-2 and the one unseal listener it is told of.
  const pid_t orch = announced_pid(sup, "STUB orchestrator");
  const std::string uuid_hex = "6f9619ff8b86d011b42d00c04fc964ff";
  const std::string handed = environ_value(orch, "VESK_ORCH_UNSEAL_LISTENER_FDS");
  ASSERT_TRUE(handed.starts_with(uuid_hex + ":")) << handed;
  const int unseal_fd = std::stoi(handed.substr(uuid_hex.size() + 1));
  EXPECT_EQ(fd_numbers(orch), (std::vector<int>{0, 1, 2, unseal_fd}));
  EXPECT_EQ(test_support::proc_fds(orch)[unseal_fd],
            "socket:[" + listening_inode_of((orch_ / "unseal" / (uuid_hex + ".sock")).string()) + "]");

  // The agent, as /proc shows it: the second process of a PID namespace of
  // its own, whose first is an init that stays root, holds nothing and is
  // the supervisor's child.
  const pid_t agent = agent_pid("AGENT", std::chrono::seconds(30));
  ASSERT_GT(agent, 0);
  EXPECT_NE(agent_errors().find("AGENT pid=2\n"), std::string::npos) << agent_errors();
  EXPECT_NE(test_support::proc_ns(std::to_string(agent), "pid"), test_support::proc_ns(std::to_string(sup.pid()), "pid"));
  const pid_t init = static_cast<pid_t>(std::stol(test_support::proc_status(agent, "PPid")));
  EXPECT_EQ(test_support::proc_status(init, "PPid"), "\t" + std::to_string(sup.pid()));
  EXPECT_EQ(test_support::proc_status(init, "Uid"), "\t0\t0\t0\t0");
  EXPECT_TRUE(test_support::proc_fds(init).empty());
  const pid_t escapee = agent_pid("ESCAPEE", std::chrono::seconds(30));
  ASSERT_GT(escapee, 0) << agent_errors();
  EXPECT_EQ(test_support::proc_status(escapee, "Uid"), four(llm_uid));
  EXPECT_EQ(::getsid(escapee), escapee) << "the descendant has a session of its own";
  EXPECT_TRUE(test_support::eventually([&] { return test_support::proc_environ(escapee).empty(); },
                                       std::chrono::seconds(30)))
      << "and an environment of its own";
  for (const char* key : {"Uid", "Gid"}) EXPECT_EQ(test_support::proc_status(agent, key), four(llm_uid)) << key;
  EXPECT_EQ(test_support::proc_status(agent, "Groups").find_first_not_of(" \t"), std::string::npos);
  EXPECT_EQ(test_support::proc_status(agent, "NoNewPrivs"), "\t1");
  for (const char* ns : {"net", "mnt", "ipc"})
    EXPECT_NE(test_support::proc_ns(std::to_string(agent), ns), test_support::proc_ns(std::to_string(sup.pid()), ns)) << ns;
  const auto fds = test_support::proc_fds(agent);
  EXPECT_EQ(fd_numbers(agent), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(fds.count(3) && fds.at(3).starts_with("socket:[")) << (fds.count(3) ? fds.at(3) : "");
  EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
  // Its standard output and error are pipes of their own, which the
  // supervisor copies into its logs.
  for (const auto& [fd, name] : {std::pair{1, "agent-stdout.log"}, std::pair{2, "agent-stderr.log"}}) {
    EXPECT_TRUE(fds.count(fd) && fds.at(fd).starts_with("pipe:[")) << (fds.count(fd) ? fds.at(fd) : "");
    struct stat log {};
    ASSERT_EQ(::stat((ipc_ / "a1" / name).c_str(), &log), 0) << name;
    EXPECT_EQ(log.st_mode & 07777, 0600u) << name;
  }
  EXPECT_NE(fds.count(1) ? fds.at(1) : "", fds.count(2) ? fds.at(2) : "");
  std::set<std::string> names;
  std::istringstream said(agent_errors());
  for (std::string line; std::getline(said, line);) {
    if (line.starts_with("AGENTENV ")) names.insert(line.substr(9, line.find('=') - 9));
  }
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "LANG", "ANTHROPIC_API_KEY", "VESK_AGENT_SOCKET_DIR",
                                          "VESK_AGENT_INSTANCE_ID", "VESK_SDK_EXPECTED_PEER_UID",
                                          "VESK_EGRESS_BROKER_SOCKET", "VESK_AGENT_EXPECTED_UID",
                                          "VESK_AGENT_NS_ISOLATION", "VESK_SHARED_INFRA_UIDS",
                                          "VESK_REQUIRED_ISOLATION_POSTURE"}));
  // The seats' listener is the supervisor's own.
  EXPECT_EQ(environ_value(agent, "VESK_SDK_EXPECTED_PEER_UID"), "0");

  // A client of the agent's uid dials seat 0: its pair starts.
  const fs::path seat = ipc_ / "a1" / "agent-assembler-0.sock";
  const pid_t client = ::fork();
  if (client == 0) {
    if (::setgid(llm_uid) != 0 || ::setuid(llm_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", seat.c_str());
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int client_status = -1;
  ::waitpid(client, &client_status, 0);
  EXPECT_EQ(client_status, 0);
  // Each of the pair announces itself when it runs, in either order, and
  // the registration line can come before the JIT's own on a loaded machine.
  for (const char* line : {"STUB assembler pid=", "STUB tqs-jit pid=", "lazy seat pair registered"})
    ASSERT_TRUE(sup.wait_for_line(line, std::chrono::seconds(30))) << line << "\n" << sup.out();
  struct Seat {
    const char* role;
    std::string uid;
    const char* variable;
    const char* socket_variable;
  };
  for (const Seat& s : {Seat{"tqs-jit", four(cred_uid), "VESK_TQS_ASSEMBLER_LISTEN_FD", "VESK_TQS_ASSEMBLER_SOCK"},
                        Seat{"assembler", four(assembler_uid), "VESK_ASSEMBLER_AGENT_LISTEN_FD",
                             "VESK_ASSEMBLER_AGENT_SOCK"}}) {
    SCOPED_TRACE(s.role);
    const pid_t pid = announced_pid(sup, std::string("STUB ") + s.role);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test_support::proc_status(pid, "Uid"), s.uid);
    const std::string named = environ_value(pid, s.variable);
    ASSERT_NE(named, "?");
    const auto held = test_support::proc_fds(pid);
    EXPECT_EQ(fd_numbers(pid), (std::vector<int>{0, 1, 2, std::stoi(named)}));
    EXPECT_EQ(held.count(std::stoi(named)) ? held.at(std::stoi(named)) : "",
              "socket:[" + listening_inode_of(environ_value(pid, s.socket_variable)) + "]");
  }
  EXPECT_EQ(sup.out().find("STUB tqs-jit pid="), sup.out().rfind("STUB tqs-jit pid=")) << "one pair per seat";

  // A process of the agent's uid outside the agent's PID namespace (as a
  // set-uid program the agent left behind would have given another user),
  // in a session of its own: the agent's init cannot take it along; the
  // group's stop ends it.
  const pid_t outside = ::fork();
  if (outside == 0) {
    if (!test_support::become_uid(llm_uid) || ::setsid() < 0) ::_exit(2);
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(3);
  }
  ASSERT_GT(outside, 0);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::proc_status(outside, "Uid") == four(llm_uid); },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(test_support::proc_ns(std::to_string(outside), "pid"), test_support::proc_ns(std::to_string(::getpid()), "pid"));

  // No daemon sees the supervisor's own tokens; the TQS secret only the
  // authenticator.
  for (const char* role : {"tqs-precompute", "authenticator", "tqs-jit", "assembler"}) {
    const pid_t pid = announced_pid(sup, std::string("STUB ") + role);
    ASSERT_GT(pid, 0) << role;
    const std::string env = test_support::proc_environ(pid);
    EXPECT_EQ(env.find("secret-of-"), std::string::npos) << role;
    EXPECT_EQ(env.find("tqs-secret") != std::string::npos, std::string(role) == "authenticator") << role;
  }

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  std::vector<std::string> labels;
  for (const auto& line : sup.lines()) {
    if (line.find("SIGTERM sent") == std::string::npos) continue;
    const auto at = line.find("label=");
    labels.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"agent", "assembler", "tqs-jit", "tqs-precompute", "authenticator",
                                              "orchestrator"}));
  EXPECT_NE(sup.out().find("supervisor shut down cleanly"), std::string::npos);
  // The stop's SIGTERM reached the agent through its init.
  EXPECT_EQ(sup.out().find("sending SIGKILL"), std::string::npos) << sup.out();
  EXPECT_FALSE(running(agent));
  EXPECT_FALSE(running(escapee)) << "a descendant of the agent in a session of its own outlived the stop";
  EXPECT_FALSE(running(outside)) << "a process of the agent's uid outside its PID namespace outlived the stop";
  (void)::kill(outside, SIGKILL);
  (void)test_support::wait_child(outside);
  for (const auto uid : {cred_uid, llm_uid, assembler_uid}) {
    auto left = brelk::process::processes_under_uid(uid);
    ASSERT_TRUE(left) << left.error();
    EXPECT_TRUE(left->empty()) << "processes under the group's uid " << uid << " outlived the stop";
  }
  EXPECT_EQ(sup.out().find("outlived its group's stop"), std::string::npos) << sup.out();
  // The band file went with the run, after its uids were given back, and
  // nothing made it (or the directory) again; the directory kept its mode.
  EXPECT_EQ(tree_of(ipc_), ipc_before);
  struct stat st {};
  ASSERT_EQ(::stat(ipc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_FALSE(running(init));
}

// A listener the supervisor binds and hands to a daemon stays marked as
// listened on while that daemon runs, though the supervisor closes its copy
// and binds on: a second orchestrator on the unseal path the first one was
// handed is refused and the first still serves there; the seat pair's
// sockets are seen held too. Once the orchestrator has ended, its path is
// seen stale and a new orchestrator binds it.
TEST_F(SupervisorGraph, AHandedOverListenerStaysMarkedWhileItsDaemonRuns) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, agent_options("agent"));
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched \u2014 waiting for shutdown signal", std::chrono::seconds(60)))
      << sup.out() << sup.err();
  const std::uint32_t cred_uid = principal_uid(sup, "cred_uid"), llm_uid = principal_uid(sup, "llm_uid");
  ASSERT_GT(cred_uid, 0u) << sup.out();
  const pid_t orch = orchestrator_pid();
  const std::string uuid_hex = "6f9619ff8b86d011b42d00c04fc964ff";
  const std::string unseal = (orch_ / "unseal" / (uuid_hex + ".sock")).string();
  const std::string inode = listening_inode_of(unseal);
  ASSERT_NE(inode, "?");
  // The group's sockets were bound after the hand-over, each bind a look
  // at the supervisor's marks.
  ASSERT_TRUE(sup.wait_for_line("All agent groups launched", std::chrono::seconds(10)));
  EXPECT_EQ(vesk_proc_hardening::socket_has_a_live_listener(unseal), true);

  test_support::ProcessOptions o;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_ORCH_SOCKET_DIR", orch_.string()},
        {"BRELK_IDP_ENDPOINT", "https://idp.example"}, {"VESK_EMPLOYEE_ID", "emp"}, {"BRELK_ORG_ID", "org"},
        {"VESK_ORCH_ZEROIZE_TIMER", "60"}, {"VESK_ORCH_AUTH_UUIDS", uuid_hex},
        {"VESK_ORCH_AUTH_UUID_PEER_UIDS", uuid_hex + ":" + std::to_string(cred_uid)}})
    o.set(name, value);
  for (const char* name : {"VESK_PRODUCTION_MODE", "VESK_LOG", "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS",
                           "VESK_ORCH_UNSEAL_LISTENER_FDS", "VESK_REQUIRED_ISOLATION_POSTURE"})
    o.remove(name);
  {
    Daemon second(e2e::manager_bin(), {"unseal-orch"}, o);
    auto status = second.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << second.out() << second.err();
    EXPECT_NE(second.out().find(unseal + " already has a live listener \u2014 refusing to displace it"),
              std::string::npos)
        << second.out() << second.err();
  }
  // The first still listens there, on the socket it was handed.
  EXPECT_EQ(listening_inode_of(unseal), inode);
  EXPECT_EQ(test_support::proc_fds(orch)[std::stoi(environ_value(orch, "VESK_ORCH_UNSEAL_LISTENER_FDS").substr(33))],
            "socket:[" + inode + "]");
  const int peer = test_support::connect_to(unseal);
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);

  // The seat pair, started by a client of the agent's uid, holds its two
  // listeners; the supervisor's copies are closed.
  const fs::path seat = ipc_ / "a1" / "agent-assembler-0.sock";
  const std::string seat_path = seat.string();
  EXPECT_EQ(test_support::as_uid(llm_uid, [&] { return test_support::connect_to(seat_path) >= 0 ? 0 : 1; }), 0);
  ASSERT_TRUE(sup.wait_for_line("lazy seat pair registered", std::chrono::seconds(30))) << sup.out();
  // Past a tick of the supervisor's, which gives up the marks of listeners
  // that have gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const fs::path& p : {seat, ipc_ / "a1" / "assembler-tqs-0.sock"})
    EXPECT_EQ(vesk_proc_hardening::socket_has_a_live_listener(p.string()), true) << p;

  // Ended (the supervisor does not reap it before its stop), the
  // orchestrator leaves a stale file that a new one replaces.
  ASSERT_EQ(::kill(orch, SIGKILL), 0);
  ASSERT_TRUE(gone_within(orch, std::chrono::seconds(10)));
  EXPECT_TRUE(test_support::eventually(
      [&] { return vesk_proc_hardening::socket_has_a_live_listener(unseal) == false; }, std::chrono::seconds(10)));
  {
    Daemon again(e2e::manager_bin(), {"unseal-orch"}, o);
    EXPECT_TRUE(again.wait_for_line("Unseal Orchestrator started", std::chrono::seconds(30))) << again.out() << again.err();
    EXPECT_NE(listening_inode_of(unseal), inode);
    // Its handlers come with its main loop, a moment after that line; a
    // SIGTERM before them would end it with the signal's default action.
    EXPECT_TRUE(test_support::eventually([&] { return test_support::catches_signal(again.pid(), SIGTERM); },
                                         std::chrono::seconds(30)));
    again.signal(SIGTERM);
    auto status = again.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << again.out() << again.err();
  }

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
}

// A supervisor started by an operator in a terminal, with an attach seat:
// the agent reaches nothing but its own process. It has no controlling
// terminal to read or push input into, and standard input from /dev/null;
// its standard streams are files of its own, so changing their flags leaves
// the supervisor's and every daemon's untouched; and a process of its uid
// can neither read the attach proxy's environment nor copy the seat out of
// it.
TEST_F(SupervisorGraph, AnAgentOnTheOperatorsTerminalReachesNoFurtherThanItsOwnProcess) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  struct Terminal {
    int master, slave;
    ~Terminal() {
      ::close(slave);
      ::close(master);
    }
  } terminal{master, ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  ASSERT_GE(terminal.slave, 0);

  // The agent says on its standard output what it can reach, then on
  // SIGUSR1 clears O_APPEND and sets O_NONBLOCK on its standard streams.
  const std::string agent =
      "#!/usr/bin/python3\nimport errno, fcntl, os, signal, termios, time\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
      "def tried(call):\n  try:\n    call()\n    return 'ok'\n"
      "  except OSError as e:\n    return errno.errorcode.get(e.errno, str(e.errno))\n"
      "seen = ['stdin=' + os.readlink('/proc/self/fd/0'),\n"
      "        'tty=' + tried(lambda: os.close(os.open('/dev/tty', os.O_RDWR | os.O_NOCTTY))),\n"
      "        'tiocsti=' + ','.join(tried(lambda fd=fd: fcntl.ioctl(fd, termios.TIOCSTI, b'#')) for fd in (0, 1, 2)),\n"
      "        'own_session=%s' % (os.getsid(0) == os.getpid())]\n"
      "print('AGENT pid=%d %s' % (os.getpid(), ' '.join(seen)), flush=True)\n"
      "signal.sigwait([signal.SIGUSR1])\n"
      "for fd in (0, 1, 2):\n"
      "  fcntl.fcntl(fd, fcntl.F_SETFL, (fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_APPEND) | os.O_NONBLOCK)\n"
      "print('AGENT changed its streams', flush=True)\ntime.sleep(1000)\n";
  auto o = attach_options(agent);
  o.set("VESK_DENIAL_SINK_TOKEN", "denial-sink-token");
  o.terminal = terminal.slave;
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  const fs::path agent_out = ipc_ / "a1" / "agent-stdout.log";
  auto said = [&] { return brelk::read_whole_file(agent_out, UINT64_MAX).value_or(""); };
  ASSERT_TRUE(test_support::eventually([&] { return said().find("\n") != std::string::npos; }, std::chrono::seconds(30)))
      << said() << agent_errors();
  const std::string report = said();
  ASSERT_TRUE(report.starts_with("AGENT pid=")) << report;
  const pid_t announced = static_cast<pid_t>(std::atol(report.c_str() + 10));
  const pid_t agent_process = agent_host_pid(announced);
  ASSERT_GT(agent_process, 0) << report;
  // Past its start-up the proxy has dialled seat 0, whose pair starts then.
  ASSERT_TRUE(sup.wait_for_line("STUB assembler pid=", std::chrono::seconds(60))) << sup.out() << sup.err();

  // The terminal.
  EXPECT_EQ(report, "AGENT pid=" + std::to_string(announced) +
                        " stdin=/dev/null tty=ENXIO tiocsti=ENOTTY,ENOTTY,ENOTTY own_session=True\n");

  // The attach proxy: same uid as the agent, but out of its reach.
  const pid_t proxy = proxy_pid(std::chrono::seconds(30));
  ASSERT_GT(proxy, 0);
  const std::string uid_line = test_support::proc_status(agent_process, "Uid");
  const std::uint32_t llm_uid = static_cast<std::uint32_t>(std::stoul(uid_line.substr(1)));
  EXPECT_EQ(test_support::proc_status(proxy, "Uid"), uid_line);
  EXPECT_EQ(environ_value(proxy, "VESK_DENIAL_SINK_TOKEN"), "denial-sink-token");
  const std::string seat_fd = environ_value(proxy, "VESK_ATTACH_SEAT_LISTEN_FD");
  ASSERT_NE(seat_fd, "?");
  const int environ_read = test_support::as_uid(llm_uid, [&] {
    const int fd = ::open(("/proc/" + std::to_string(proxy) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? 0 : errno;
  });
  EXPECT_EQ(environ_read, EACCES) << "a process of the agent's uid opened the attach proxy's environment";
  const int seat_taken = test_support::as_uid(llm_uid, [&] {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, proxy, 0));
    if (pidfd < 0) return 1;
    const long fd = ::syscall(SYS_pidfd_getfd, pidfd, std::stoi(seat_fd), 0);
    return fd >= 0 ? 0 : errno;
  });
  EXPECT_EQ(seat_taken, EPERM) << "a process of the agent's uid copied the attach seat's listener";

  // The standard streams: the agent changes the flags of its own, and no
  // one else's change.
  std::vector<pid_t> others{sup.pid(), orchestrator_pid(), proxy};
  for (const char* role : {"STUB tqs-precompute", "STUB authenticator", "STUB assembler"}) others.push_back(announced_pid(sup, role));
  auto flags_of = [&] {
    std::vector<unsigned long> out;
    for (pid_t pid : others)
      for (int fd = 0; fd <= 2; ++fd) out.push_back(test_support::proc_fd_flags(pid, fd));
    return out;
  };
  const auto before = flags_of();
  ASSERT_EQ(std::count(before.begin(), before.end(), ~0ul), 0);
  ASSERT_EQ(::kill(agent_process, SIGUSR1), 0);
  ASSERT_TRUE(test_support::eventually([&] { return said().find("AGENT changed its streams") != std::string::npos; },
                                       std::chrono::seconds(30)))
      << said();
  EXPECT_NE(test_support::proc_fd_flags(agent_process, 2) & O_NONBLOCK, 0u);
  EXPECT_EQ(flags_of(), before);

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  EXPECT_NE(sup.out().find("supervisor shut down cleanly"), std::string::npos) << sup.out();
  EXPECT_FALSE(running(agent_process));
  EXPECT_FALSE(running(proxy));
}

// The attach proxy has standard streams of its own (/dev/null, its own log)
// and a session of its own. Ended by a signal no process of the agent's uid
// can send it (the agent's namespace names no process outside it), it is
// logged and started again on the very listener the person's client dials,
// and its log keeps what the first one wrote.
TEST_F(SupervisorGraph, TheAttachProxyHasStreamsOfItsOwnAndComesBackOnItsSeatWhenItEnds) {
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"},
             attach_options("#!/usr/bin/python3\nimport time\ntime.sleep(1000)\n"));
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  const pid_t first = proxy_pid(std::chrono::seconds(30));
  ASSERT_GT(first, 0) << sup.out();
  const fs::path log = ipc_ / "a1" / "attach-proxy.log";
  const std::string seat_inode = "socket:[" + listening_inode_of((ipc_ / "a1" / "attach-seat.sock").string()) + "]";
  // Its session: field 6 of /proc/<pid>/stat.
  auto session_of = [](pid_t pid) {
    std::string text = brelk::read_whole_file("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    return session;
  };
  auto check_proxy = [&](pid_t pid) {
    SCOPED_TRACE(pid);
    const auto fds = test_support::proc_fds(pid);
    EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
    // One pipe for both, copied into its log.
    EXPECT_TRUE(fds.count(1) && fds.at(1).starts_with("pipe:[")) << (fds.count(1) ? fds.at(1) : "");
    EXPECT_EQ(fds.count(2) ? fds.at(2) : "", fds.count(1) ? fds.at(1) : "?");
    EXPECT_EQ(session_of(pid), std::to_string(pid));
    const std::string seat_fd = environ_value(pid, "VESK_ATTACH_SEAT_LISTEN_FD");
    ASSERT_NE(seat_fd, "?");
    EXPECT_EQ(fds.count(std::stoi(seat_fd)) ? fds.at(std::stoi(seat_fd)) : "", seat_inode);
  };
  check_proxy(first);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(sup.wait_for_line("attach proxy started again on the same seat", std::chrono::seconds(30))) << sup.out();
  std::string exited;
  for (const auto& line : sup.lines())
    if (line.find("attach proxy exited; starting it again on the same seat") != std::string::npos) exited = line;
  EXPECT_NE(exited.find(" WARN "), std::string::npos) << exited;
  EXPECT_NE(exited.find("exit_status=\"signal: 9 (SIGKILL)\""), std::string::npos) << exited;
  EXPECT_NE(exited.find("pid=" + std::to_string(first)), std::string::npos) << exited;
  const pid_t second = proxy_pid(std::chrono::seconds(30), first);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(running(second));
  check_proxy(second);
  const std::string kept = brelk::read_whole_file(log, UINT64_MAX).value_or("");
  EXPECT_NE(kept.find("STUB mcp pid=" + std::to_string(first) + "\n"), std::string::npos) << kept;

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  EXPECT_EQ(sup.out().find("sending SIGKILL"), std::string::npos) << sup.out();
  EXPECT_FALSE(running(second));
}

// Under a deployment's start the supervisor is the first process of its PID
// namespace, so every process orphaned in it becomes its child: it reaps
// them (here one left by a daemon's double fork), and its own children
// stay its own.
TEST_F(SupervisorGraph, ASupervisorFirstInItsPidNamespaceReapsTheOrphansItAdopts) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  auto o = agent_options("agent");
  o.set("STUB_ORPHAN", "1");
  o.set("VESK_LOG", "info,vesk_supervisor::graph=debug");
  o.own_pid_namespace = true;
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  ASSERT_TRUE(sup.wait_for_line("ORPHAN pid=", std::chrono::seconds(30))) << sup.out();
  const pid_t orphan = announced_pid(sup, "ORPHAN");  // a pid of the supervisor's namespace
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(sup.wait_for_line("reaped an orphaned process the supervisor adopted", std::chrono::seconds(30)))
      << sup.out();
  std::string reaped;
  for (const auto& line : sup.lines())
    if (line.find("reaped an orphaned process the supervisor adopted") != std::string::npos) reaped = line;
  EXPECT_NE(reaped.find("pid=" + std::to_string(orphan) + " "), std::string::npos) << reaped;
  EXPECT_NE(reaped.find("exit_status=\"exit status: 0\""), std::string::npos) << reaped;
  // No zombie is left under the supervisor.
  auto zombies = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (test_support::proc_status(name, "PPid") == "\t" + std::to_string(sup.pid()) &&
          test_support::proc_status(name, "State").find('Z') != std::string::npos)
        out.push_back(name);
    }
    return out;
  };
  EXPECT_TRUE(test_support::eventually([&] { return zombies().empty(); }, std::chrono::seconds(10)))
      << zombies().size() << " zombies";

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  // Every child it started was still its own to stop.
  EXPECT_EQ(sup.out().find("SIGTERM failed"), std::string::npos) << sup.out();
}

TEST_F(SupervisorGraph, AnAgentThatKeepsExitingIsGivenUpAfterSixRapidExitsAndAKilledSupervisorLeavesNoDaemon) {
  stub("agent-exits", "#!/bin/sh\nexit 3\n");
  auto o = agent_options("agent-exits");
  o.set("VESK_LOG", "warn");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("agent.respawn.exhausted", std::chrono::seconds(60))) << sup.out() << sup.err();
  std::size_t respawns = 0;
  std::string audit;
  for (const auto& line : sup.lines()) {
    if (line.find("agent process exited; respawning it") != std::string::npos) ++respawns;
    if (line.find("agent.respawn.exhausted") != std::string::npos) audit = line;
  }
  EXPECT_EQ(respawns, 5u);
  EXPECT_NE(audit.find("strikes=6 max_strikes=5"), std::string::npos) << audit;
  // A supervisor killed outright takes its confined daemons with it.
  sup.signal(SIGKILL);
  sup.wait_exit(std::chrono::seconds(30));
  for (const char* role : {"STUB orchestrator", "STUB tqs-precompute", "STUB authenticator"}) {
    const pid_t pid = announced_pid(sup, role);
    ASSERT_GT(pid, 0) << role;
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(20))) << role << " outlived its supervisor";
  }
}

// A "#!" script agent, Python and Node, under a signed class manifest that
// allows only the script's own digest, confined under its principal: its
// interpreter reads the script through the measured descriptor, so after the
// file at the path is replaced the respawned agent still runs the bytes that
// were measured.
TEST_F(SupervisorGraph, AScriptAgentRunsUnderItsManifestAndARespawnRunsTheMeasuredFile) {
  struct Case {
    const char* name;
    const char* head;  // the "#!" line and what announces the script
    const char* tail;  // what keeps it running
  };
  const Case cases[] = {
      {"python",
       "#!/usr/bin/python3\nimport os, sys, time\nprint('SCRIPT %s pid=%d argv=' % os.getpid() + sys.argv[0], "
       "file=sys.stderr, flush=True)\n",
       "time.sleep(1000)\n"},
      {"node",
       "#!/usr/bin/env -S node --preserve-symlinks-main\nprocess.stderr.write(`SCRIPT %s pid=${process.pid} "
       "argv=${process.argv[1]}\\n`);\n",
       "setInterval(() => {}, 1 << 30);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = [&](const char* tag) {
      std::string head = c.head;
      head.replace(head.find("%s"), 2, tag);
      return head + c.tail;
    };
    const std::string measured = script("measured");
    stub("agent-script", measured);
    auto doc = manifest_signer::base_manifest("org", "demo", 1);
    doc["runtime"]["allowed_workload_selectors"] = {"sha256:" + brelk::codec::hex_encode(brelk::sha256(measured))};
    auto batch = manifest_signer::sign({doc});
    std::ofstream(dir_ / "demo.json") << batch.manifests.at(0).text;
    auto o = options("orch-ready", "class_manifest_admin_verify_key_hex = \"" + batch.pub_hex + "\"\n",
                     agent_table("agent-script") + "class_manifest_path = \"" + (dir_ / "demo.json").string() + "\"\n");
    for (const char* name : {"VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "VESK_DEV_ALLOW_NO_SANDBOX",
                             "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_ASSEMBLER_RSV_PROXY_URL", "VESK_AGENT_RECORD_URL",
                             "VESK_EGRESS_SINK_URL", "BRELK_CAA_MANAGED"})
      o.remove(name);
    o.set("PATH", "/usr/bin:/bin");
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
    const pid_t first = agent_pid("SCRIPT measured", std::chrono::seconds(60));
    ASSERT_GT(first, 0) << sup.out() << sup.err();
    EXPECT_NE(agent_errors().find("argv=/proc/self/fd/"), std::string::npos) << agent_errors();
    // Confined under its own principal, which must be able to read the script.
    const std::string llm_uid = environ_value(first, "VESK_AGENT_EXPECTED_UID");
    EXPECT_NE(llm_uid, "0");
    EXPECT_EQ(test_support::proc_status(first, "Uid"), "\t" + llm_uid + "\t" + llm_uid + "\t" + llm_uid + "\t" + llm_uid);

    // Another script takes the path; the agent dies; the respawn runs the
    // measured one.
    std::ofstream(dir_ / "replacement") << script("replaced");
    ::chmod((dir_ / "replacement").c_str(), 0755);
    fs::rename(dir_ / "replacement", dir_ / "agent-script");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_GT(agent_pid("SCRIPT measured", std::chrono::seconds(30), first), 0) << sup.out() << agent_errors();
    EXPECT_EQ(agent_errors().find("SCRIPT replaced"), std::string::npos) << agent_errors();
    // The respawned agent may announce itself before its supervisor logs the
    // respawn.
    EXPECT_TRUE(sup.wait_for_line("agent process respawned and its chat channel restored", std::chrono::seconds(30)))
        << sup.out();

    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  }
}

// The registration settings of a launch that reaches no network but the
// admin authenticator at `admin_url` (the supervisor fetches the org token
// of a confined authenticator there).
std::string registration(const fs::path& dir, const std::string& admin_url = "https://admin.example") {
  return "[registration]\nauth_server_url = \"https://as.example\"\nadmin_authenticator_url = "
         "\"" + admin_url + "\"\npinned_as_verify_keys_hex = [\"" +
         std::string(64, 'a') + "\"]\nkeystore_mode = \"memory\"\nkeystore_dir = \"" + (dir / "keys").string() + "\"\n";
}

TEST_F(SupervisorGraph, ARegistrationAnsweredWithTheWrongTypeEndsTheLaunchAndLeavesNoStub) {
  std::ofstream(dir_ / "auth.py")
      << "import os, socket, time\np = os.environ['VESK_AUTH_CONTROL_SOCK']\n"
         "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\ns.bind(p)\ns.listen(1)\nc, _ = s.accept()\n"
         "head = c.recv(4, socket.MSG_WAITALL)\nbody = c.recv(int.from_bytes(head, 'big'), socket.MSG_WAITALL)\n"
         "print('REGREQ ' + (head + body).hex(), flush=True)\n"
         "reply = b'{\"type\":\"Enrolled\",\"agent_instance_id\":\"i\",\"client_id\":\"c\",\"ik_fingerprint\":\"f\","
         "\"session_id\":\"s\"}'\nc.sendall((len(reply) + 1).to_bytes(4, 'big') + b'\\x0d' + reply)\ntime.sleep(1000)\n";
  ::chmod((dir_ / "auth.py").c_str(), 0644);
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  // The org token the admin authenticator issues (124 bytes: an empty
  // payload, its length at bytes 56 to 59).
  std::vector<std::uint8_t> token(124, 0x11);
  std::fill(token.begin() + 56, token.begin() + 60, 0);
  const std::string token_b64 = brelk::codec::base64url_encode(token);
  vesk_http::testing::TestServer admin;
  admin.route("POST", "/v1/admin/org-token/issue", [&](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply{200, {}, R"({"org_token_b64":")" + token_b64 + "\"}"};
  });
  auto o = agent_options("agent", "", registration(dir_, admin.base_url()));
  o.set("STUB_AUTH_PY", (dir_ / "auth.py").string());
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  EXPECT_NE(sup.err().find("graph launch failed: Registration failed: unexpected register response type 0x0d"),
            std::string::npos)
      << sup.err();
  // The authenticator runs confined (band principal, own network
  // namespace), so the request carries the org token the supervisor
  // fetched for it.
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_EQ(admin.requests()[0].body, R"({"subject_user_id":"u1","agent_class":"demo","requested_trust":0})");
  const std::string body = R"({"agent_class":"demo","subject_user_id":"u1","org_token":")" + token_b64 + "\"}";
  const std::size_t n = body.size() + 1;
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n), '\x07'};
  frame += body;
  std::string hex;
  for (unsigned char c : frame) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_NE(sup.out().find("REGREQ " + hex), std::string::npos) << sup.out();
  for (const char* role : {"STUB orchestrator", "STUB tqs-precompute", "STUB authenticator"}) {
    const pid_t pid = announced_pid(sup, role);
    ASSERT_GT(pid, 0) << role;
    EXPECT_TRUE(gone_within(pid, std::chrono::seconds(10))) << role;
  }
  EXPECT_EQ(sup.out().find("STUB tqs-jit"), std::string::npos);
  // The key store directory the launch made (keystore_dir and the agent's
  // own below it) goes with the refused start, being empty.
  EXPECT_FALSE(fs::exists(dir_ / "keys"));
  EXPECT_FALSE(fs::exists(ipc_));
}

// A signed allowlist under an org id with a dot is verified like any
// other: a tampered one refuses the start (it was once passed over for the
// unsigned stopgap). Under an org id that names no allowlist file (it holds
// a "/"), files where it points refuse the start, naming it and why; with
// none there the group comes up (its class manifest read from that same
// path) and the log says why it has no signed allowlist.
TEST_F(SupervisorGraph, AnAllowlistUnderAnyOrgIdIsVerifiedOrRefusesTheStart) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  const fs::path manifests = dir_ / "manifests";
  auto doc = manifest_signer::base_manifest("acme/eu", "demo", 1);
  doc["runtime"]["allowed_workload_selectors"] = {
      "sha256:" + brelk::codec::hex_encode(brelk::sha256(brelk::read_whole_file(dir_ / "agent", UINT64_MAX).value_or("")))};
  auto batch = manifest_signer::sign({doc});
  const std::string top = "manifest_dir = \"" + manifests.string() + "\"\nclass_manifest_admin_verify_key_hex = \"" +
                          batch.pub_hex + "\"\n";
  struct Case {
    std::string org;
    std::string refusal;
  } cases[] = {
      {"acme.com", "RS allowlist " + (manifests / "acme.com" / "demo.rs-allowlist.json").string() +
                       ": admin_signature does not verify under the pinned org admin key"},
      {"acme/eu", "RS allowlist \"" + (manifests / "acme" / "eu" / "demo.rs-allowlist.json").string() +
                      "\" is present, but org_id \"acme/eu\" holds a \"/\", so it would name a nested path: such a "
                      "name cannot name a signed allowlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    fs::remove_all(manifests);
    fs::create_directories(manifests / c.org);
    // Not signed by the configured key.
    std::ofstream(manifests / c.org / "demo.rs-allowlist.json") << "{}";
    std::ofstream(manifests / c.org / "demo.rs-allowlist.sig") << std::string(64, '\0');
    org_ = c.org;
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, agent_options("agent", top));
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << sup.out() << sup.err();
    EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: agent a1: RS allowlist refused: " +
                             c.refusal),
              std::string::npos)
        << sup.err();
    EXPECT_EQ(sup.out().find("STUB authenticator"), std::string::npos) << sup.out();
  }

  fs::remove_all(manifests);
  fs::create_directories(manifests / "acme" / "eu");
  std::ofstream(manifests / "acme" / "eu" / "demo.json") << batch.manifests.at(0).text;
  org_ = "acme/eu";
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, agent_options("agent", top));
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  EXPECT_TRUE(sup.wait_for_line("RS allowlist: this agent's org id and class name no signed allowlist, and no "
                                "allowlist file lies where they point",
                                std::chrono::seconds(0)))
      << sup.out() << sup.err();
  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
}

TEST_F(SupervisorGraph, AControlSocketSwappedForALinkIsNeverHandedOver) {
  std::ofstream(dir_ / "precious") << "root's";
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  auto o = agent_options("agent", "control_plane_uid = 65534\n");
  o.set("STUB_CONTROL_LINK", (dir_ / "precious").string());
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  const std::string control = (ipc_ / "a1" / "cred" / "auth-control.sock").string();
  EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: agent a1: control_plane_uid=65534 is "
                           "configured but chown of " +
                           control + " failed: Socket operation on non-socket (os error 88)."),
            std::string::npos)
      << sup.err();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(brelk::read_whole_file(dir_ / "precious", UINT64_MAX).value_or(""), "root's");
}

// A second start on the IPC directory of a running supervisor is refused
// before it touches anything of it; one made while that supervisor stops
// waits for it, and one after a kill starts as ever. No child of the
// supervisor holds its claim.
TEST_F(SupervisorGraph, ASecondStartLeavesTheRunningOneAloneAndAStartDuringItsStopWaitsForIt) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  auto o = agent_options("agent");
  // A stop that takes its whole grace: the orchestrator ignores SIGTERM.
  o.set("STUB_IGNORE_TERM", "1");
  auto first = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"supervisor", "run"}, o);
  ASSERT_TRUE(first->wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << first->out() << first->err();
  const fs::path lock = ipc_ / ".supervisor.lock";
  EXPECT_EQ(brelk::read_whole_file(lock, UINT64_MAX).value_or("?"), std::to_string(first->pid()) + "\n");
  EXPECT_EQ(holders_of(lock), (std::set<pid_t>{first->pid()})) << "a child of the supervisor holds its claim";
  const auto ipc_before = tree_of(ipc_);
  const auto orch_before = tree_of(orch_);
  const std::string band = brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or("?");
  ASSERT_FALSE(ipc_before.empty());

  {
    const auto started = Clock::now();
    Daemon second(e2e::manager_bin(), {"supervisor", "run"}, o);
    auto status = second.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << second.out() << second.err();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << "a running supervisor is not waited for";
    EXPECT_NE(second.err().find("a supervisor already runs on the IPC directory \"" + ipc_.string() + "\" (pid " +
                                std::to_string(first->pid()) + ", holding \"" + lock.string() +
                                "\"). This start is refused before it touched anything"),
              std::string::npos)
        << second.err();
    for (const char* step : {"allocated the unseal orchestrator", "Orchestrator ready", "STUB", "Shutdown complete"})
      EXPECT_EQ(second.out().find(step), std::string::npos) << step << "\n" << second.out();
  }
  EXPECT_EQ(tree_of(ipc_), ipc_before);
  EXPECT_EQ(tree_of(orch_), orch_before);
  EXPECT_EQ(brelk::read_whole_file(ipc_ / ".owner_pid", UINT64_MAX).value_or("?"), std::to_string(first->pid()));
  EXPECT_EQ(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or("?"), band);
  ASSERT_TRUE(running(first->pid()));
  ASSERT_TRUE(running(orchestrator_pid()));

  // Stopped, and started again at once: the start waits for the stop. The
  // stopping supervisor is held still (SIGSTOP) once it has said it stops,
  // so the second start meets it stopping however slowly a loaded machine
  // starts a program; let go, it ends its stop.
  first->signal(SIGTERM);
  ASSERT_TRUE(first->wait_for_line("SIGTERM sent", std::chrono::seconds(10)));
  first->signal(SIGSTOP);
  Daemon again(e2e::manager_bin(), {"supervisor", "run"}, o);
  const bool waited = again.wait_for_line("waiting for the supervisor that is stopping on this IPC directory to end",
                                          std::chrono::seconds(30));
  first->signal(SIGCONT);
  ASSERT_TRUE(waited) << again.out() << again.err();
  // The new start is held in its turn as soon as it has claimed the
  // directory (its pid in the lock file), mostly before it has written
  // anything else; the stopped supervisor then ends, its drop included,
  // and the claim is still the new start's alone.
  const std::string again_pid = std::to_string(again.pid()) + "\n";
  ASSERT_TRUE(test_support::eventually([&] { return brelk::read_whole_file(lock, UINT64_MAX).value_or("") == again_pid; },
                                       std::chrono::seconds(60)))
      << again.out() << again.err();
  again.signal(SIGSTOP);
  auto stopped = first->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0) << first->out() << first->err();
  EXPECT_EQ(brelk::read_whole_file(lock, UINT64_MAX).value_or("?"), again_pid) << "the stopped supervisor took the new claim";
  EXPECT_EQ(holders_of(lock), (std::set<pid_t>{again.pid()}));
  again.signal(SIGCONT);
  ASSERT_TRUE(again.wait_for_line("supervisor graph launched", std::chrono::seconds(90))) << again.out() << again.err();
  EXPECT_EQ(brelk::read_whole_file(lock, UINT64_MAX).value_or("?"), again_pid);
  first.reset();

  // Killed outright: its claim goes with it. (Its orchestrator here ignores
  // the SIGTERM its parent's death sends, so it is ended by hand.)
  const pid_t orch = orchestrator_pid();
  again.signal(SIGKILL);
  ::kill(orch, SIGKILL);
  again.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(gone_within(orch, std::chrono::seconds(20)));
  o.remove("STUB_IGNORE_TERM");
  Daemon after_kill(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(after_kill.wait_for_line("supervisor graph launched", std::chrono::seconds(60)))
      << after_kill.out() << after_kill.err();
  after_kill.signal(SIGTERM);
  auto status = after_kill.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << after_kill.out() << after_kill.err();
  EXPECT_FALSE(fs::exists(ipc_ / ".supervisor.lock")) << "the lock file goes with the rest";
}

// The take-back of a key directory's uid and the refusal of another uid's
// directory concern a key store in files only. Under "memory" the agent
// starts beside another uid's directory, with the warning, and leaves it
// as it was; a directory that holds only set-aside files is handed over.
TEST_F(SupervisorGraph, AMemoryKeyStoreOnlyWarnsAndSetAsideFilesTieTheKeyDirectoryToNoUid) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  const fs::path keys = dir_ / "keys" / "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  fs::create_directories(keys);
  ::chmod((dir_ / "keys").c_str(), 0711);
  std::ofstream(keys / "old.vsik") << "wrapped";
  ASSERT_EQ(::chown(keys.c_str(), 60500, 60500), 0);
  const auto with_key_store = [&](const std::string& mode) {
    std::string reg = registration(dir_);
    const std::string memory = "keystore_mode = \"memory\"";
    reg.replace(reg.find(memory), memory.size(), "keystore_mode = \"" + mode + "\"");
    auto o = agent_options("agent", "", reg);
    // Enrolled by a manager, so the launch needs no authorization server.
    std::ofstream(dir_ / "config.toml", std::ios::app) << "auto_register = false\n";
    return o;
  };
  {
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_key_store("memory"));
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    std::string warn;
    for (const auto& line : sup.lines())
      if (line.find("could not provision the sealed-key directory (the key directory " + keys.string() +
                    " belongs to uid 60500") != std::string::npos)
        warn = line;
    EXPECT_FALSE(warn.empty()) << sup.out();
    EXPECT_NE(warn.find("harmless under keystore_mode = \"memory\""), std::string::npos) << warn;
    EXPECT_EQ(sup.out().find("for the uid band's cooldown"), std::string::npos) << sup.out();
    struct stat st {};
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 60500u) << "the directory was left as it was";
    sup.signal(SIGTERM);
    ASSERT_TRUE(sup.wait_exit(std::chrono::seconds(60)));
  }

  // Only what a start set aside unread: the directory is the new
  // principal's, and the set-aside files stay.
  fs::remove(keys / "old.vsik");
  fs::create_directory(keys / "unreadable-20260101T000000Z");
  std::ofstream(keys / "unreadable-20260101T000000Z" / "old.vsik") << "wrapped";
  ASSERT_EQ(::chown(keys.c_str(), 60500, 60500), 0);
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_key_store("file"));
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  std::string cred;
  for (const auto& line : sup.lines()) {
    const auto at = line.find("cred_uid=");
    if (line.find("resolved the per-agent principal UIDs") != std::string::npos && at != std::string::npos)
      cred = line.substr(at + 9, line.find_first_of(" \n", at + 9) - at - 9);
  }
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(std::to_string(st.st_uid), cred) << sup.out();
  EXPECT_NE(st.st_uid, 60500u);
  EXPECT_EQ(brelk::read_whole_file(keys / "unreadable-20260101T000000Z" / "old.vsik", UINT64_MAX).value_or("?"), "wrapped");
  EXPECT_EQ(sup.out().find("Refusing to launch anything"), std::string::npos) << sup.out();
  sup.signal(SIGTERM);
  ASSERT_TRUE(sup.wait_exit(std::chrono::seconds(60)));
}

// A clean stop leaves an agent's keys on purpose (its key directory, the
// wrapping key in its credential uid's keyring), so that it comes back with
// them. A second configuration (an IPC directory and band table of its own)
// started after that stop gives the uid holding those keys to none of its
// principals, even where its own table leaves that uid lowest; the first
// agent's uid, which planted an entry in its keyring for the next principal
// to adopt, reaches its next principal with an empty keyring. The agent,
// under a band uid, possesses a session keyring of its own, empty, never
// the supervisor's (which links root's user keyring). The first
// configuration, started again, has its agent back under the uid its keys
// belong to.
TEST_F(SupervisorGraph, AUidHoldingAnAgentsKeysGoesToNoOtherConfigurationAndAReusedUidStartsWithNothing) {
  const std::string uuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  stub("planting-agent", "#!/bin/sh\necho \"SESSION $(/usr/bin/keyctl id @s) [$(/usr/bin/keyctl rlist @s)]\" >&2\n"
                         "printf chosen | /usr/bin/keyctl padd user vesk-keystore:" + uuid +
                             " @u >/dev/null && echo PLANTED >&2\nexec sleep 1000\n");
  // Keys in files below `keys`, enrolled by a manager (no authorization
  // server needed).
  const auto with_keys = [&](const std::string& agent, const std::string& keys) {
    std::string reg = registration(dir_);
    const std::string memory = "keystore_mode = \"memory\"";
    reg.replace(reg.find(memory), memory.size(), "keystore_mode = \"file\"");
    const std::string dir = (dir_ / "keys").string();
    reg.replace(reg.find(dir), dir.size(), (dir_ / keys).string());
    auto o = agent_options(agent, "", reg);
    std::ofstream(dir_ / "config.toml", std::ios::app) << "auto_register = false\n";
    return o;
  };
  const auto stop = [](Daemon& sup) {
    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  };
  const fs::path key_file = dir_ / "keys" / uuid / "a1.vsik";
  std::uint32_t cred = 0, planter = 0;
  long planted = 0;
  // The serial of the entry the planter linked in its user keyring, or 0;
  // -1 when its keyring cannot be read.
  const auto planted_serial = [&] {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1L;
    const int status = test_support::as_uid(planter, [&] {
      const long id = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user",
                                ("vesk-keystore:" + uuid).c_str(), 0L);
      const long found = id >= 0 ? id : 0;
      return ::write(pipe_fds[1], &found, sizeof found) == sizeof found ? 0 : 1;
    });
    long found = -1;
    if (status != 0 || ::read(pipe_fds[0], &found, sizeof found) != sizeof found) found = -1;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return found;
  };
  struct Purge {
    std::uint32_t* uid;
    ~Purge() {
      if (*uid != 0) (void)brelk::process::empty_uid_keyring(*uid);
    }
  } purge{&cred};
  // A session keyring of this process's own, which the supervisor
  // inherits (without one, every process of a uid falls back to that uid's
  // user-session keyring, and nothing of root's would be inherited).
  const std::string session_name = "brelk-test-session-" + std::to_string(::getpid());
  const long ours = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, session_name.c_str(), 0L, 0L, 0L);
  ASSERT_GT(ours, 0);
  {
    auto o = with_keys("planting-agent", "keys");
    o.set("STUB_KEYS", "1");
    Daemon first(e2e::manager_bin(), {"supervisor", "run"}, o);
    ASSERT_TRUE(first.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << first.out() << first.err();
    cred = principal_uid(first, "cred_uid");
    planter = principal_uid(first, "llm_uid");
    ASSERT_TRUE(uid_band::in_band(cred) && uid_band::in_band(planter)) << first.out();
    const auto holds = [](std::uint32_t uid) { return brelk::process::uid_keyring_holds(uid).value_or(false); };
    ASSERT_TRUE(test_support::eventually(
        [&] { return fs::exists(key_file) && holds(cred) && agent_errors().find("PLANTED") != std::string::npos; },
        std::chrono::seconds(30)))
        << first.out() << agent_errors();
    ASSERT_TRUE(holds(planter));
    // The planted entry as its uid sees it, to be looked for once the uid
    // has gone to whoever the band gave it next.
    planted = planted_serial();
    ASSERT_GT(planted, 0);
    const std::string errors = agent_errors();
    const auto at = errors.find("SESSION ");
    ASSERT_NE(at, std::string::npos) << errors;
    const std::string session = errors.substr(at + 8, errors.find('\n', at) - at - 8);
    EXPECT_NE(session.substr(0, session.find(' ')), std::to_string(ours)) << "the agent possesses the supervisor's session keyring";
    EXPECT_TRUE(session.ends_with(" []")) << "the agent's session keyring links something: " << session;
    stop(first);
  }
  ASSERT_FALSE(fs::exists(ipc_)) << "a clean stop";
  ASSERT_TRUE(fs::exists(key_file)) << "the agent's keys stay";

  // The second configuration's table leaves free, below the planter's uid,
  // only the key holder's: without the host's record its first principal
  // would be given that uid.
  ipc_ = dir_ / "ipc2";
  orch_ = dir_ / "orch2";
  fs::create_directories(ipc_);
  uid_band::State cooling;
  for (std::uint32_t uid = uid_band::kFirstUid; uid < planter; ++uid)
    if (uid != cred) cooling[uid] = uid_band::Slot{uid_band::Slot::Kind::Cooldown, 4'000'000'000};
  std::ofstream(ipc_ / ".uid-band.json") << uid_band::write_state(cooling);
  {
    Daemon second(e2e::manager_bin(), {"supervisor", "run"}, with_keys("agent", "keys2"));
    ASSERT_TRUE(second.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << second.out() << second.err();
    const std::uint32_t theirs[] = {orchestrator_uid(second), principal_uid(second, "cred_uid"),
                                    principal_uid(second, "llm_uid"), principal_uid(second, "assembler_uid")};
    for (const std::uint32_t uid : theirs) {
      EXPECT_NE(uid, cred) << "the first agent's keys went to another principal: " << second.out();
      auto holds = brelk::process::uid_keyring_holds(uid);
      ASSERT_TRUE(holds) << holds.error().message();
      EXPECT_FALSE(*holds) << "uid " << uid << " came with a keyring that holds something";
    }
    // The planter's uid is the lowest its table leaves past the key
    // holder's, so mostly this configuration's (checked above); a test of
    // another host on the machine may have taken it first, and emptied it
    // as much. Whoever has it, the planted entry is gone.
    const long left = planted_serial();
    EXPECT_GE(left, 0);
    EXPECT_NE(left, planted) << "the planted entry outlived the uid's hand-out";
    stop(second);
  }

  ipc_ = dir_ / "ipc";
  orch_ = dir_ / "orch";
  {
    Daemon again(e2e::manager_bin(), {"supervisor", "run"}, with_keys("agent", "keys"));
    ASSERT_TRUE(again.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << again.out() << again.err();
    EXPECT_EQ(principal_uid(again, "cred_uid"), cred) << again.out();
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, cred);
    stop(again);
  }
  // Its key directory gone, the wrapping key still in its uid's keyring (an
  // agent never enrolled, whose empty key directory a stop removes): the
  // uid stays the agent's, and the agent comes back to it.
  fs::remove_all(key_file.parent_path());
  Daemon last(e2e::manager_bin(), {"supervisor", "run"}, with_keys("agent", "keys"));
  ASSERT_TRUE(last.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << last.out() << last.err();
  EXPECT_EQ(principal_uid(last, "cred_uid"), cred) << last.out();
  stop(last);
}

// An agent's key directory that a band uid holds which the host's record
// does not give that agent (a principal of that uid could have made it,
// keys and all, for this agent to adopt) is refused before any uid is
// handed out: naming the directory and its owner, leaving it as it was, and
// emptying no keyring on the way (that uid's still holds what it held).
TEST_F(SupervisorGraph, AKeyDirectoryOfAUidTheRecordDoesNotGiveTheAgentIsRefusedBeforeAnyUidIsHandedOut) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  const std::uint32_t owner = 64900u + static_cast<std::uint32_t>(::getpid()) % 100u;
  ASSERT_FALSE(fs::exists(fs::path(uid_band::kHostRecordDir) / (std::to_string(owner) + ".json")))
      << "uid " << owner << " is in the host's record";
  ASSERT_FALSE(brelk::process::uid_has_processes(owner));
  struct Purge {
    std::uint32_t uid;
    ~Purge() { (void)brelk::process::empty_uid_keyring(uid); }
  } purge{owner};
  ASSERT_EQ(test_support::as_uid(owner, [] {
              const char value[] = "kept";
              return ::syscall(SYS_add_key, "user", "brelk-kept", value, sizeof value - 1, KEY_SPEC_USER_KEYRING) >= 0
                         ? 0
                         : 1;
            }),
            0);
  const fs::path keys = dir_ / "keys" / "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  fs::create_directories(keys);
  ::chmod((dir_ / "keys").c_str(), 0711);
  std::ofstream(keys / "a1.vsik") << "wrapped";
  ASSERT_EQ(::chown(keys.c_str(), owner, owner), 0);
  ASSERT_EQ(::chown((keys / "a1.vsik").c_str(), owner, owner), 0);
  const auto before = tree_of(dir_ / "keys");
  std::string reg = registration(dir_);
  const std::string memory = "keystore_mode = \"memory\"";
  reg.replace(reg.find(memory), memory.size(), "keystore_mode = \"file\"");
  auto o = agent_options("agent", "", reg);
  std::ofstream(dir_ / "config.toml", std::ios::app) << "auto_register = false\n";
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: agent a1: the key directory \"" +
                           keys.string() + "\" belongs to uid " + std::to_string(owner) +
                           ", which the host's record of band uids \"/var/lib/brelk-uid-band\" does not give this "
                           "agent"),
            std::string::npos)
      << sup.err();
  for (const char* step : {"allocated the unseal orchestrator", "resolved the per-agent principal UIDs", "STUB"})
    EXPECT_EQ(sup.out().find(step), std::string::npos) << step << "\n" << sup.out();
  EXPECT_EQ(tree_of(dir_ / "keys"), before);
  auto holds = brelk::process::uid_keyring_holds(owner);
  ASSERT_TRUE(holds) << holds.error().message();
  EXPECT_TRUE(*holds) << "the refusal emptied the keyring of uid " << owner;
}

// The EIB's state directory is its principal's before the group starts: the
// supervisor makes it (owner the uid the EIB runs as, 0700) below
// directories only root writes, so the agent's uid can put nothing beside it
// or in it. The broker's sealed state brings the agent back under the uid
// the host's record gives it. A directory another uid made there (as an
// earlier layout's world-writable parent let any principal do) is refused
// before anything starts, naming it and its owner, and left as it was,
// whether that uid is a band uid the record does not give the agent (never
// taken for the agent's own because it owns the directory) or any other;
// so is a parent still open to others.
TEST_F(SupervisorGraph, TheEibStateDirectoryIsItsPrincipalsAndAPlantedOneIsRefused) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  const fs::path parent = dir_ / "eib", state = parent / "a1";
  const auto with_eib = [&] {
    auto o = agent_options("agent");
    std::ofstream(dir_ / "config.toml", std::ios::app)
        << "[agents.eib]\neib_bin = \"/no/e\"\nstate_dir = \"" << state.string() << "\"\n";
    return o;
  };
  struct stat st {};
  {
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_eib());
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    std::string principals;
    for (const auto& line : sup.lines())
      if (line.find("resolved the per-agent principal UIDs") != std::string::npos) principals = line;
    const auto uid_of = [&](const std::string& name) {
      const auto at = principals.find(name + "=");
      return at == std::string::npos ? 0u : static_cast<std::uint32_t>(std::stoul(principals.substr(at + name.size() + 1)));
    };
    const std::uint32_t cred = uid_of("cred_uid"), llm = uid_of("llm_uid");
    ASSERT_GE(cred, 60000u) << principals;
    ASSERT_GE(llm, 60000u) << principals;
    const pid_t eib = announced_pid(sup, "STUB eib");
    ASSERT_GT(eib, 0) << sup.out();
    EXPECT_EQ(test_support::proc_status(eib, "Uid").substr(0, std::to_string(cred).size() + 1), "\t" + std::to_string(cred));
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, cred);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(test_support::as_uid(llm, [&] { return ::mkdir((parent / "a2").c_str(), 0700) == 0 ? 0 : errno; }), EACCES);
    EXPECT_EQ(test_support::as_uid(llm, [&] {
                const int fd = ::open((state / "state.enc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd >= 0 ? 0 : errno;
              }),
              EACCES);
    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  }

  // The broker sealed its state in it: the directory stays, and the agent
  // comes back under the uid the record gives its state.
  std::uint32_t cred = 0;
  {
    auto o = with_eib();
    o.set("STUB_EIB_STATE", "1");
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    cred = principal_uid(sup, "cred_uid");
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(state / "state.enc"); }, std::chrono::seconds(30)));
    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  }
  {
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_eib());
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    EXPECT_EQ(principal_uid(sup, "cred_uid"), cred) << sup.out();
    const pid_t eib = announced_pid(sup, "STUB eib");
    ASSERT_GT(eib, 0) << sup.out();
    EXPECT_EQ(test_support::proc_status(eib, "Uid"), four(cred));
    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  }

  // The same directory under a band uid the record does not give this
  // agent (as a principal of that uid could have made it, state and all):
  // the start never takes that uid for the agent's credential principal.
  {
    constexpr std::uint32_t kPlanter = 64321;
    ASSERT_FALSE(brelk::process::uid_has_processes(kPlanter));
    ASSERT_EQ(::chown(state.c_str(), kPlanter, kPlanter), 0);
    ASSERT_EQ(::chown((state / "state.enc").c_str(), kPlanter, kPlanter), 0);
    const auto before = tree_of(parent);
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_eib());
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << sup.out() << sup.err();
    EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: agent a1: the EIB's state "
                             "directory \"" + state.string() + "\" belongs to uid 64321, which the host's record of "
                             "band uids \"/var/lib/brelk-uid-band\" does not give this agent"),
              std::string::npos)
        << sup.err();
    EXPECT_EQ(sup.out().find("cred_uid=64321"), std::string::npos) << sup.out();
    for (const char* started : {"Orchestrator ready", "STUB"}) EXPECT_EQ(sup.out().find(started), std::string::npos) << started;
    EXPECT_EQ(tree_of(parent), before);
  }

  fs::remove_all(parent);
  fs::create_directory(parent);
  fs::create_directory(state);
  std::ofstream(state / "state.enc") << "planted";
  ::chmod(state.c_str(), 0700);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  const auto planted = tree_of(parent);
  for (const mode_t parent_mode : {mode_t{0711}, mode_t{01733}}) {
    SCOPED_TRACE(parent_mode);
    ::chmod(parent.c_str(), parent_mode);
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_eib());
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << sup.out() << sup.err();
    EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: agent a1: the EIB's state "
                             "directory \"" + state.string() + "\" cannot be made the EIB's own (uid "),
              std::string::npos)
        << sup.err();
    const std::string why = parent_mode == 0711
                                ? "\"" + state.string() + "\" belongs to uid 65534, not to uid "
                                : "ancestor " + parent.string() + " of the parent " + parent.string() + " has mode 733";
    EXPECT_NE(sup.err().find(why), std::string::npos) << sup.err();
    EXPECT_EQ(sup.out().find("STUB tqs-precompute"), std::string::npos) << sup.out();
    EXPECT_EQ(tree_of(parent), planted);
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// An authenticator that ends before its control socket appears: the launch
// says so at once, with the Part's error after it, instead of waiting out
// the socket wait.
TEST_F(SupervisorGraph, AnAuthenticatorThatDiesAtStartIsNamedAtOnce) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  std::ofstream(dir_ / "auth-dies.py") << "import sys\nprint('policy bundle load failed: bundle path not found: /nope', "
                                          "file=sys.stderr)\nsys.exit(4)\n";
  ::chmod((dir_ / "auth-dies.py").c_str(), 0644);
  auto o = agent_options("agent");
  o.set("STUB_AUTH_PY", (dir_ / "auth-dies.py").string());
  const std::string control = (ipc_ / "a1" / "cred" / "auth-control.sock").string();
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  // Timed from the authenticator's launch to the error that names its end,
  // not from the process start: start-up, stop and exit (sanitizer checks
  // included) belong to neither, and a loaded machine stretches them.
  ASSERT_TRUE(sup.wait_for_line("Authenticator spawned", std::chrono::seconds(60))) << sup.out() << sup.err();
  const auto launched = Clock::now();
  ASSERT_TRUE(sup.wait_for_line("before its socket " + control + " appeared", std::chrono::seconds(60)))
      << sup.out() << sup.err();
  EXPECT_LT(Clock::now() - launched, std::chrono::seconds(9)) << "the 10 s socket wait was waited out";
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  std::string line;
  for (const auto& l : sup.lines())
    if (l.find("ERROR") != std::string::npos && l.find("the authenticator exited (exit status: 4) before its socket " +
                                                       control + " appeared") != std::string::npos)
      line = l;
  EXPECT_FALSE(line.empty()) << sup.out();
  EXPECT_NE(line.find("Its own error is above this line"), std::string::npos) << line;
  // Where the line says: the daemon's own words are in the same output.
  EXPECT_NE(sup.err().find("policy bundle load failed: bundle path not found: /nope"), std::string::npos) << sup.err();
  EXPECT_NE(sup.err().find("graph launch failed: Socket wait timeout for " + control), std::string::npos) << sup.err();
}

// Whether a live process (not a zombie) runs under `uid`: real, effective,
// saved or file-system.
bool uid_busy(std::uint32_t uid) {
  std::error_code ec;
  for (auto p = fs::directory_iterator("/proc", ec); !ec && p != fs::directory_iterator(); p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test_support::proc_status(pid, "State").find('Z') != std::string::npos) continue;
    std::istringstream uids(test_support::proc_status(pid, "Uid"));
    for (std::uint32_t u = 0; uids >> u;)
      if (u == uid) return true;
  }
  return false;
}

// A uid with a passwd entry that no process runs under: a configured
// credential principal of this test's own.
std::optional<std::uint32_t> idle_system_uid() {
  for (const char* name : {"games", "man", "lp", "news", "uucp", "proxy", "backup", "list", "irc"}) {
    const passwd* pw = ::getpwnam(name);
    if (pw != nullptr && pw->pw_uid != 0 && !uid_busy(pw->pw_uid)) return pw->pw_uid;
  }
  return std::nullopt;
}

// A supervisor killed outright never releases its uids. The next start on
// its IPC directory takes back every one no process runs under any more, so
// an agent with a configured cred_uid starts again under it and the band
// hands out the same uids as at the first start; a uid that still runs a
// process stays held, and the start is refused naming it.
TEST_F(SupervisorGraph, AKilledSupervisorsUidsAreTakenBackUnlessAProcessStillRunsUnderThem) {
  const auto cred = idle_system_uid();
  if (!cred) GTEST_SKIP() << "no idle system uid with a passwd entry for a configured cred_uid";
  stub("agent", "#!/bin/sh\necho \"AGENT pid=$$\" >&2\nexec sleep 1000\n");
  auto o = options("orch-ready", "", agent_table("agent") + "cred_uid = " + std::to_string(*cred) + "\n");
  o.set("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1");
  for (const char* name : {"VESK_DEV_ALLOW_NO_SANDBOX", "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_ASSEMBLER_RSV_PROXY_URL",
                           "VESK_AGENT_RECORD_URL", "VESK_EGRESS_SINK_URL", "BRELK_CAA_MANAGED"})
    o.remove(name);
  const std::string reserved = "\"" + std::to_string(*cred) + "\":\"Reserved\"";
  // Killed outright, once everything it started is gone and nothing runs
  // under the uids it held (all of them at once: this test runs alone, but a
  // process of an earlier test may still be on its way out).
  auto kill_outright = [&](Daemon& sup, const std::vector<std::uint32_t>& uids) {
    sup.signal(SIGKILL);
    ASSERT_TRUE(sup.wait_exit(std::chrono::seconds(30)));
    for (const char* role : {"STUB orchestrator", "STUB tqs-precompute", "STUB authenticator", "AGENT"}) {
      const pid_t pid = std::string_view(role) == "AGENT" ? agent_pid(role, std::chrono::seconds(1)) : announced_pid(sup, role);
      if (pid > 0) {
        EXPECT_TRUE(gone_within(pid, std::chrono::seconds(20))) << role << " outlived its supervisor";
      }
    }
    const auto end = Clock::now() + std::chrono::seconds(120);
    const auto any_busy = [&] { return std::any_of(uids.begin(), uids.end(), uid_busy); };
    while (any_busy() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto uid : uids) ASSERT_FALSE(uid_busy(uid)) << "uid " << uid << " still runs a process";
  };
  std::vector<std::uint32_t> held;

  std::string band;
  {
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    ASSERT_GT(agent_pid("AGENT", std::chrono::seconds(30)), 0) << agent_errors();
    held = {*cred, orchestrator_uid(sup), principal_uid(sup, "llm_uid"), principal_uid(sup, "assembler_uid")};
    band = brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or("");
    EXPECT_NE(band.find(reserved), std::string::npos) << band;
    kill_outright(sup, held);
  }
  EXPECT_EQ(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or(""), band) << "nothing released them";
  {
    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    ASSERT_GT(agent_pid("AGENT", std::chrono::seconds(30)), 0) << agent_errors();
    EXPECT_EQ(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or(""), band)
        << "the same uids as at the first start";
    std::string taken;
    for (const auto& line : sup.lines())
      if (line.find("took back the uids an earlier supervisor") != std::string::npos) taken = line;
    auto ascending = held;
    std::sort(ascending.begin(), ascending.end());
    EXPECT_NE(taken.find(fmt::format("uids={},{},{},{}", ascending[0], ascending[1], ascending[2], ascending[3])),
              std::string::npos)
        << sup.out();
    kill_outright(sup, held);
  }
  // A process still runs under the configured uid: it stays held.
  const pid_t sleeper = test_support::spawn_as_uid(*cred, [] {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(sleeper, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{sleeper};
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!uid_busy(*cred) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(uid_busy(*cred));
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE((sup.out() + sup.err())
                .find("cred_uid " + std::to_string(*cred) + ": uid " + std::to_string(*cred) +
                      " is already held by this host's principal registry"),
            std::string::npos)
      << sup.out() << sup.err();
  // The refused start's clean-up leaves the table that records it: the next
  // start still finds the uid held.
  EXPECT_NE(brelk::read_whole_file(ipc_ / ".uid-band.json", UINT64_MAX).value_or("").find(reserved),
            std::string::npos);
}

// A start refused over a band table it cannot read (one cut short here)
// leaves the table byte for byte and says where it is and what to do; it
// removes only what it made itself, so what an earlier run left in the IPC
// directory and the orchestrator's (the agent's directory, the readiness
// directory) stays as it was, mode included.
TEST_F(SupervisorGraph, AStartRefusedOverAnUnreadableBandTableLeavesItAndWhatItFoundAsTheyWere) {
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  fs::create_directories(ipc_ / "a1");
  ASSERT_EQ(::chmod(ipc_.c_str(), 0711), 0);
  std::ofstream(ipc_ / "a1" / "agent-stdout.log") << "an earlier run's";
  const fs::path table = ipc_ / ".uid-band.json";
  const std::string cut = R"({"slots":{"60000":"InUse","60001":"In)";
  std::ofstream(table) << cut;
  fs::create_directories(orch_ / "ready");
  std::ofstream(orch_ / "ready" / "pid") << "1";
  const auto ipc_before = tree_of(ipc_);
  const auto orch_before = tree_of(orch_);

  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, agent_options("agent"));
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << sup.out() << sup.err();
  EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: uid_band: uid band state is "
                           "corrupt: "),
            std::string::npos)
      << sup.err();
  EXPECT_NE(sup.err().find("Caused by:\n    the uid band table \"" + table.string() +
                           "\" could not be read and was left as it was"),
            std::string::npos)
      << sup.err();
  EXPECT_EQ(sup.out().find("Orchestrator ready"), std::string::npos) << sup.out();
  EXPECT_EQ(brelk::read_whole_file(table, UINT64_MAX).value_or("?"), cut);
  EXPECT_EQ(tree_of(ipc_), ipc_before) << "the band's lock file and the owner-pid file it made are gone, nothing else";
  EXPECT_EQ(tree_of(orch_), orch_before);
  struct stat st {};
  ASSERT_EQ(::stat(ipc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// What the confined agent writes ends with it. It copies a set-uid
// program into each of the host's shared places, a world-writable
// directory of the host, its own directory and the group's: every file
// system of the host is read-only to it, and the shared places are fresh
// places of its own, nosuid, parts of one bounded tmpfs, which no one
// outside its mount namespace sees (so no other user can run what it put
// there) and which go with it.
// Even inside its namespace another uid runs the copy as itself.
TEST_F(SupervisorGraph, WhatTheAgentWritesStaysInPlacesOfItsOwnThatGoWithIt) {
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::string probe = "brelk-suid-probe";
  const std::vector<std::string> places = vesk_supervisor::sandbox::agent_private_places();
  for (const auto& place : places) fs::remove(fs::path(place) / probe);
  stub("agent", "#!/bin/sh\necho \"AGENT pid=$$\" >&2\n"
                "for d in /tmp /var/tmp /dev/shm /run/lock " + open.string() +
                    " \"$VESK_AGENT_SOCKET_DIR/llm\" \"$VESK_AGENT_SOCKET_DIR\"; do\n"
                "  f=\"$d/" + probe + "\"\n"
                "  if cp /usr/bin/id \"$f\" 2>/dev/null && chmod 4755 \"$f\" 2>/dev/null; then w=written; else w=refused; fi\n"
                "  echo \"PLACE $d $w\" >&2\ndone\necho \"PLACES done\" >&2\nexec sleep 1000\n");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, agent_options("agent"));
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  ASSERT_TRUE(test_support::eventually([&] { return agent_errors().find("PLACES done") != std::string::npos; },
                                       std::chrono::seconds(30)))
      << agent_errors();
  const pid_t agent = agent_pid("AGENT", std::chrono::seconds(30));
  ASSERT_GT(agent, 0);
  const std::uint32_t llm_uid = principal_uid(sup, "llm_uid");
  ASSERT_GE(llm_uid, 60000u) << sup.out();

  const std::string said = agent_errors();
  std::vector<std::string> kept_places;
  for (const auto& place : places) {
    if (!fs::is_directory(place)) continue;
    kept_places.push_back(place);
    EXPECT_NE(said.find("PLACE " + place + " written\n"), std::string::npos) << place << "\n" << said;
    // Not on the host: no one else can run it.
    EXPECT_FALSE(fs::exists(fs::path(place) / probe)) << place;
  }
  ASSERT_FALSE(kept_places.empty());
  // The places are parts of one tmpfs, under one bound: its device, type
  // and options for each place, as the agent's mount namespace shows them.
  std::map<std::string, std::string> mounted;
  {
    std::ifstream info("/proc/" + std::to_string(agent) + "/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point, rest;
      fields >> id >> parent >> device >> root >> point;
      const auto dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      std::istringstream tail(line.substr(dash + 3));
      std::string type, source, options;
      tail >> type >> source >> options;
      const bool bounded = options.find(",size=") != std::string::npos &&
                           options.find(",nr_inodes=65536") != std::string::npos;
      // The last mount on a place is the one it shows.
      mounted[point] = device + " " + type + (bounded ? " bounded" : " unbounded");
    }
  }
  const std::string shared = mounted[kept_places.front()];
  EXPECT_TRUE(shared.ends_with(" tmpfs bounded")) << shared;
  for (const auto& place : kept_places) EXPECT_EQ(mounted[place], shared) << place;
  for (const auto& refused : {open, ipc_ / "a1" / "llm", ipc_ / "a1"}) {
    EXPECT_NE(said.find("PLACE " + refused.string() + " refused\n"), std::string::npos) << refused << "\n" << said;
    EXPECT_FALSE(fs::exists(refused / probe)) << refused;
  }
  // In the agent's own namespace the copy is there, set-uid, and inert: run
  // by another uid it runs as that uid.
  const std::string inside = kept_places.front() + "/" + probe;
  auto ran = brelk::process::run_captured(
      "nsenter", {"--target", std::to_string(agent), "--mount", "--setuid=65534", "--setgid=65534", "--", inside, "-u"});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success()) << ran->err;
  EXPECT_EQ(ran->out, "65534\n") << "the agent's set-uid copy ran as its owner";
  auto mode = brelk::process::run_captured("nsenter", {"--target", std::to_string(agent), "--mount", "--", "stat",
                                                       "-c", "%a %u", inside});
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->out, "4755 " + std::to_string(llm_uid) + "\n");

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  EXPECT_FALSE(running(agent));
  for (const auto& place : places) EXPECT_FALSE(fs::exists(fs::path(place) / probe)) << place;
  EXPECT_TRUE(fs::is_empty(open));
}

// An agent writing without end on both streams leaves each log within its
// bound (the file and its older part), said once at the top of the log, so
// it takes no more of the run directory's file system than that. Then each
// run of the agent says its last words on standard error and crashes: after
// every respawn the earlier runs' last words are still in agent-stderr.log,
// while agent-stdout.log holds only the last run's output.
TEST_F(SupervisorGraph, AnAgentsLogsStayWithinTheirBoundAndItsLastWordsOutliveARespawn) {
  const fs::path mode = dir_ / "mode";
  std::ofstream(mode) << "flood";
  stub("agent", "#!/bin/sh\necho \"AGENT pid=$$\" >&2\n"
                "if [ \"$(cat " + mode.string() + ")\" = flood ]; then\n"
                "  yes 'the agent writes without end' &\n  exec yes 'and on standard error too' >&2\nfi\n"
                "echo \"OUT run $(date +%s%N)\"\necho \"LAST WORDS of run $(date +%s%N)\" >&2\nexit 3\n");
  auto o = agent_options("agent");
  o.set("PATH", "/usr/bin:/bin");
  o.set("VESK_LOG", "info");
  Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
  ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
  const fs::path dir = ipc_ / "a1";
  const std::uint64_t bound = vesk_supervisor::graph::kChildLogBound;
  const auto size_of = [](const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  };
  // Both logs have been moved aside, and written on again past that.
  const auto rotated_twice = [&] {
    for (const char* name : {"agent-stdout.log", "agent-stderr.log"}) {
      const std::string older = brelk::read_whole_file(dir / (std::string(name) + ".1"), 256).value_or("");
      if (!older.starts_with("[brelk-manager: ")) return false;
    }
    return true;
  };
  ASSERT_TRUE(test_support::eventually(rotated_twice, std::chrono::seconds(60))) << sup.out();
  // A moment more of writing without end changes nothing of that.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const char* name : {"agent-stdout.log", "agent-stderr.log"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(size_of(dir / name), bound);
    EXPECT_LE(size_of(dir / (std::string(name) + ".1")), bound);
    // The agent still writes: a read may fall between a rotation's move of
    // the full log aside and the note that starts the new one.
    std::string head;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          head = brelk::read_whole_file(dir / name, 4096).value_or("");
          return head.size() > 200;
        },
        std::chrono::seconds(10)));
    const std::string note = "[brelk-manager: " + std::string(name) + " reached its bound of " +
                             std::to_string(bound) + " bytes; what came before this line is in " + name +
                             ".1, and what came before that is dropped]\n";
    EXPECT_TRUE(head.starts_with(note)) << head.substr(0, 300);
    EXPECT_EQ(head.find("[brelk-manager", 1), std::string::npos) << "said once";
  }
  std::uint64_t held = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) held += size_of(e.path());
  EXPECT_LE(held, 4 * bound + 4096) << "all the agent's directory holds of the run directory's file system";

  // Each run from here on crashes after its last words.
  std::ofstream(mode) << "crash";
  // Its own line of that is long gone with the older parts.
  const pid_t flooding = agent_host_pid(2);
  ASSERT_GT(flooding, 0);
  ASSERT_EQ(::kill(flooding, SIGKILL), 0);
  ASSERT_TRUE(sup.wait_for_line("agent process exited; respawning it", std::chrono::seconds(30))) << sup.out();
  ASSERT_TRUE(sup.wait_for_line("agent.respawn.exhausted", std::chrono::seconds(90))) << sup.out();
  std::size_t exits = 1;  // the last, which was given up
  for (const auto& line : sup.lines())
    if (line.find("agent process exited; respawning it") != std::string::npos) ++exits;
  const std::string err = agent_errors();
  std::size_t last_words = 0;
  for (std::size_t at = err.find("LAST WORDS of run "); at != std::string::npos; at = err.find("LAST WORDS of run ", at + 1))
    ++last_words;
  EXPECT_GE(last_words, 2u) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  EXPECT_EQ(last_words, exits - 1) << "every crashed run's last words, the killed flooding run aside";
  const std::string out = brelk::read_whole_file(dir / "agent-stdout.log", UINT64_MAX).value_or("");
  EXPECT_TRUE(out.starts_with("OUT run ")) << out.substr(0, 300);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "only the last run's output";
  EXPECT_FALSE(fs::exists(dir / "agent-stdout.log.1"));

  sup.signal(SIGTERM);
  auto status = sup.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << sup.out() << sup.err();
}

// The supervisor killed at each step of making a principal's directory and
// a missing parent of it (strace turns the step's system call into a
// SIGKILL): nothing is left under either name but the finished directory,
// so the next start succeeds, its principal reaches its directory, and no
// making directory is left behind.
TEST_F(SupervisorGraph, ASupervisorKilledAtEachStepOfMakingADirectoryLeavesNothingThatRefusesTheNextStart) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing: run scripts/install-deps --test";
  stub("agent", "#!/bin/sh\nexec sleep 1000\n");
  const fs::path parent = dir_ / "eib", state = parent / "a1";
  const auto with_eib = [&] {
    auto o = agent_options("agent");
    o.set("VESK_LOG", "info");
    std::ofstream(dir_ / "config.toml", std::ios::app)
        << "[agents.eib]\neib_bin = \"/no/e\"\nstate_dir = \"" << state.string() << "\"\n";
    return o;
  };
  // Each step is the first call of its kind on the directory, under its
  // making name or its own.
  struct Step {
    fs::path made;        // the directory being made
    fs::path making;      // the name it is made under
    const char* call;     // the step, killed as it is entered
  };
  const fs::path parent_making = dir_ / ".eib.making", state_making = parent / ".a1.making";
  const Step steps[] = {
      {parent, parent_making, "mkdir"},    {parent, parent_making, "fchmod"},   {parent, parent_making, "renameat2"},
      {state, state_making, "mkdir"},      {state, state_making, "fchmod"},     {state, state_making, "fchown"},
      {state, state_making, "renameat2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.made.string() + " " + step.call);
    fs::remove_all(parent);
    {
      Daemon killed("/usr/bin/strace",
                    {"-f", "-qq", "-o", "/dev/null", "-P", step.making.string(), "-P", step.made.string(), "-e",
                     std::string("trace=") + step.call, "-e", std::string("inject=") + step.call + ":signal=KILL:when=1",
                     "--", e2e::manager_bin(), "supervisor", "run"},
                    with_eib());
      auto status = killed.wait_exit(std::chrono::seconds(60));
      ASSERT_TRUE(status) << killed.out();
      ASSERT_EQ(*status, 128 + SIGKILL) << killed.out() << killed.err();
    }
    // Under its own name there is nothing, or the directory whole.
    struct stat st {};
    if (::lstat(step.made.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0711u) << "only a parent can have been renamed into place";
      EXPECT_EQ(step.made, parent);
    }

    Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, with_eib());
    ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
    const std::uint32_t cred = principal_uid(sup, "cred_uid");
    ASSERT_GE(cred, 60000u) << sup.out();
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, cred);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(test_support::as_uid(cred, [&] {
                const int fd = ::open((state / "state.enc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) return errno;
                ::close(fd);
                return ::unlink((state / "state.enc").c_str()) == 0 ? 0 : errno;
              }),
              0)
        << "the principal reaches its directory";
    EXPECT_FALSE(fs::exists(parent_making));
    EXPECT_FALSE(fs::exists(state_making));
    sup.signal(SIGTERM);
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sup.out() << sup.err();
  }
}

// The band gives a principal only a uid no process of the host runs under,
// and finds those processes in /proc: a supervisor whose /proc shows only a
// PID namespace of its own (started with `unshare --mount-proc`), or a file
// system laid over /proc, refuses to start, says why and how to start it,
// and leaves nothing made.
TEST_F(SupervisorGraph, ASupervisorWhoseProcCannotShowTheHostsProcessesRefusesToStart) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (util-linux)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"a /proc of its own PID namespace",
       {"--pid", "--fork", "--mount", "--mount-proc", "--", e2e::manager_bin(), "supervisor", "run"},
       "/proc shows only the processes of a PID namespace of its own (one mounted for it, as `unshare "
       "--mount-proc` does), not the host's: it lists no kernel thread"},
      {"a file system over /proc",
       {"--mount", "--", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" supervisor run",
        e2e::manager_bin()},
       "/proc is not the kernel's process file system (another file system, type 0x1021994, covers it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon sup("/usr/bin/unshare", c.args, options("orch-ready"));
    auto status = sup.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << sup.out() << sup.err();
    EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: this supervisor's /proc cannot "
                             "show the host's processes: " + std::string(c.why)),
              std::string::npos)
        << sup.err();
    EXPECT_NE(sup.err().find("`unshare --pid --mount --ipc --fork -- brelk-manager supervisor run` (without "
                             "--mount-proc)"),
              std::string::npos)
        << sup.err();
    EXPECT_EQ(sup.out().find("allocated the unseal orchestrator"), std::string::npos) << sup.out();
    EXPECT_FALSE(fs::exists(ipc_));
    EXPECT_FALSE(fs::exists(orch_));
  }
}

// The shared-uid opt-out decides only what a root supervisor does with the
// principals of its orchestrator and agents. A supervisor that is not root,
// with no agents, never reads it: it starts whatever the variable holds (a
// malformed value, or one set in production mode). As root the same values
// refuse the launch before the orchestrator is started.
TEST(SupervisorSharedUidOptOut, IsReadOnlyWhereItDecidesSomething) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path dir = root.path();
  const bool as_root = ::geteuid() == 0;
  constexpr std::uint32_t kNobody = 65534;
  const std::uint32_t plain_uid = as_root ? kNobody : ::geteuid();
  // Made by the orchestrator itself when its supervisor gives it no
  // principal of its own.
  std::ofstream(dir / "orch") << "#!/bin/sh\nd=\"$VESK_ORCH_SOCKET_DIR/ready\"\nmkdir -p \"$d\"\n"
                                 ": > \"$d/.orch_ready\"\nexec sleep 1000\n";
  ::chmod((dir / "orch").c_str(), 0755);
  // One tree for each supervisor's uid.
  auto config = [&](const std::string& name) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    std::ofstream(home / "config.toml") << "employee_id = \"emp\"\norg_id = \"org\"\nipc_dir = \"" << (home / "ipc").string()
                                        << "\"\n[orchestrator]\nsocket_dir = \"" << (home / "orch").string()
                                        << "\"\nidp_endpoint = \"https://idp.example\"\nzeroize_timer_secs = 60\n"
                                           "orch_bin = \""
                                        << (dir / "orch").string() << "\"\n";
    ::chmod((home / "config.toml").c_str(), 0644);
    return (home / "config.toml").string();
  };
  const std::string plain_config = config("plain");
  const std::string root_config = config("root");
  if (as_root) {
    ASSERT_EQ(::chown((dir / "plain").c_str(), kNobody, kNobody), 0);
  }

  struct Case {
    const char* name;
    const char* value;
    bool production;
    std::string refusal;
  } cases[] = {
      {"malformed", "maybe", false, "VESK_DEV_ALLOW_SHARED_UID"},
      {"production", "1", true,
       "VESK_DEV_ALLOW_SHARED_UID is set while VESK_PRODUCTION_MODE=1 \u2014 refusing to start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ProcessOptions o;
    o.set("VESK_DEV_ALLOW_SHARED_UID", c.value);
    if (c.production) o.set("VESK_PRODUCTION_MODE", "1");
    else o.remove("VESK_PRODUCTION_MODE");
    for (const char* name : {"BRELK_CONFIG", "VESK_LOG", "VESK_ALLOW_UNHARDENED_DEV", "VESK_DEV_ALLOW_NO_SANDBOX",
                             "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS"})
      o.remove(name);
    {
      auto plain = o;
      plain.set("BRELK_AGENT_CONFIG", plain_config);
      if (as_root) plain.uid = plain_uid;
      Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, plain);
      ASSERT_TRUE(sup.wait_for_line("supervisor graph launched", std::chrono::seconds(60))) << sup.out() << sup.err();
      sup.signal(SIGTERM);
      auto status = sup.wait_exit(std::chrono::seconds(60));
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 0) << sup.out() << sup.err();
    }
    if (as_root) {
      o.set("BRELK_AGENT_CONFIG", root_config);
      Daemon sup(e2e::manager_bin(), {"supervisor", "run"}, o);
      auto status = sup.wait_exit(std::chrono::seconds(60));
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 1) << sup.out() << sup.err();
      EXPECT_NE(sup.err().find("graph launch failed: Configuration validation failed: "), std::string::npos) << sup.err();
      EXPECT_NE(sup.err().find(c.refusal), std::string::npos) << sup.err();
      EXPECT_EQ(sup.out().find("Orchestrator ready"), std::string::npos) << sup.out();
    }
  }
}

}  // namespace supervisor_graph_test
