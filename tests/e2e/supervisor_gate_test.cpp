// The supervisor role's service-scope gate as a real process: the scope
// marker, the launchd job name and the uid decide whether the supervisor is
// entered, and with which environment. Entering it is seen through its
// configuration refusal of a missing file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"

namespace supervisor_gate_test {

namespace fs = std::filesystem;

// Runs the real manager binary with a chosen argv, job name and uid, then reads the gate's verdict
// from the exit status and standard error. The configuration path handed to a run names a file
// that is not created, so a run that passes the gate still ends by itself, with an error naming
// that path. A run stopped by the gate ends with a refusal worded differently. The fixture's
// gate() starts the runs of the first three tests; the last one goes through unshare, because it
// has to replace /etc.
const std::string kNote = "\nExiting 0 deliberately: this process was started by launchd";

class SupervisorGate : public ::testing::Test {
 protected:
  void SetUp() override {
    missing_ = (dir_ / "absent.toml").string();
  }

  // Runs `supervisor` plus `args`. An empty `job` removes XPC_SERVICE_NAME, while "" sets it to an
  // empty string. With `root` false under a root test, {"run"} becomes `setpriv --reuid=65534
  // --regid=65534 --clear-groups <manager> supervisor run`. With `root` true under a non-root test
  // the run stays the current user, so tests that need root must skip first.
  e2e::Result gate(std::vector<std::string> args, std::optional<std::string> job, bool root,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    e2e::Options o;
    o.env = {{"BRELK_AGENT_CONFIG", missing_}, {"HOME", dir_.string()}};
    for (auto& e : env) o.env.push_back(std::move(e));
    // Removed so that the environment of whoever runs the tests cannot change a result.
    o.unset = {"BRELK_CONFIG", "VESK_LOG"};
    if (job) o.env.emplace_back("XPC_SERVICE_NAME", *job);
    else o.unset.push_back("XPC_SERVICE_NAME");
    args.insert(args.begin(), "supervisor");
    // Not root already: the run is as this user, no switch needed.
    if (root || ::geteuid() != 0) return e2e::run(e2e::manager_bin(), args, o);
    // setpriv wants to be told what happens to the supplementary groups when it changes the gid;
    // clearing them also drops root's.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", e2e::manager_bin()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return e2e::run("/usr/bin/setpriv", wrapped, o);
  }
  // Leaves out the "Error: " prefix, which appears with status 1 but not with status 0. It fits
  // only runs whose configuration path is still missing_.
  std::string entered() const {
    return "REFUSING TO SERVE: configuration error: failed to read config at " + missing_ +
           ": No such file or directory (os error 2)\n\nThe daemon is NOT starting, deliberately.";
  }

