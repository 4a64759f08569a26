// `brelk-manager supervisor run` as a real process, up to the configuration
// loader: every refusal ends as "Error: configuration error: …" and status 1,
// a fault reading the file as a plain error.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process.hpp"

namespace supervisor_config_test {

namespace fs = std::filesystem;

// Refusals reach the process through the service-scope gate, which frames
// them; other failures come out as a supervisor failure.
const std::string kRefused = "Error: REFUSING TO SERVE: configuration error: ";
const std::string kTail =
    "\n\nThe daemon is NOT starting, deliberately. This is a configuration refusal, not a crash: the same file will "
    "fail the same way on every restart, so restarting cannot clear it. Fix the configuration, then start the job "
    "again.\n";

class SupervisorConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brelk-e2e-supervisor-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& text, const std::string& name = "config.toml") {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::string file(const std::string& name) { return write("x", name); }
  std::string missing(const std::string& name) { return (dir_ / name).string(); }

  e2e::Result supervisor(std::vector<std::pair<std::string, std::string>> env) {
    e2e::Options o;
    o.env = std::move(env);
    o.unset = {"BRELK_CONFIG", "BRELK_AGENT_CONFIG", "VESK_SUPERVISOR_EMPLOYEE_ID", "VESK_SUPERVISOR_ORG_ID",
               "VESK_LOG"};
    for (const auto& [k, v] : o.env) std::erase(o.unset, k);
    return e2e::run(e2e::manager_bin(), {"supervisor", "run"}, o);
  }

  // A file that passes the reader and validation, with these agents. Its
  // directories are the test's own: a start that passes validation claims
  // ipc_dir, and a shared one such as /run/brelk would be claimed by every
  // such test at once, and by a host that runs on this machine.
  std::string config(const std::string& agents, const std::string& orchestrator_bin = "") {
    return "employee_id = \"emp\"\norg_id = \"org\"\nipc_dir = \"" + (dir_ / "run/brelk").string() +
           "\"\n[orchestrator]\nsocket_dir = \"" + (dir_ / "run/orch").string() +
           "\"\nidp_endpoint = \"https://idp\"\nzeroize_timer_secs = 60\n"
           "multicall_bin = \"" +
           (orchestrator_bin.empty() ? std::string(e2e::manager_bin()) : orchestrator_bin) + "\"\n" + agents;
  }
  std::string agent(const std::string& id, const std::string& uuid, const std::string& bins,
                    const std::string& agent_bin) {
    return "[[agents]]\nagent_id = \"" + id + "\"\nauth_uuid = \"" + uuid +
           "\"\nagent_class = \"c\"\npool_size = 1\nmax_assemblers = 1\n" + bins + "agent_bin = \"" + agent_bin +
           "\"\n";
  }
  std::string bins(const std::string& prefix) {
    return "auth_bin = \"" + prefix + "a\"\ntqs_precompute_bin = \"" + prefix + "b\"\ntqs_jit_bin = \"" + prefix +
           "c\"\nassembler_bin = \"" + prefix + "d\"\n";
  }
  std::string multicall() { return "multicall_bin = \"" + std::string(e2e::manager_bin()) + "\"\n" + bins("/no/"); }

  fs::path dir_;
};

