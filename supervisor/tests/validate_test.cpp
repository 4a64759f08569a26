// Completion from the environment, validation, the reserved names, the
// program check and the launch list.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "env_guard.hpp"
#include "supervisor/config.hpp"

namespace {

using namespace vesk_supervisor::config;
namespace fs = std::filesystem;

// Builds an entry that validate() accepts as it stands: a pool of 2 under a cap of 2. uuid_byte
// fills the whole auth_uuid, so two entries in one configuration need different bytes as well as
// different ids, or the second is refused as a duplicate.
AgentConfig agent(std::string id, std::uint8_t uuid_byte = 1) {
  AgentConfig a;
  a.agent_id = std::move(id);
  a.auth_uuid.bytes.fill(uuid_byte);
  a.agent_class = "web";
  a.pool_size = 2;
  a.max_assemblers = 2;
  return a;
}

// The two required ids and nothing else. Each test adds the fault it is about to this base, so a
// refusal can be put down to that fault.
SupervisorConfig valid() {
  SupervisorConfig c;
  c.employee_id = "emp";
  c.org_id = "org";
  return c;
}

// Folds both outcomes into one string, so that a table row can expect acceptance and refusal
// alike. "<ok>" stands for a configuration that validate() accepted.
std::string refusal(const SupervisorConfig& c) {
  auto r = c.validate();
  return r ? "<ok>" : r.error().message();
}

TEST(EnvOverrides, BlankFieldsTakeTheVariableAsSetAndTheFileWins) {
  // The live environment says otherwise: only the captured settings count.
  test_support::EnvGuard env;
  env.set("VESK_SUPERVISOR_EMPLOYEE_ID", "live");
  SupervisorConfig c;
  // The blanks around from-env are part of the expected result: the variable is taken untrimmed,
  // although a field of nothing but blanks counts as unset.
  c.settings = std::make_shared<const brelk::env::Snapshot>(
      brelk::env::Snapshot{{"VESK_SUPERVISOR_EMPLOYEE_ID", " from-env "}, {"VESK_SUPERVISOR_ORG_ID", "org-env"}});
  // U+3000 takes three bytes in UTF-8, so a blank check that looked at single ASCII bytes would
  // keep this value and ignore the variable.
  c.employee_id = " \t\u3000";  // Unicode White_Space counts as blank
  c.org_id = "org-file";
  c.apply_env_overrides();
  EXPECT_EQ(c.employee_id, " from-env ");
  EXPECT_EQ(c.org_id, "org-file");

  // A variable that is set but empty leaves the field empty, and it is then validate() that
  // refuses. org_id is not set here either, so the text also shows that employee_id is checked
  // first.
  SupervisorConfig empty;
  empty.settings =
      std::make_shared<const brelk::env::Snapshot>(brelk::env::Snapshot{{"VESK_SUPERVISOR_EMPLOYEE_ID", ""}});
  empty.apply_env_overrides();
  EXPECT_EQ(empty.employee_id, "");
  EXPECT_EQ(refusal(empty),
            "employee_id is required: set it in config.toml or via the VESK_SUPERVISOR_EMPLOYEE_ID environment "
            "variable");
  SupervisorConfig bad;
  // The byte 0xff occurs in no valid UTF-8 text. Such a value must not reach the field, not even
  // in part.
  bad.settings =  // not UTF-8: unset
      std::make_shared<const brelk::env::Snapshot>(brelk::env::Snapshot{{"VESK_SUPERVISOR_EMPLOYEE_ID", "\xff"}});
  bad.apply_env_overrides();
  EXPECT_EQ(bad.employee_id, "");
}

TEST(Validate, ChecksInOrderWithExactTexts) {
  SupervisorConfig no_org = valid();
  // Blanks alone count as missing here as well. The base already holds an employee_id, so the
  // check gets as far as org_id.
  no_org.org_id = "  ";
  EXPECT_EQ(refusal(no_org),
            "org_id is required: set it in config.toml or via the VESK_SUPERVISOR_ORG_ID environment variable \u2014 "
            "refusing to start with no org_id rather than risk filing manifests under an empty path segment (#516)");

  SupervisorConfig rel = valid();
  // registration is optional and its directory is checked only when the section is present; the
  // other tests pass without one.
  rel.registration.emplace();
  // The line feed shows how the message quotes a value: it comes out as a backslash and an n,
  // which keeps the refusal on one line.
  rel.registration->keystore_dir = "keys\n";
  EXPECT_EQ(refusal(rel),
            "registration.keystore_dir = \"keys\\n\" must be an ABSOLUTE path. It is the parent of every agent's "
            "sealed-key directory and root creates and chowns children under it; a relative path resolves against "
            "the supervisor's cwd, which is `/` under launchd.");

  // Rows are tried on one agent each. {9, 0} breaks both ranges and reports pool_size, so that is
  // checked first; {4, 2} has both values in range and fails only on the comparison; {2, 2} and
  // {8, 8} show that a pool may equal its cap and that 8 is still allowed.
  struct Pool {
    int pool, max;
    std::string want;
  } pools[] = {
      {0, 2, "agent a1: pool_size must be 1..=8, got 0"},
      {9, 0, "agent a1: pool_size must be 1..=8, got 9"},
      {2, 9, "agent a1: max_assemblers must be 1..=8, got 9"},
      {2, 0, "agent a1: max_assemblers must be 1..=8, got 0"},
      {4, 2,
       "agent a1: pool_size 4 exceeds max_assemblers 2 - declare a pool that fits its own policy cap rather than "
       "relying on a silent clamp"},
      {2, 2, "<ok>"},
      {8, 8, "<ok>"},
  };
  for (const auto& p : pools) {
    SupervisorConfig c = valid();
    c.agents.push_back(agent("a1"));
    // The table holds int and the field one byte, so a new row must stay within 0 to 255: 256
    // would become 0 here and test something else.
    c.agents[0].pool_size = static_cast<std::uint8_t>(p.pool);
    c.agents[0].max_assemblers = static_cast<std::uint8_t>(p.max);
    EXPECT_EQ(refusal(c), p.want);
  }

  // An agent's problem comes before a template's; templates have their label.
  SupervisorConfig both = valid();
  // 9 is over the range and also over the cap of 2. The expected text is the range one, so the
  // range is checked before pool and cap are compared.
  AgentTemplate t;
  t.agent_class = "web";
  t.pool_size = 9;
  t.max_assemblers = 2;
  both.agent_templates.push_back(t);
  EXPECT_EQ(refusal(both), "agent_template web: pool_size must be 1..=8, got 9");
  // The faulty template stays in place while a faulty agent is added, so the next refusal shows
  // which of the two is reported first.
  both.agents.push_back(agent("a1"));
  // HOME may be forwarded, so the check has to go past it and name the second entry.
  both.agents[0].env_passthrough = {"HOME", "VESK_X"};
  EXPECT_TRUE(refusal(both).starts_with("agent a1: env_passthrough names \"VESK_X\" \u2014 refused. VESK_X is in the "
                                        "RESERVED VESK_/BRELK_ PLATFORM NAMESPACE."))
      << refusal(both);
}

// Both keys must be unique over the whole agent list. The refusal names the later entry, and for a
// shared auth_uuid also the agent that had it first.
TEST(Validate, TwoAgentsMayNotShareAnAgentIdOrAnAuthUuid) {
  SupervisorConfig same_id = valid();
  // The two a1 entries are not neighbours, so comparing each entry with the one before it would
  // miss them. The bytes 1, 2 and 3 keep the auth_uuid check out of the result.
  same_id.agents = {agent("a1", 1), agent("a2", 2), agent("a1", 3)};
  EXPECT_EQ(refusal(same_id),
            "agent a1: agent_id is already used by an earlier [[agents]] entry \u2014 every per-agent directory, "
            "socket, principal and process group is keyed by agent_id. Give each agent its own.");

  SupervisorConfig same_uuid = valid();
  // The ids differ, so only the auth_uuid can clash. Sixteen bytes of 0xab print as the 32 hex
  // digits in the text.
  same_uuid.agents = {agent("a1", 0xab), agent("a2", 0xab)};
  EXPECT_EQ(refusal(same_uuid),
            "agent a2: auth_uuid abababababababababababababababab is already used by agent a1 \u2014 it names the "
            "agent's identity, sealed-key directory and unseal socket. Give each agent its own.");

  // The entry's own checks come first; templates are not compared.
  same_uuid.agents[1].pool_size = 0;
  // a2 now has two faults, a pool of 0 and the shared auth_uuid. The pool is reported, so an
  // entry's own ranges are checked before it is compared with others.
  EXPECT_EQ(refusal(same_uuid), "agent a2: pool_size must be 1..=8, got 0");
  SupervisorConfig templates = valid();
  AgentTemplate t;
  t.agent_class = "web";
  // A pool of 1 under a cap of 1 is the lower end of both ranges, so the pair below can fail only
  // by being compared with each other.
  t.pool_size = t.max_assemblers = 1;
  templates.agent_templates = {t, t};
  EXPECT_EQ(refusal(templates), "<ok>");
}

// The names listed in full also begin with VESK_, so they must be looked up before the prefixes.
// The other way round, each would get the general namespace reason and lose the specific one.
TEST(ReservedNames, ExactNamesThenPrefixes) {
  // The last rows mark the edges of the prefix match: VESK and BRELK lack the underscore, and
  // vesk_x differs in case, so all three may be forwarded, while VESK_ with nothing after it is
  // already reserved.
  struct Row {
    std::string name;
    std::string reason_start;  // empty: may be forwarded
  } rows[] = {
      {"VESK_EIB_DEV_SEED_BEARER", "VESK_EIB_DEV_SEED_BEARER is a SUPERVISOR-HELD ACTION-LANE CREDENTIAL."},
      {"VESK_ASSEMBLER_RSV_AUTH_TOKEN", "VESK_ASSEMBLER_RSV_AUTH_TOKEN is a SUPERVISOR-HELD ACTION-LANE CREDENTIAL."},
      {"VESK_AGENT_SOCKET_DIR", "VESK_AGENT_SOCKET_DIR is AUTHORED PER-SPAWN BY THE SUPERVISOR."},
      {"VESK_AGENT_INSTANCE_ID", "VESK_AGENT_INSTANCE_ID is AUTHORED PER-SPAWN BY THE SUPERVISOR."},
      {"VESK_EGRESS_BROKER_SOCKET", "VESK_EGRESS_BROKER_SOCKET is AUTHORED PER-SPAWN BY THE SUPERVISOR."},
      {"VESK_SDK_EXPECTED_PEER_UID", "VESK_SDK_EXPECTED_PEER_UID is AUTHORED PER-SPAWN BY THE SUPERVISOR."},
      {"VESK_", "VESK_ is in the RESERVED VESK_/BRELK_ PLATFORM NAMESPACE."},
      {"BRELK_TOKEN", "BRELK_TOKEN is in the RESERVED VESK_/BRELK_ PLATFORM NAMESPACE."},
      {"VESK", ""},
      {"BRELK", ""},
      {"vesk_x", ""},
      {"HOME", ""},
  };
  for (const auto& r : rows) {
    auto reason = reserved_agent_env_reason(r.name);
    // The empty string needs its own branch, since every text starts with it: starts_with alone
    // would accept a reason where none may be given.
    if (r.reason_start.empty()) {
      EXPECT_FALSE(reason) << r.name;
    } else {
      // ASSERT leaves the test here, so the lines that read through the optional, including the
      // full-text check after the loop, are not reached with an empty one.
      ASSERT_TRUE(reason) << r.name;
      EXPECT_TRUE(reason->starts_with(r.reason_start)) << *reason;
    }
  }
  EXPECT_EQ(*reserved_agent_env_reason("VESK_EGRESS_BROKER_SOCKET"),
            "VESK_EGRESS_BROKER_SOCKET is AUTHORED PER-SPAWN BY THE SUPERVISOR. A configured value would be a stale "
            "copy \u2014 it can name another seat's socket, and for VESK_EGRESS_BROKER_SOCKET it breaks the contract "
            "that the variable being present means a broker is bound for THIS agent. Remove it; the supervisor "
            "already sets it.");
}

TEST(InterpreterStem, BareInterpretersOnly) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"/usr/bin/python3.11", "python3"}, {"/bin/sh", "sh"},      {"/usr/bin/node", "node"},
      {"nodejs", "nodejs"},               {"/x/python3.12.1", "python3.12"},
      {"/usr/local/bin/Python3", std::nullopt}, {"/usr/bin/python2", std::nullopt}, {"/bin/zsh", std::nullopt},
      {"/home/u/.bashrc", std::nullopt},  {"/opt/bash.d/run", std::nullopt},     {"", std::nullopt},
      {"/x/..", std::nullopt},            {"/usr/bin/perl.exe", "perl"},
      {"/usr/bin/node/", "node"},         {"/usr/bin/bash/.", "bash"},         {"/", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [path, stem] : rows) EXPECT_EQ(bare_interpreter_stem(path), stem) << path;
}