  // Must stay declared before dir_, whose initializer calls tmp_.path(): members are initialized
  // in declaration order.
  test_support::TempDir tmp_{"brelk-gate"};
  fs::path dir_ = tmp_.path();
  std::string missing_;
};

TEST_F(SupervisorGate, AdmissionTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs each row as root and as nobody: needs root";
  // Names the kind of message, not the exit status: the same kind can end with 0 or 1.
  enum Outcome { Entered, Privilege, RootWithoutScope, Conflict, Marker };
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> job;
    bool root;
    Outcome outcome;
    // Depends on job and refusal together. Rows with no job, "0" or "" expect 1, and those with
    // the system or the foreign job expect 0. The user job gives 1 for a conflict but 0 for a bad
    // marker.
    int status;
  };
  const std::optional<std::string> unset;
  const std::string user = "com.brelk.agent", sys = "com.brelk.agent.system", other = "org.example.job";
  // The rows also fix which refusal wins. Marker `system` as nobody is Privilege with no job, but
  // Conflict under the user job, so the disagreement is reported ahead of the missing root. A
  // foreign job contradicts no marker: the same argv there is Privilege again.
  const Row rows[] = {
      {{"run"}, unset, true, Entered, 1},
      {{"run"}, unset, false, Entered, 1},
      {{"--daemon-scope", "user", "run"}, "0", true, Entered, 1},
      {{"run", "--daemon-scope=user"}, "", false, Entered, 1},
      {{"run", "--daemon-scope", "system"}, unset, false, Privilege, 1},
      {{"run"}, sys, false, Privilege, 0},
      {{"run", "--daemon-scope=system"}, sys, false, Privilege, 0},
      {{"run", "--daemon-scope", "user"}, sys, true, Conflict, 0},
      {{"run", "--daemon-scope", "user"}, sys, false, Conflict, 0},
      {{"run", "--daemon-scope", "system"}, user, true, Conflict, 1},
      {{"run", "--daemon-scope", "system"}, user, false, Conflict, 1},
      {{"run"}, user, true, RootWithoutScope, 1},
      {{"run", "--daemon-scope", "user"}, user, true, RootWithoutScope, 1},
      {{"run"}, other, true, RootWithoutScope, 0},
      {{"run"}, other, false, Entered, 0},  // a refused configuration exits clean under a foreign job
      {{"run", "--daemon-scope", "system"}, other, false, Privilege, 0},
      {{"run", "--daemon-scope", "System"}, unset, true, Marker, 1},
      {{"run", "--daemon-scope", "System"}, user, false, Marker, 0},
      {{"run", "--daemon-scope"}, other, true, Marker, 0},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    auto r = gate(row.args, row.job, row.root);
    // Set after the run because it quotes that run's standard error; row numbers count from 0.
    SCOPED_TRACE("row " + std::to_string(i) + ": " + r.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out.find("REFUSING"), std::string::npos);
    // Exit 0 is always the launchd path: message, line break, note.
    const std::string head = row.status == 0 ? "" : "Error: ";
    // Compares two booleans, so a note beside status 1 fails just as a missing note beside status
    // 0 does.
    EXPECT_EQ(r.err.find(kNote) != std::string::npos, row.status == 0);
    switch (row.outcome) {
      // Searched for anywhere, while the gate's refusals must open standard error: the gate may
      // print lines of its own before it hands over.
      case Entered: EXPECT_NE(r.err.find(head + entered()), std::string::npos); break;
      case Privilege:
        // 65534 is the uid gate() switches to, so a Privilege row needs `root` false.
        EXPECT_TRUE(r.err.starts_with(head + "REFUSING TO SERVE: the agent-host was started in system scope but this "
                                             "process is not root (euid 65534).\n"));
        break;
      case RootWithoutScope:
        // Dereferences the job, so a RootWithoutScope row must have one.
        EXPECT_TRUE(r.err.starts_with(head + "REFUSING TO SERVE: running as root under launchd job `" + *row.job +
                                      "`, but no\n"));
        break;
      case Conflict: EXPECT_TRUE(r.err.starts_with(head + "REFUSING TO SERVE: argv declares `--daemon-scope ")); break;
      case Marker: EXPECT_TRUE(r.err.starts_with(head + "REFUSING TO SERVE: `--daemon-scope")); break;
    }
    if (row.outcome != Entered) {
      // The configuration was not even tried, which shows the gate stopped the run before the
      // supervisor.
      EXPECT_EQ(r.err.find("configuration error"), std::string::npos);
    }
  }
}

TEST_F(SupervisorGate, MarkerErrorsExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root and as nobody: needs root";
  // Mixes both spellings, one on each side of the subcommand; the message lists the values in argv
  // order.
  auto twice = gate({"--daemon-scope", "user", "run", "--daemon-scope=system"}, std::nullopt, true);
  EXPECT_EQ(twice.status, 1);
  // Compares the whole text, so the launchd note or any other extra line would fail it.
  EXPECT_EQ(twice.err,
            "Error: REFUSING TO SERVE: `--daemon-scope` was given twice with different values (user then system).\n\n"
            "The scope marker decides whether this process must hold root before it will accept\nany work, so an "
            "unreadable marker is not defaulted to `user` — that default is\nexactly the silent downgrade into "
            "per-agent spawn failures that this gate exists\nto prevent.\n");
  auto not_scope = gate({"run", "--daemon-scope", "System"}, std::nullopt, false);
  EXPECT_TRUE(not_scope.err.starts_with(
      "Error: REFUSING TO SERVE: `--daemon-scope System` is not a scope (expected `user` or `system`).\n"));
  // Privilege with its evidence summary.
  auto priv = gate({"run", "--daemon-scope", "system"}, std::nullopt, false);
  EXPECT_NE(priv.err.find("serving the SYSTEM scope (evidence: --daemon-scope system; XPC_SERVICE_NAME absent "
                          "(not launchd-managed)) without root, so per-agent UID isolation\n"),
            std::string::npos)
      << priv.err;
}

