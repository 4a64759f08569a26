/*
 * Checks how the agent-host decides, before its supervisor is entered, whether it may serve and in
 * which scope. Three tests without a fixture cover the pieces: taking the scope marker out of the
 * arguments, putting the evidence into words, and admitting or refusing a combination of marker,
 * launchd job and root. The Gate tests then send arguments through run_gate as a whole: admission,
 * the scope's operator env file, the supervisor entry and the shaping of its errors. The host's
 * uid, job, system file path, error output and entry are injected through GateHost, but
 * environment variables are those of the test process itself.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "manager/supervisor.hpp"

namespace brelk_manager::subcommands::supervisor {
namespace {

namespace ds = manager::commands::daemon::system;
using ds::Scope;

TEST(ScopeMarker, ExtractsAndRefuses) {
  struct Case {
    // Passed by value into a copy before the call, because take_scope_marker edits the vector it
    // is given.
    Args in;
    // Empty on an accepted case means that no marker was present, which is a success and not an
    // error; the result therefore has two layers, refusal outside and absence inside.
    std::optional<Scope> scope;  // when accepted
    Args kept;
    std::string error;           // when refused
  };
  // Both spellings are removed wherever they stand, and a repeat is accepted if the values agree:
  // `--daemon-scope=user x --daemon-scope user` leaves just `x`. The word after the bare flag is
  // taken as its value even if it looks like a flag, as the last row shows. Values are
  // case-sensitive, and an empty one leaves the blank before the closing backquote in its message.
  const Case cases[] = {
      {{"vesk-supervisor", "run"}, std::nullopt, {"vesk-supervisor", "run"}, ""},
      {{"vesk-supervisor", "run", "--daemon-scope", "system"}, Scope::System, {"vesk-supervisor", "run"}, ""},
      {{"vesk-supervisor", "--daemon-scope=system", "run"}, Scope::System, {"vesk-supervisor", "run"}, ""},
      {{"--daemon-scope=user", "x", "--daemon-scope", "user"}, Scope::User, {"x"}, ""},
      {{"p", "--daemon-scope", "user", "--daemon-scope=system"}, {}, {},
       "`--daemon-scope` was given twice with different values (user then system)"},
      {{"p", "run", "--daemon-scope"}, {}, {},
       "`--daemon-scope` was given with no value (expected `user` or `system`)"},
      {{"p", "--daemon-scope", "System"}, {}, {}, "`--daemon-scope System` is not a scope (expected `user` or `system`)"},
      {{"p", "--daemon-scope="}, {}, {}, "`--daemon-scope ` is not a scope (expected `user` or `system`)"},
      {{"p", "--daemon-scope", "--daemon-scope"}, {}, {},
       "`--daemon-scope --daemon-scope` is not a scope (expected `user` or `system`)"},
  };
  for (const auto& c : cases) {
    Args args = c.in;
    auto got = ds::take_scope_marker(args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in.size();
      EXPECT_EQ(*got, c.scope);
      EXPECT_EQ(args, c.kept);
    } else {
      // A refused case checks the text alone; what is left in args after a refusal is not pinned
      // down.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ScopeEvidence, Summary) {
  EXPECT_EQ((ds::ScopeEvidence{std::nullopt, Scope::System}).summary(),
            "--daemon-scope system; XPC_SERVICE_NAME absent (not launchd-managed)");
  // A job name of "0" reads the same as an unset one, so the summary reports it as absent and does
  // not print the value.
  EXPECT_EQ((ds::ScopeEvidence{"0", std::nullopt}).summary(),
            "--daemon-scope absent; XPC_SERVICE_NAME absent (not launchd-managed)");
  EXPECT_EQ((ds::ScopeEvidence{"com.brelk.agent", Scope::User}).summary(),
            "--daemon-scope user; XPC_SERVICE_NAME=com.brelk.agent");
}

// One row of the admission table: what goes in and what comes out.
struct Row {
  std::optional<Scope> marker;
  std::optional<std::string> job;
  bool root;
  std::optional<Scope> admitted;  // nothing: refused
  // Read only when admitted is empty, so rows that admit can leave this and clean_exit at their
  // defaults.
  ds::ServeRefusal::Kind refusal = ds::ServeRefusal::Kind::Privilege;
  // The second half of the refusal: whether the process should end with status 0 in spite of
  // having refused.
  bool clean_exit = false;
};

TEST(ServeAdmission, EveryRowOfTheTable) {
  using K = ds::ServeRefusal::Kind;
  const std::string user = "com.brelk.agent", sys = "com.brelk.agent.system", other = "org.example.job";
  const std::optional<std::string> unset;
  // The job name can settle the scope by itself: with no marker, the system job under root gives
  // System, and without root it is a Privilege refusal. A marker that contradicts the job is a
  // ScopeConflict whether root or not. Root under the user job or an unrelated one needs a System
  // marker or the system job name, yet root outside launchd is simply admitted as User.
  const Row rows[] = {
      {std::nullopt, unset, false, Scope::User},
      {std::nullopt, unset, true, Scope::User},
      {Scope::User, "", true, Scope::User},
      {Scope::User, "0", false, Scope::User},
      {Scope::System, unset, true, Scope::System},
      {Scope::System, "0", false, std::nullopt, K::Privilege, false},
      {std::nullopt, sys, true, Scope::System},
      {Scope::System, sys, true, Scope::System},
      {std::nullopt, sys, false, std::nullopt, K::Privilege, true},
      {Scope::User, sys, true, std::nullopt, K::ScopeConflict, true},
      {Scope::User, sys, false, std::nullopt, K::ScopeConflict, true},
      {Scope::System, user, true, std::nullopt, K::ScopeConflict, false},
      {Scope::System, user, false, std::nullopt, K::ScopeConflict, false},
      {std::nullopt, user, false, Scope::User},
      {Scope::User, user, false, Scope::User},
      {std::nullopt, user, true, std::nullopt, K::RootWithoutScope, false},
      {Scope::User, user, true, std::nullopt, K::RootWithoutScope, false},
      {std::nullopt, other, true, std::nullopt, K::RootWithoutScope, true},
      {std::nullopt, other, false, Scope::User},
      {Scope::System, other, true, Scope::System},
      {Scope::System, other, false, std::nullopt, K::Privilege, true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // The evidence takes the job first and the marker second, the reverse of Row. Both remaining
    // arguments come from r.root, so the flag and the uid cannot disagree within a row.
    auto got = ds::serve_admission({r.job, r.marker}, !r.root, r.root ? 0 : 500);
    if (r.admitted) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must hold
      // a value by then.
      ASSERT_TRUE(got) << "row " << i;
      EXPECT_EQ(*got, *r.admitted) << "row " << i;
    } else {
      ASSERT_FALSE(got) << "row " << i;
      EXPECT_EQ(got.error().first.kind, r.refusal) << "row " << i;
      EXPECT_EQ(got.error().second, r.clean_exit) << "row " << i;
    }
  }
}

// The gate with a recording supervisor entry and captured standard error.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the system scope at the temporary directory, so a test never depends on an env file
    // installed on the machine.
    host_.system_env_file = dir_ + "/agent.env";
    host_.write_err = [this](std::string_view t) { err_ += t; };
    // Reads entry_result_ at the time of the call, so a test can change the supervisor's outcome
    // between two runs on the same host.
    host_.entry = [this](Args a) -> Outcome {
      entered_ = std::move(a);
      return entry_result_;
    };
  }
  void file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  test_support::TempDir tmp_{"gate"};
  // Built from tmp_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string dir_ = tmp_.path().string();
  GateHost host_;
  std::string err_;
  // Empty means the supervisor was never entered, which is how the refusal tests show that the
  // gate stopped in time.
  std::optional<Args> entered_;
  Outcome entry_result_ = 0;
  test_support::EnvGuard env_;
};

// Root alone does not select the system scope: with neither marker nor job the run is a user one,
// and nothing is announced.
TEST_F(Gate, UserScopeForwardsSilently) {
  host_.euid = 0;
  auto out = run_gate({"vesk-supervisor", "run"}, host_);
  EXPECT_EQ(out.value(), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(entered_, (Args{"vesk-supervisor", "run"}));
}

TEST_F(Gate, SystemScopeAppliesTheSystemFile) {
  // Cleared first, so that the value found at the end can only have come from the file.
  env_.unset("BRELK_T_SYS");
  file(host_.system_env_file, "BRELK_T_SYS=on\n");
  auto out = run_gate({"vesk-supervisor", "--daemon-scope", "system", "run"}, host_);
  EXPECT_EQ(out.value(), 0);
  EXPECT_EQ(err_,
            "brelk agent-host: serving the SYSTEM scope as root — per-agent uid isolation is available "
            "(--daemon-scope system; XPC_SERVICE_NAME absent (not launchd-managed)).\n"
            "brelk agent-host: applied 1 operator environment variable(s) from " +
                host_.system_env_file + ".\n");
  EXPECT_STREQ(std::getenv("BRELK_T_SYS"), "on");
  EXPECT_EQ(entered_, (Args{"vesk-supervisor", "run"}));
}

TEST_F(Gate, MalformedSystemFileStopsBeforeTheSupervisor) {
  env_.unset("BRELK_T_SYS");
  file(host_.system_env_file, "BRELK_T_SYS=on\nexport X=1\n");
  auto out = run_gate({"p", "--daemon-scope=system"}, host_);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("REFUSING TO SERVE: " + host_.system_env_file +
                                                " could not be applied — " + host_.system_env_file + " line 2: "));
  EXPECT_NE(out.error().message().find("\n\nThe daemon is NOT starting, deliberately:"), std::string::npos);
  EXPECT_FALSE(entered_);
  EXPECT_EQ(std::getenv("BRELK_T_SYS"), nullptr);
}

TEST_F(Gate, RefusalsExitCleanOnlyUnderAForeignLaunchdJob) {
  host_.euid = 500;
  auto plain = run_gate({"p", "--daemon-scope", "system"}, host_);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with(
      "REFUSING TO SERVE: the agent-host was started in system scope but this process is not root (euid 500).\n\n"));
  EXPECT_NE(plain.error().message().find("(evidence: --daemon-scope system; XPC_SERVICE_NAME absent "
                                         "(not launchd-managed)) without root"),
            std::string::npos);
  // Outside launchd the refusal travels in the returned error alone; writing it here as well would
  // report it twice.
  EXPECT_EQ(err_, "");

  // The same refusal under a launchd job takes the other route: the text goes to standard error,
  // followed by the reason for exiting 0, and the outcome is a success value.
  host_.launchd_job = "com.brelk.agent.system";
  auto launchd = run_gate({"p", "--daemon-scope", "system"}, host_);
  EXPECT_EQ(launchd.value(), 0);
  EXPECT_TRUE(err_.starts_with("REFUSING TO SERVE: the agent-host was started in system scope but this process "
                               "is not root (euid 500).\n"));
  EXPECT_NE(err_.find("(evidence: --daemon-scope system; XPC_SERVICE_NAME=com.brelk.agent.system) without root"),
            std::string::npos);
  EXPECT_NE(err_.find("isolation at all.\n\nExiting 0 deliberately: this process was started by launchd"),
            std::string::npos);
  EXPECT_TRUE(err_.ends_with("until the cause above is fixed.\n"));
  EXPECT_FALSE(entered_);
}

// An unreadable marker is refused with status 0 under the user job, unlike that job's admission
// refusals in the table, whose clean_exit is false.
TEST_F(Gate, MarkerErrorUnderTheUserJobExitsClean) {
  host_.launchd_job = "com.brelk.agent";
  auto out = run_gate({"p", "--daemon-scope", "System"}, host_);
  EXPECT_EQ(out.value(), 0);
  EXPECT_TRUE(err_.starts_with("REFUSING TO SERVE: `--daemon-scope System` is not a scope (expected `user` or "
                               "`system`).\n\nThe scope marker decides"));
  // Without the job the marker error comes back as a failure again.
  host_.launchd_job.reset();
  auto plain = run_gate({"p", "--daemon-scope"}, host_);
  ASSERT_FALSE(plain);
}

TEST_F(Gate, UserJobAppliesTheUsersFile) {
  env_.set("HOME", dir_);
  env_.unset("BRELK_T_USER");
  std::filesystem::create_directories(dir_ + "/.brelk");
  file(dir_ + "/.brelk/agent.env", "BRELK_T_USER=yes\n");
  host_.launchd_job = "com.brelk.agent";
  host_.euid = 500;
  auto out = run_gate({"p", "run"}, host_);
  EXPECT_EQ(out.value(), 0);
  EXPECT_EQ(err_, "brelk agent-host: applied 1 operator environment variable(s) from " + dir_ + "/.brelk/agent.env.\n");
  EXPECT_STREQ(std::getenv("BRELK_T_USER"), "yes");

  // err_ only grows and entered_ keeps the arguments of the first run, so both must be emptied or
  // the checks below would see stale data.
  err_.clear();
  entered_.reset();
  // Opening the stream truncates the file, so this line replaces the valid one. The blank inside
  // the name is what makes it malformed.
  file(dir_ + "/.brelk/agent.env", "BRELK T=1\n");
  auto refused = run_gate({"p", "run"}, host_);
  EXPECT_EQ(refused.value(), 0);  // the user job is told apart: refusals exit clean
  EXPECT_TRUE(err_.starts_with("REFUSING TO SERVE: " + dir_ + "/.brelk/agent.env could not be applied — "));
  EXPECT_NE(err_.find("Fix the file, then `brelk-manager daemon start`.\n\nExiting 0"), std::string::npos);
  EXPECT_FALSE(entered_);

  err_.clear();
  // Without HOME the user file's path cannot be formed, and the gate refuses instead of serving
  // without the operator's settings.
  env_.unset("HOME");
  auto no_home = run_gate({"p", "run"}, host_);
  EXPECT_EQ(no_home.value(), 0);
  EXPECT_TRUE(err_.starts_with("REFUSING TO SERVE: cannot locate the operator env file — HOME is not set\n"));
}

TEST_F(Gate, SupervisorErrorsAreToldApartByKind) {
  // A refusal whose text looks like any other error, and an ordinary error
  // whose text looks like a refusal: only the kind decides.
  entry_result_ = std::unexpected(brelk::ConfigRefused("configuration error: org_id is blank"));
  auto refused = run_gate({"p", "run"}, host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "REFUSING TO SERVE: configuration error: org_id is blank\n\nThe daemon is NOT starting, deliberately. "
            "This is a configuration refusal, not a crash: the same file will fail the same way on every restart, "
            "so restarting cannot clear it. Fix the configuration, then start the job again.");

  entry_result_ = std::unexpected(brelk::Error("configuration error: disk full"));
  auto other = run_gate({"p", "run"}, host_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "supervisor failed: configuration error: disk full");
  // The "supervisor failed: " prefix is joined to the error's own text and not added as a further
  // layer, so a plain error gains no cause.
  EXPECT_TRUE(other.error().causes().empty());

  // What the supervisor's text leaves out stays below it, in order.
  entry_result_ = std::unexpected(brelk::Error("inner").context("middle").context("graph launch failed: x"));
  auto caused = run_gate({"p", "run"}, host_);
  ASSERT_FALSE(caused);
  EXPECT_EQ(caused.error().message(), "supervisor failed: graph launch failed: x");
  // The outermost context became the message, and the remaining layers follow from the outside in:
  // "middle" before "inner".
  EXPECT_EQ(caused.error().causes(), (std::vector<std::string>{"middle", "inner"}));

  // Under the user job a configuration refusal still exits 1.
  host_.launchd_job = "com.brelk.agent";
  host_.euid = 500;
  // Needed to reach the supervisor at all: with HOME unset the gate would refuse and return 0, and
  // the last check would fail. No agent.env exists under this directory, and its absence is not a
  // refusal.
  env_.set("HOME", dir_);
  entry_result_ = std::unexpected(brelk::ConfigRefused("configuration error: x"));
  EXPECT_FALSE(run_gate({"p", "run"}, host_));
}

}  // namespace
}  // namespace brelk_manager::subcommands::supervisor