TEST(LaunchList, LowerCaseHexInFileOrder) {
  SupervisorConfig c = valid();
  // No agents give an empty string, not a lone separator.
  EXPECT_EQ(auth_uuid_launch_list(c), "");
  // 0xAB checks for lower-case digits, and 0x01 checks that each byte keeps its leading zero.
  // Without it the second id would be 16 digits long instead of 32.
  c.agents = {agent("a", 0xAB), agent("b", 0x01)};
  // replace() overwrites all 32 letters, so the left side is simply the ab text. Starting from a
  // std::string is what lets + join the literals.
  EXPECT_EQ(auth_uuid_launch_list(c), std::string(32, 'a').replace(0, 32, "abababababababababababababababab") + "," +
                                          "01010101010101010101010101010101");
}

// A private directory with files to name.
class ExecTargets : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time apart, and the
  // removal clears what an earlier run with the same id left behind. adir is there to be named
  // where a file is expected.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("supervisor-exec-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin1");
    fs::create_directories(dir_ / "bin2");
    fs::create_directories(dir_ / "adir");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the file is complete before its
  // path is returned. No execute bit is set, and the checks below still accept such files: they
  // ask for a file, not for permission to run it.
  std::string file(const std::string& name) {
    std::ofstream(dir_ / name) << "x";
    return (dir_ / name).string();
  }
  // Only builds the path. It stays missing as long as no test passes the same name to file().
  std::string missing(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(ExecTargets, OrchestratorSearchOrder) {
  // The double colon leaves an empty entry between bin1 and bin2, which means the current
  // directory. The first expectation therefore also needs the test to start where no
  // vesk-unseal-orch lies.
  std::optional<std::string> path = (dir_ / "bin1").string() + "::" + (dir_ / "bin2").string();
  EXPECT_FALSE(existing_orchestrator_exec(std::nullopt, std::nullopt, path));
  const std::string second = file("bin2/vesk-unseal-orch");
  EXPECT_EQ(existing_orchestrator_exec(std::nullopt, std::nullopt, path), fs::path(second));
  // A bare orch_bin is looked up on PATH under the standard name.
  EXPECT_EQ(existing_orchestrator_exec(std::nullopt, fs::path("other-name"), path), fs::path(second));
  // An empty entry stands for the current directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it must be put back before TearDown
  // removes this one. The check in between is an EXPECT for that reason: an ASSERT would return
  // early and skip the restore.
  fs::current_path(dir_ / "bin2");
  // The trailing colon adds the empty entry. The result is the bare relative name, without a
  // directory in front.
  path = (dir_ / "bin1").string() + ":";
  EXPECT_EQ(existing_orchestrator_exec(std::nullopt, std::nullopt, path), fs::path("vesk-unseal-orch"));
  fs::current_path(cwd);
  EXPECT_FALSE(existing_orchestrator_exec(std::nullopt, std::nullopt, std::nullopt));
  // The check of a configuration searches the PATH its settings hold.
  SupervisorConfig c = valid();
  // The base has no agents, so the orchestrator alone decides the outcome. With the empty snapshot
  // that follows, the same check fails whatever PATH the test process itself has.
  c.settings = std::make_shared<const brelk::env::Snapshot>(brelk::env::Snapshot{{"PATH", (dir_ / "bin2").string()}});
  EXPECT_TRUE(c.check_exec_targets());
  c.settings = std::make_shared<const brelk::env::Snapshot>();
  EXPECT_FALSE(c.check_exec_targets());
  // multicall_bin alone decides when set.
  const std::string orch = file("orch");
  // orch exists, yet nothing is found: a missing multicall_bin is not made good by falling back to
  // orch_bin.
  EXPECT_FALSE(existing_orchestrator_exec(fs::path(missing("mc")), fs::path(orch), std::nullopt));
  EXPECT_EQ(existing_orchestrator_exec(fs::path(orch), std::nullopt, std::nullopt), fs::path(orch));
  // The capture has to exist before the calls whose events are checked. The calls above already
  // used orch_bin or PATH, and their events are not meant to count.
  brelk::log::Capture cap;
  EXPECT_EQ(existing_orchestrator_exec(std::nullopt, fs::path(orch), std::nullopt), fs::path(orch));
  auto events = cap.find("orchestrator: using configured orch_bin");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, brelk::log::Level::Debug);
  EXPECT_EQ(events[0].target, "vesk_supervisor::graph");
  EXPECT_EQ(events[0].get("path"), orch);
  // Unlike the search above, this one has an answer even when nothing is configured: the bare
  // name, left for a later PATH lookup, with one event to say so.
  EXPECT_EQ(resolve_orchestrator_program(std::nullopt), fs::path("vesk-unseal-orch"));
  EXPECT_EQ(cap.find("orchestrator: falling back to $PATH lookup of vesk-unseal-orch").size(), 1u);
}