TEST_F(SupervisorGate, UserJobAppliesTheUsersFileBeforeTheSupervisor) {
  // The file sets BRELK_AGENT_CONFIG; the supervisor's refusal names it.
  fs::create_directories(dir_ / ".brelk");
  const std::string chosen = (dir_ / "from-env-file.toml").string();
  // HOME is dir_, so this is the user's file. The comment line is not counted, hence "applied 1"
  // below. The temporary stream closes at the end of the statement, so the file is complete before
  // the run.
  std::ofstream(dir_ / ".brelk/agent.env") << "# set by the operator\nBRELK_AGENT_CONFIG=" << chosen << "\n";
  // Set explicitly because the umask shapes the created mode: 0077 would leave 0700, which uid
  // 65534 could not enter.
  fs::permissions(dir_ / ".brelk", fs::perms(0755));
  auto r = gate({"run"}, "com.brelk.agent", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("brelk agent-host: applied 1 operator environment variable(s) from " +
                                (dir_ / ".brelk/agent.env").string() + ".\n"))
      << r.err;
  // Naming `chosen` instead of missing_ proves that the file's value replaced the one gate() put
  // in the environment.
  EXPECT_NE(r.err.find("Error: REFUSING TO SERVE: configuration error: failed to read config at " + chosen + ":"),
            std::string::npos)
      << r.err;
  // Without the launchd job the gate reads no file.
  auto plain = gate({"run"}, std::nullopt, false);
  // The file is still in place and HOME is the same; only the job name differs.
  EXPECT_EQ(plain.err.find("applied"), std::string::npos);
  EXPECT_NE(plain.err.find(entered()), std::string::npos);
}

// The system scope reads /etc/brelk/agent.env: run inside a private mount
// namespace with a tmpfs over /etc, so the real /etc is never touched.
TEST_F(SupervisorGate, SystemScopeAppliesTheSystemFile) {
  e2e::Options o;
  o.unset = {"BRELK_CONFIG", "VESK_LOG", "XPC_SERVICE_NAME", "BRELK_T_SYS"};
  o.env = {{"BRELK_AGENT_CONFIG", missing_}};
  // A trial run of `true`: where the namespace cannot be made, the test is skipped instead of
  // failing.
  auto probe = e2e::run("/usr/bin/unshare", {"-m", "--propagation", "private", "true"}, o);
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  const std::string serving =
      "brelk agent-host: serving the SYSTEM scope as root — per-agent uid isolation is available (--daemon-scope "
      "system; XPC_SERVICE_NAME absent (not launchd-managed)).\n";
  // After the script, "sh" becomes $0, the manager $1, missing_ $2 and the text $3. Passing the
  // text as an argument to printf '%s' keeps the shell from interpreting it. The && chain matters:
  // if the tmpfs mount fails, nothing is written to the real /etc. Because of exec, the status is
  // the manager's own. Empty text creates no file.
  auto in_ns = [&](const std::string& file_text) {
    const std::string script =
        "mount -t tmpfs tmpfs /etc && mkdir /etc/brelk && " +
        (file_text.empty() ? std::string(":") : "printf '%s' \"$3\" > /etc/brelk/agent.env") +
        " && exec \"$1\" supervisor --daemon-scope system run";
    return e2e::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                         e2e::manager_bin(), missing_, file_text},
                    o);
  };
  // The host may have this directory already, so the last check compares with this value instead
  // of expecting absence.
  const bool had_etc_brelk = fs::exists("/etc/brelk");
  // A missing system file is no error: 0 variables are applied and the supervisor is entered with
  // missing_.
  auto absent = in_ns("");
  EXPECT_EQ(absent.status, 1);
  EXPECT_TRUE(absent.err.starts_with(
      serving + "brelk agent-host: applied 0 operator environment variable(s) from /etc/brelk/agent.env.\nError: " +
      entered()))
      << absent.err;

  const std::string chosen = (dir_ / "system.toml").string();
  auto applied = in_ns("BRELK_AGENT_CONFIG=" + chosen + "\n");
  EXPECT_NE(applied.err.find("applied 1 operator environment variable(s) from /etc/brelk/agent.env.\n"),
            std::string::npos);
  EXPECT_NE(applied.err.find("failed to read config at " + chosen + ":"), std::string::npos) << applied.err;

  // A malformed file sets nothing and the supervisor is not entered.
  auto bad = in_ns("BRELK_AGENT_CONFIG=" + chosen + "\nexport X=1\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with(serving + "Error: REFUSING TO SERVE: /etc/brelk/agent.env could not be applied — "
                                            "/etc/brelk/agent.env line 2: starts with `export `."))
      << bad.err;
  EXPECT_EQ(bad.err.find("configuration error"), std::string::npos);
  EXPECT_EQ(fs::exists("/etc/brelk"), had_etc_brelk);
}

}  // namespace supervisor_gate_test