TEST_F(SupervisorConfig, AMissingTopLevelKeyIsExplained) {
  const std::string p = write("ipc_dir = \"/run/brelk\"\n");
  auto r = supervisor({{"BRELK_AGENT_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefused + "failed to parse config at " + p +
                       ": required key `orchestrator` is missing from the top level (before any [table] header).\n\n"
                       "No line number is given because a missing key has no position in the file. TOML reports the "
                       "absence against the section the key was expected in, so any line it names is the start of "
                       "that section \u2014 not a mistake on that line." + kTail);
  EXPECT_NE(r.out.find("vesk-supervisor starting in console mode"), std::string::npos) << r.out;
}

TEST_F(SupervisorConfig, ValidationRefusals) {
  // An orchestrator that exits at once ends the launch that follows a load
  // that passed, rather than leave a supervisor serving.
  std::string text = config("", "/bin/false");
  text.replace(text.find("org_id = \"org\""), 14, "org_id = \" \"");
  const std::string p = write(text);
  auto r = supervisor({{"BRELK_AGENT_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefused + "invalid config at " + p +
                       ": org_id is required: set it in config.toml or via the VESK_SUPERVISOR_ORG_ID environment "
                       "variable \u2014 refusing to start with no org_id rather than risk filing manifests under an "
                       "empty path segment (#516)" + kTail);
  // The environment fills the blank value.
  auto filled = supervisor({{"BRELK_AGENT_CONFIG", p}, {"VESK_SUPERVISOR_ORG_ID", "org-env"}});
  EXPECT_EQ(filled.err.find("configuration error"), std::string::npos) << filled.err;
  EXPECT_NE(filled.out.find("supervisor config loaded"), std::string::npos) << filled.out;
  EXPECT_NE(filled.out.find("org=org-env"), std::string::npos) << filled.out;
}

TEST_F(SupervisorConfig, TwoAgentsSharingAnAuthUuidAreRefused) {
  const std::string uuid = "0123456789ABCDEF0123456789abcdef";
  const std::string p = write(config(agent("a1", uuid, multicall(), e2e::manager_bin()) +
                                     agent("a2", "{01234567-89ab-cdef-0123-456789abcdef}", multicall(),
                                           e2e::manager_bin())));
  auto r = supervisor({{"BRELK_AGENT_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefused + "invalid config at " + p +
                       ": agent a2: auth_uuid 0123456789abcdef0123456789abcdef is already used by agent a1 \u2014 it "
                       "names the agent's identity, sealed-key directory and unseal socket. Give each agent its "
                       "own." + kTail);
}

TEST_F(SupervisorConfig, ProgramCheckListsEveryProblem) {
  const std::string nb = "\" does not exist. This one is YOUR runtime -- VESK does not ship it and `multicall_bin` "
                         "does not cover it. It must be a directly-executable bundle (ADR-0063 D-63-2), not a script "
                         "handed to an interpreter.";
  const std::string d = dir_.string();
  // One problem.
  const std::string one = write(config(agent("a1", "11111111111111111111111111111111", multicall(), missing("agent"))));
  auto r1 = supervisor({{"BRELK_AGENT_CONFIG", one}});
  EXPECT_EQ(r1.status, 1);
  EXPECT_EQ(r1.err, kRefused + "invalid config at " + one +
                        ": 1 exec target(s) named by this config do not exist:\n  - agent a1: agent_bin = \"" + d +
                        "/agent" + nb + kTail);
  // Two problems, in file order.
  const std::string two =
      write(config(agent("a1", "11111111111111111111111111111111", multicall(), missing("x1")) +
                   agent("a2", "22222222222222222222222222222222", multicall(), missing("x2"))));
  auto r2 = supervisor({{"BRELK_AGENT_CONFIG", two}});
  EXPECT_EQ(r2.err, kRefused + "invalid config at " + two +
                        ": 2 exec target(s) named by this config do not exist:\n  - agent a1: agent_bin = \"" + d +
                        "/x1" + nb + "\n  - agent a2: agent_bin = \"" + d + "/x2" + nb + kTail);
  // Several: the orchestrator, four daemons and a bare interpreter.
  const std::string python = file("python3.11");
  const std::string several = write(
      config(agent("a1", "11111111111111111111111111111111", bins(d + "/gone-"), python), missing("orch")));
  auto r3 = supervisor({{"BRELK_AGENT_CONFIG", several}});
  const std::string four = " does not exist. If this host installed the single multi-call executable, set "
                           "`multicall_bin` on this agent to that executable's path -- these four are then not used "
                           "at all.";
  EXPECT_EQ(r3.err,
            kRefused + "invalid config at " + several +
                ": 6 exec target(s) named by this config do not exist:\n  - [orchestrator]: no unseal-orchestrator "
                "executable found. Tried, in order: multicall_bin (" + d + "/orch), orch_bin (unset), a sibling of "
                "this binary, then $PATH. On a single-image install set `multicall_bin` under [orchestrator] to THIS "
                "executable's own path -- the `unseal-orch` role is compiled into it."
                "\n  - agent a1: auth_bin = \"" + d + "/gone-a\"" + four +
                "\n  - agent a1: tqs_precompute_bin = \"" + d + "/gone-b\"" + four +
                "\n  - agent a1: tqs_jit_bin = \"" + d + "/gone-c\"" + four +
                "\n  - agent a1: assembler_bin = \"" + d + "/gone-d\"" + four +
                "\n  - agent a1: agent_bin = \"" + python + "\" is a bare interpreter (\"python3\"). Measuring it is "
                "not code identity -- the gate would hash the interpreter and pass while the script it runs went "
                "unchecked. Point agent_bin at a directly-executable bundle (ADR-0063 D-63-2)." + kTail);
}

TEST_F(SupervisorConfig, AValidFileIsLoadedAndALaunchFailureIsNoRefusal) {
  const std::string p = write(config(agent("a1", "11111111111111111111111111111111", multicall(), e2e::manager_bin())));
  auto r = supervisor({{"BRELK_AGENT_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("supervisor config loaded employee=emp org=org agents=1"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("configuration error"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: supervisor failed: graph launch failed: ")) << r.err;
}

// A start refused after the launch made its directories leaves none of
// them, the parents it made for ipc_dir and socket_dir included; what was
// there before stays.
TEST_F(SupervisorConfig, ARefusedStartLeavesNoDirectoryItMade) {
  const std::string stub = write("#!/bin/sh\nexit 3\n", "orch");
  fs::permissions(stub, fs::perms(0755));
  const fs::path run = dir_ / "run";
  const std::string p = write("employee_id = \"emp\"\norg_id = \"org\"\nipc_dir = \"" + (run / "brelk-cli/ipc").string() +
                              "\"\n[orchestrator]\nsocket_dir = \"" + (run / "brelk-cli/orch").string() +
                              "\"\nidp_endpoint = \"https://idp\"\nzeroize_timer_secs = 60\nmulticall_bin = \"" + stub +
                              "\"\n");
  auto r = supervisor({{"BRELK_AGENT_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: supervisor failed: graph launch failed: ")) << r.err;
  EXPECT_FALSE(fs::exists(run)) << r.out;
  EXPECT_TRUE(fs::exists(stub));
}

TEST_F(SupervisorConfig, ADirectoryIsAReadFaultNotARefusal) {
  auto r = supervisor({{"BRELK_AGENT_CONFIG", dir_.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: supervisor failed: failed to read config at " + dir_.string() + ": Is a directory (os error 21)\n");
}

TEST_F(SupervisorConfig, TheDeprecatedVariableIsReadWithAWarning) {
  const std::string p = missing("old.toml");
  auto r = supervisor({{"BRELK_CONFIG", p}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefused + "failed to read config at " + p + ": No such file or directory (os error 2)" + kTail);
  EXPECT_NE(r.out.find(" WARN vesk_supervisor::bin_runtime::config_loader: supervisor config path read from the "
                       "deprecated variable name; re-provision this host. Both spellings are accepted for the "
                       "migration window only deprecated=BRELK_CONFIG replacement=BRELK_AGENT_CONFIG"),
            std::string::npos)
      << r.out;
  // Both set: the current name wins, silently.
  auto both = supervisor({{"BRELK_CONFIG", p}, {"BRELK_AGENT_CONFIG", missing("new.toml")}});
  EXPECT_NE(both.err.find(missing("new.toml")), std::string::npos);
  EXPECT_EQ(both.out.find("WARN"), std::string::npos) << both.out;
}

TEST_F(SupervisorConfig, TheNoteAppearsExactlyWhenTheDefaultFileExists) {
  const std::string p = missing("absent.toml");
  const std::string read = kRefused + "failed to read config at " + p + ": No such file or directory (os error 2)";
  auto without = supervisor({{"BRELK_AGENT_CONFIG", p}});
  ASSERT_FALSE(fs::exists("/etc/brelk/vesk/config.toml"));
  EXPECT_EQ(without.err, read + kTail);

  // The default file exists only inside a private mount namespace, on a
  // tmpfs over /etc: the real /etc is never touched.
  const std::string script =
      "mount -t tmpfs tmpfs /etc && mkdir -p /etc/brelk/vesk && : > /etc/brelk/vesk/config.toml && "
      "BRELK_AGENT_CONFIG=\"$1\" \"$2\" supervisor run; echo \"status=$?\"; "
      "BRELK_AGENT_CONFIG=/etc//brelk/vesk/config.toml/ \"$2\" supervisor run";
  e2e::Options o;
  o.unset = {"BRELK_CONFIG", "BRELK_AGENT_CONFIG", "VESK_LOG"};
  auto probe = e2e::run("/usr/bin/unshare", {"-m", "--propagation", "private", "true"}, o);
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  auto r = e2e::run("/usr/bin/unshare",
                    {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", p, e2e::manager_bin()}, o);
  EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find(read +
                       " -- NOTE: an explicit path (BRELK_AGENT_CONFIG?) sent us here, but the platform default "
                       "/etc/brelk/vesk/config.toml exists. If you meant that one, unset BRELK_AGENT_CONFIG (or the "
                       "deprecated BRELK_CONFIG) or point it there." + kTail),
            std::string::npos)
      << r.err;
  // The default path itself, written with doubled and trailing slashes, is
  // the default path: its read failure carries no NOTE.
  EXPECT_NE(r.err.find("\nError: supervisor failed: failed to read config at /etc//brelk/vesk/config.toml/: Not a directory (os error "
                       "20)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists("/etc/brelk"));
}

}  // namespace supervisor_config_test