// The check gathers problems instead of stopping at the first, with the orchestrator first and
// then the agents in file order. The first configuration has six from a1 and one from b1, which
// makes the 7 in the heading.
TEST_F(ExecTargets, EveryProblemIsListed) {
  SupervisorConfig c = valid();
  c.orchestrator.orch_bin = fs::path(file("orch"));
  AgentConfig a = agent("a1");
  a.auth_bin = missing("auth");
  a.tqs_precompute_bin = missing("pre");
  a.tqs_jit_bin = missing("jit");
  // The quote in the name must appear escaped in the message, as the backslash in the expected
  // text shows.
  a.assembler_bin = missing("asm\"x");
  // This file exists and is still listed: python3.11 has the stem python3, a bare interpreter.
  a.agent_bin = file("python3.11");
  a.eib = EibConfig{missing("eib"), "/s", {}, {}, {}};
  a.attach = AttachConfig{missing("attach")};
  AgentConfig b = agent("b1", 2);
  // An existing multicall_bin replaces the separate daemons, so the missing auth_bin and eib_bin
  // of this agent give no lines. agent_bin is still checked.
  b.multicall_bin = fs::path(file("mc"));
  b.auth_bin = missing("ignored");
  b.eib = EibConfig{missing("ignored-eib"), "/s", {}, {}, {}};
  // A directory at the path counts as not existing, because a regular file is needed.
  b.agent_bin = (dir_ / "adir").string();
  c.agents = {a, b};
  auto r = c.check_exec_targets();
  ASSERT_FALSE(r);
  const std::string d = dir_.string();
  EXPECT_EQ(r.error().message(),
            "7 exec target(s) named by this config do not exist:"
            "\n  - agent a1: auth_bin = \"" + d + "/auth\" does not exist. If this host installed the single "
            "multi-call executable, set `multicall_bin` on this agent to that executable's path -- these four are "
            "then not used at all."
            "\n  - agent a1: tqs_precompute_bin = \"" + d + "/pre\" does not exist. If this host installed the "
            "single multi-call executable, set `multicall_bin` on this agent to that executable's path -- these "
            "four are then not used at all."
            "\n  - agent a1: tqs_jit_bin = \"" + d + "/jit\" does not exist. If this host installed the single "
            "multi-call executable, set `multicall_bin` on this agent to that executable's path -- these four are "
            "then not used at all."
            "\n  - agent a1: assembler_bin = \"" + d + "/asm\\\"x\" does not exist. If this host installed the "
            "single multi-call executable, set `multicall_bin` on this agent to that executable's path -- these "
            "four are then not used at all."
            "\n  - agent a1: eib_bin = \"" + d + "/eib\" does not exist (same remedy: set `multicall_bin`)"
            "\n  - agent a1: agent_bin = \"" + d + "/python3.11\" is a bare interpreter (\"python3\"). Measuring it "
            "is not code identity -- the gate would hash the interpreter and pass while the script it runs went "
            "unchecked. Point agent_bin at a directly-executable bundle (ADR-0063 D-63-2)."
            "\n  - agent b1: agent_bin = \"" + d + "/adir\" does not exist. This one is YOUR runtime -- VESK does "
            "not ship it and `multicall_bin` does not cover it. It must be a directly-executable bundle (ADR-0063 "
            "D-63-2), not a script handed to an interpreter.");

  SupervisorConfig orch = valid();
  // orch2 exists, but multicall_bin is set and missing, so the orchestrator is refused all the
  // same. The text still prints both paths.
  orch.orchestrator.multicall_bin = fs::path(missing("mc-missing"));
  orch.orchestrator.orch_bin = fs::path(file("orch2"));
  AgentConfig m = agent("m1");
  // A missing multicall_bin gives one line for the whole agent in place of one for each daemon.
  m.multicall_bin = fs::path(missing("gone"));
  m.agent_bin = file("agent");
  orch.agents = {m};
  EXPECT_EQ(orch.check_exec_targets().error().message(),
            "2 exec target(s) named by this config do not exist:"
            "\n  - [orchestrator]: no unseal-orchestrator executable found. Tried, in order: multicall_bin (" + d +
            "/mc-missing), orch_bin (" + d + "/orch2), a sibling of this binary, then $PATH. On a single-image "
            "install set `multicall_bin` under [orchestrator] to THIS executable's own path -- the `unseal-orch` "
            "role is compiled into it."
            "\n  - agent m1: multicall_bin " + d + "/gone does not exist, and with it set every VESK daemon for "
            "this agent is spawned from it");
  // With multicall_bin gone the existing orch_bin counts again. Together with a real multicall_bin
  // for m1, that clears both problems.
  orch.orchestrator.multicall_bin.reset();
  orch.agents[0].multicall_bin = fs::path(file("here"));
  EXPECT_TRUE(orch.check_exec_targets());
}

}  // namespace
