/*
 * Tests the step between an agent's configuration and its running children: building each child's
 * command, and preparing the directories and sockets that go to other principals. The command
 * tests build a command and read back its program, arguments, environment and child steps without
 * starting it; one goes on to spawn_daemon with a program that does not exist. Builders see the
 * test process's own environment, so variables are set through EnvGuard before a builder runs. The
 * directory and socket tests compare owner and mode on disk with what was asked for, and check
 * after a refusal that nothing was changed. Those that need other uids skip unless run as root.
 */
#include "supervisor/launch_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_read.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"

namespace launch_commands_test {

using namespace vesk_supervisor::graph;
using brelk::process::ChildStep;
using brelk::process::Command;
using vesk_supervisor::config::AgentConfig;

// The per-role paths are filled in even with multicall set, so a test can tell which of the two
// the builder prefers.
AgentConfig agent(bool multicall = false) {
  AgentConfig a;
  a.agent_id = "a1";
  a.agent_class = "demo";
  a.auth_uuid = *brelk::Uuid::parse("0123456789abcdef0123456789abcdef");
  if (multicall) a.multicall_bin = "/usr/bin/brelk-manager";
  a.auth_bin = "/opt/auth";
  a.tqs_precompute_bin = "/opt/pre";
  a.tqs_jit_bin = "/opt/jit";
  a.assembler_bin = "/opt/asm";
  a.agent_bin = "/opt/agent";
  return a;
}

// SandboxSpec is filled by position, so this line depends on the order of its fields: the uid is
// third and confine fourth.
SandboxSpec spec(std::uint32_t uid, bool confine = true) {
  return SandboxSpec{{0}, std::nullopt, uid, confine, false, true};
}

// Takes an Unshare step as the sign of a sandbox, so confinement can be judged from the command
// alone, without starting a child. A command with no steps counts as unconfined.
bool confined(const Command& c) {
  for (const auto& s : c.steps())
    if (s.kind == ChildStep::Kind::Unshare) return true;
  return false;
}

// With a multicall binary the program is the same for each role and the role word must come first
// in the arguments. Without one, the role's own binary runs with no arguments at all.
TEST(LaunchCommands, ProgramAndRoleArgument) {
  for (bool multicall : {false, true}) {
    const auto a = agent(multicall);
    // Each case carries both expectations: the path applies when multicall is off, the role word
    // when it is on.
    const std::pair<Command, std::pair<const char*, const char*>> cases[] = {
        {tqs_precompute_command(a, "/run/x/a1", 1, std::nullopt).command, {"/opt/pre", "tqs-precompute"}},
        {tqs_jit_command(a, "/run/x/a1", 0, std::nullopt, std::nullopt).command, {"/opt/jit", "tqs-jit"}},
        {assembler_command(a, "org", "/run/x/a1", 0, std::nullopt, std::nullopt, std::nullopt).command,
         {"/opt/asm", "assembler"}},
    };
    for (const auto& [c, want] : cases) {
      if (multicall) {
        EXPECT_EQ(c.program(), "/usr/bin/brelk-manager");
        // Has to stop the test on an empty list, since the next line indexes the first argument.
        ASSERT_FALSE(c.args().empty());
        EXPECT_EQ(c.args()[0], want.second);
      } else {
        EXPECT_EQ(c.program(), want.first);
        EXPECT_TRUE(c.args().empty());
      }
    }
  }
}

// A pool of 3 has the seats 0, 1 and 2. Each socket path carries the same number as its variable,
// and the JIT of that seat is given the same path under a name of its own.
TEST(LaunchCommands, PrecomputeGetsOneSocketVariablePerSeat) {
  const auto c = tqs_precompute_command(agent(), "/run/x/a1", 3, spec(60001)).command;
  EXPECT_EQ(c.env_value("VESK_TQS_AUTH_SOCKET"), "/run/x/a1/cred/auth-tqs.sock");
  EXPECT_EQ(c.env_value("VESK_AUTH_UUID"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(c.env_value("VESK_TQS_ROLE"), "precompute");
  EXPECT_EQ(c.env_value("VESK_TQS_POOL_SIZE"), "3");
  for (int seat = 0; seat < 3; ++seat)
    EXPECT_EQ(c.env_value("VESK_TQS_JIT_PRECOMPUTE_SOCKET_" + std::to_string(seat)),
              "/run/x/a1/cred/jit-precompute-" + std::to_string(seat) + ".sock");
  // One past the last seat: a variable here would announce a socket for a JIT that the pool does
  // not have.
  EXPECT_EQ(c.env_value("VESK_TQS_JIT_PRECOMPUTE_SOCKET_3"), std::nullopt);
  // The child's own uid and those of its two peers all come from the one spec passed in, because
  // these children share the credential principal.
  EXPECT_EQ(c.env_value("VESK_TQS_PEER_AUTHENTICATOR_UID"), "60001");
  EXPECT_EQ(c.env_value("VESK_TQS_PEER_JIT_UID"), "60001");
  EXPECT_EQ(c.env_value("VESK_AGENT_EXPECTED_UID"), "60001");
  EXPECT_TRUE(confined(c));
  // With no spec there is no uid to demand of a peer, and no step to run in the child before its
  // program starts.
  const auto bare = tqs_precompute_command(agent(), "/run/x/a1", 1, std::nullopt).command;
  EXPECT_EQ(bare.env_value("VESK_TQS_PEER_JIT_UID"), std::nullopt);
  EXPECT_TRUE(bare.steps().empty());
}

// Checks that seat numbers and uids end up in the right variables. Sockets in cred/ and those
// directly in the agent's directory are easily confused, so whole paths are compared.
TEST(LaunchCommands, JitAndAssemblerTables) {
  auto a = agent();
  a.eib = vesk_supervisor::config::EibConfig{"/opt/eib", "/var/lib/eib", {}, {}, {}};
  // Seat 2 is used so that a builder that ignored its index and wrote 0 would be caught.
  const auto jit = tqs_jit_command(a, "/run/x/a1", 2, spec(60001), std::nullopt).command;
  const std::map<std::string, std::string> jit_env = {
      {"VESK_TQS_JIT_INDEX", "2"},
      {"VESK_TQS_PRECOMPUTE_SOCK", "/run/x/a1/cred/jit-precompute-2.sock"},
      {"VESK_TQS_ASSEMBLER_SOCK", "/run/x/a1/assembler-tqs-2.sock"},
      {"VESK_AGENT_INSTANCE_ID", "a1"},
      {"VESK_TQS_ROLE", "jit"},
  };
  for (const auto& [k, v] : jit_env) EXPECT_EQ(jit.env_value(k), v) << k;
  // No listener was passed in, so no descriptor number may be named: the child would otherwise try
  // to use a descriptor it was never given.
  EXPECT_EQ(jit.env_value("VESK_TQS_ASSEMBLER_LISTEN_FD"), std::nullopt);

  test_support::EnvGuard env;
  // Set in this process so that the check below proves the token is removed. Had it never been
  // set, its absence would show nothing.
  env.set("VESK_ASSEMBLER_RSV_AUTH_TOKEN", "relay-secret");
  // The first spec is the assembler's own principal, the second the LLM principal that connects to
  // it. Their uids differ so that a swap shows: 60003 must come out as the expected own uid and
  // 60002 as the peer's.
  const auto assembler = assembler_command(a, "org1", "/run/x/a1", 1, spec(60003), spec(60002), std::nullopt).command;
  const std::map<std::string, std::string> asm_env = {
      {"VESK_ASSEMBLER_POOL_INDEX", "1"},
      {"VESK_ASSEMBLER_SUPERVISOR_SOCK", "/run/x/a1/supervisor.sock"},
      {"VESK_ASSEMBLER_TQS_SOCK", "/run/x/a1/assembler-tqs-1.sock"},
      {"VESK_ASSEMBLER_AGENT_SOCK", "/run/x/a1/agent-assembler-1.sock"},
      {"VESK_ORG_ID", "org1"},
      {"VESK_ASSEMBLER_EIB_SOCK", "/run/x/a1/cred/eib-assembler.sock"},
      {"VESK_ASSEMBLER_PEER_AGENT_UID", "60002"},
      {"VESK_AGENT_EXPECTED_UID", "60003"},
  };
  for (const auto& [k, v] : asm_env) EXPECT_EQ(assembler.env_value(k), v) << k;
  EXPECT_EQ(assembler.env_value("VESK_ASSEMBLER_RSV_AUTH_TOKEN"), std::nullopt);
  // Without an LLM principal the assembler admits the supervisor's user.
  const auto plain = assembler_command(agent(), "o", "/run/x/a1", 0, std::nullopt, std::nullopt, std::nullopt).command;
  EXPECT_EQ(plain.env_value("VESK_ASSEMBLER_PEER_AGENT_UID"), std::to_string(::getuid()));
  // The EIB socket is named only for an agent with an EIB configured. The table above has it
  // because a.eib was set there.
  EXPECT_EQ(plain.env_value("VESK_ASSEMBLER_EIB_SOCK"), std::nullopt);
}

// Follows one listener from the builder to the spawn: its number goes into the environment, a step
// keeps it open for the child, and the supervisor's copy is closed once the spawn has been tried.
TEST(LaunchCommands, HandedOverListenersAreNamedKeptAndClosedAfterTheSpawn) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  auto listener = vesk_proc_hardening::bind_peer_owned_uds(root / "seat.sock", ::getuid());
  ASSERT_TRUE(listener);
  // The number is noted before the listener is moved away, as the checks below still need it.
  const int fd = listener->fd();
  auto a = agent();
  // A program that does not exist makes the spawn fail, so the closing is checked on the error
  // path and no child is left to reap.
  a.tqs_jit_bin = root / "no-such-jit";
  auto d = tqs_jit_command(a, "/run/x/a1", 0, std::nullopt, std::move(*listener));
  EXPECT_EQ(d.command.env_value("VESK_TQS_ASSEMBLER_LISTEN_FD"), std::to_string(fd));
  // No spec is passed, so the hand-over is the only step and index 0 must be it.
  ASSERT_EQ(d.command.steps().size(), 1u);
  EXPECT_EQ(d.command.steps()[0].kind, ChildStep::Kind::HandOver);
  EXPECT_EQ(d.command.steps()[0].fd, fd);
  auto spawned = spawn_daemon(std::move(d));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text(), "Failed to spawn tqs-jit: No such file or directory (os error 2)");
  // F_GETFD gives -1 for a closed descriptor, so nothing may open another file between the spawn
  // and this line: it could be given the same number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(LaunchCommands, EachChildKeepsOnlyTheSecretsItsRoleReads) {
  // Each secret is paired with the one role that may read it. nullopt means that no child may see
  // it, whatever its role.
  const std::map<std::string, std::optional<ChildRole>> secrets = {
      {"VESK_ASSEMBLER_RSV_AUTH_TOKEN", std::nullopt},
      {"VESK_AGENT_RECORD_TOKEN", std::nullopt},
      {"VESK_EGRESS_SINK_TOKEN", std::nullopt},
      {"VESK_EIB_DEV_SEED_BEARER", ChildRole::Eib},
      {"VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX", ChildRole::Authenticator},
      {"VESK_IDP_OIDC_ID_TOKEN", ChildRole::Authenticator},
      {"VESK_TQS_SECRET", ChildRole::Authenticator},
      {"VESK_DENIAL_SINK_TOKEN", ChildRole::AttachProxy},
      {"ANTHROPIC_API_KEY", ChildRole::Agent},
  };
  test_support::EnvGuard env;
  for (const auto& [name, reader] : secrets) env.set(name, "secret-" + name);
  // An ordinary variable, there to show that secrets are taken out by name and the rest of the
  // environment is left alone.
  env.set("OPERATOR_SETTING", "kept");
  // The roles are listed by hand, so a new ChildRole is covered only once it is added here.
  for (auto role : {ChildRole::Orchestrator, ChildRole::TqsPrecompute, ChildRole::Authenticator, ChildRole::TqsJit,
                    ChildRole::Assembler, ChildRole::Eib, ChildRole::AttachProxy, ChildRole::Agent}) {
    // The command is never started. env_value also reports what would be inherited, which is why a
    // variable set only in this process can be checked on it.
    Command c("/bin/true");
    strip_role_secrets(c, role);
    for (const auto& [name, reader] : secrets) {
      const bool kept = c.env_value(name).has_value();
      // An optional without a value equals no role, so a secret paired with nullopt must be gone
      // in each round.
      EXPECT_EQ(kept, reader == role) << name << " for role " << static_cast<int>(role);
    }
    EXPECT_EQ(c.env_value("OPERATOR_SETTING"), "kept");
  }
  // The builders apply it.
  const auto jit = tqs_jit_command(agent(), "/run/x/a1", 0, std::nullopt, std::nullopt).command;
  EXPECT_EQ(jit.env_value("VESK_TQS_SECRET"), std::nullopt);
  // The null pointer stands where the other tests pass registration settings: the command can be
  // built without them.
  AuthenticatorInputs in{agent(), "/run/x/a1", "/run/orch", "org", nullptr, {}, {}, {}};
  const auto auth = authenticator_command(in);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->command.env_value("VESK_TQS_SECRET"), "secret-VESK_TQS_SECRET");
  EXPECT_EQ(auth->command.env_value("ANTHROPIC_API_KEY"), std::nullopt);
}

// A fresh directory below a chain only root (or this process) can write: a
// principal's directory is made nowhere else.
struct PrivateDir {
  test_support::SocketRoot root;
  std::filesystem::path path() const { return root.path(); }
};

// googletest constructs the fixture anew for each test, so changes to reg_ and agent_ do not carry
// over from one test to the next.
class Authenticator : public ::testing::Test {
 protected:
  PrivateDir dir_;
  // Also filled by position. The keys are far shorter than 32 bytes, which shows that
  // authenticator_command copies them as they are; their form is judged by validate_registration.
  vesk_supervisor::config::RegistrationConfig reg_{"https://as.example", "https://admin.example", {"aa", "bb"}, {},
                                                    "cc", "file", std::nullopt};
  AgentConfig agent_ = agent();
};

// Covers what the command sets itself, what it copies from the supervisor's environment and what
// it removes from there.
TEST_F(Authenticator, EnvironmentTable) {
  test_support::EnvGuard env;
  // Three inherited variables with three outcomes: the interval is passed on, the blank kid is not
  // copied, and the keystore directory is taken away because reg_ names none.
  env.set("VESK_RENEWAL_INTERVAL_SECS", "30");
  env.set("VESK_AGENT_REX3DH_KID", "  ");
  env.set("VESK_KEYSTORE_DIR", "/inherited");
  agent_.eib = vesk_supervisor::config::EibConfig{"/opt/eib", "/var/lib/eib", {}, {}, {}};
  AuthenticatorInputs in{agent_, "/run/x/a1", "/run/orch", "org1", &reg_, "allow-v", 1234, spec(60001)};
  auto d = authenticator_command(in);
  ASSERT_TRUE(d) << d.error().text();
  const auto& c = d->command;
  // The two pinned keys come out joined by a comma, in their configured order, and the uuid with
  // dashes although it was parsed without them.
  const std::map<std::string, std::string> want = {
      {"VESK_RS_ALLOWLIST_VERIFIED", "allow-v"},
      {"VESK_AUTH_TQS_SOCK", "/run/x/a1/cred/auth-tqs.sock"},
      {"VESK_AUTH_CONTROL_SOCK", "/run/x/a1/cred/auth-control.sock"},
      {"VESK_AUTH_SUPERVISOR_SOCK", "/run/x/a1/auth-supervisor.sock"},
      {"VESK_ORCH_SOCKET_DIR", "/run/orch"},
      {"VESK_AUTH_UUID", "01234567-89ab-cdef-0123-456789abcdef"},
      {"VESK_AGENT_INSTANCE_ID", "a1"},
      {"VESK_AGENT_CLASS", "demo"},
      {"VESK_ORG_ID", "org1"},
      {"VESK_AUTH_CONTROL_PEER_UID", "1234"},
      {"VESK_AS_URL", "https://as.example"},
      {"VESK_AUTH_ADMIN_AUTH_URL", "https://admin.example"},
      {"VESK_PINNED_IK_SP_HEX", "aa,bb"},
      {"VESK_KEYSTORE_MODE", "file"},
      {"VESK_POLICY_VERIFY_KEY_HEX", "cc"},
      {"VESK_RENEWAL_INTERVAL_SECS", "30"},
      {"VESK_AUTH_EIB_SOCK", "/run/x/a1/cred/auth-to-eib.sock"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(c.env_value(k), v) << k;
  // No keystore_dir: the inherited value is taken away, none is set.
  EXPECT_EQ(c.env_value("VESK_KEYSTORE_DIR"), std::nullopt);
  EXPECT_EQ(c.env_value("VESK_POLICY_BUNDLE_PATH"), std::nullopt);
  EXPECT_EQ(c.env_value("VESK_AGENT_REX3DH_KID"), "  ");  // blank: not copied, only inherited
  // With no control-plane uid configured, the control socket's peer is the supervisor's own user.
  in.control_plane_uid.reset();
  EXPECT_EQ(authenticator_command(in)->command.env_value("VESK_AUTH_CONTROL_PEER_UID"), std::to_string(::getuid()));
}

TEST_F(Authenticator, SealedKeyDirectoryIsProvisionedAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "provisioning runs as root only";
  // The EnvironmentTable test leaves keystore_dir unset; setting it is what makes the builder
  // provision a directory.
  reg_.keystore_dir = dir_.path() / "keys";
  AuthenticatorInputs in{agent_, "/run/x/a1", "/run/orch", "org1", &reg_, {}, {}, spec(60001)};
  // Must exist before the commands are built: the warning looked for at the end is read from what
  // it has captured.
  brelk::log::Capture log;
  auto d = authenticator_command(in);
  ASSERT_TRUE(d) << d.error().text();
  // The variable names the shared parent. The agent's own directory below it is named after its
  // uuid and is checked next.
  EXPECT_EQ(d->command.env_value("VESK_KEYSTORE_DIR"), reg_.keystore_dir->string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "keys" / "01234567-89ab-cdef-0123-456789abcdef").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 60001u);
  EXPECT_EQ(st.st_gid, 60001u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The parent is root's and traverse-only, so the principal reaches its
  // own directory (and only that): a child running as 60001 writes there.
  ASSERT_EQ(::stat((dir_.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // The test's own root must be passable too, or the child would already fail on the way to keys/.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string own = (dir_.path() / "keys" / "01234567-89ab-cdef-0123-456789abcdef" / "probe").string();
  const std::string parent = (dir_.path() / "keys").string();
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the uid is no longer root's, setting the gid would be
    // refused. Each failure has an exit code of its own: 2 for the identity change, 3 for the
    // write and 4 for a listing that worked. _exit ends the child without running the test
    // process's exit handlers.
    if (::setresgid(60001, 60001, 60001) != 0 || ::setresuid(60001, 60001, 60001) != 0) ::_exit(2);
    const int fd = ::open(own.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(3);
    ::close(fd);
    // Listing the parent stays refused.
    ::_exit(::opendir(parent.c_str()) == nullptr ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // A parent another user owns: refused under "file", a warning under "memory".
  const auto foreign = dir_.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // The inputs hold a pointer to reg_, so this change reaches the next build although the inputs
  // were filled earlier.
  reg_.keystore_dir = foreign;
  auto refused = authenticator_command(in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Configuration validation failed: agent a1: could not provision the "
                                                 "sealed-key directory " +
                                                 foreign.string() + "/01234567-89ab-cdef-0123-456789abcdef for uid "
                                                 "60001: keystore_dir " +
                                                 foreign.string() + " is owned by uid 65534, not root."))
      << refused.error().text();
  // Under "memory" the same failure no longer stops the launch. The variable is left out, so the
  // child is not pointed at a directory that could not be prepared.
  reg_.keystore_mode = "memory";
  auto warned = authenticator_command(in);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->command.env_value("VESK_KEYSTORE_DIR"), std::nullopt);
  bool saw = false;
  for (const auto& e : log.events())
    saw = saw || e.message.starts_with("could not provision the sealed-key directory (keystore_dir");
  EXPECT_TRUE(saw);
}

// Three uids come from different places: the authenticator's from the first spec, the supervisor's
// from this process, and the control plane's from the last argument.
TEST(LaunchCommands, EibArgumentsAndItsSupervisorSocket) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string agent_dir = root.mkdir("a1", 0700);
  auto a = agent();
  // 4444 is an assembler uid set in the EIB's own configuration. It must win over the 60003 of the
  // assembler's spec, which is why the two differ.
  vesk_supervisor::config::EibConfig eib{"/opt/eib", "/var/lib/eib", std::nullopt, 4444, std::nullopt};
  auto d = eib_command(a, eib, agent_dir, spec(60001), spec(60003), 1234);
  ASSERT_TRUE(d) << d.error().text();
  const std::vector<std::string> want = {
      "--auth-uuid", "01234567-89ab-cdef-0123-456789abcdef", "--state-dir", "/var/lib/eib", "--auth-socket",
      agent_dir + "/cred/auth-to-eib.sock", "--assembler-socket", agent_dir + "/cred/eib-assembler.sock",
      "--supervisor-socket", agent_dir + "/eib-supervisor.sock", "--authenticator-uid", "60001", "--assembler-uid",
      "4444", "--supervisor-uid", std::to_string(::getuid()), "--control-plane-uid", "1234"};
  EXPECT_EQ(d->command.args(), want);
  EXPECT_EQ(d->command.env_value("VESK_AGENT_INSTANCE_ID"), "a1");
  // As root the supervisor binds the socket itself, gives it to the control-plane uid 1234 and
  // passes the open listener to the EIB. Without root it cannot give a socket away, so no listener
  // is passed and the variable stays unset.
  if (::geteuid() == 0) {
    ASSERT_EQ(d->handed_over.size(), 1u);
    EXPECT_EQ(d->command.env_value("VESK_EIB_SUPERVISOR_LISTEN_FD"), std::to_string(d->handed_over[0].fd()));
    struct stat st {};
    ASSERT_EQ(::stat((agent_dir + "/eib-supervisor.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 1234u);
  } else {
    EXPECT_TRUE(d->handed_over.empty());
    EXPECT_EQ(d->command.env_value("VESK_EIB_SUPERVISOR_LISTEN_FD"), std::nullopt);
  }
}

// Besides arguments and environment, this covers two things that must survive a restart of the
// proxy: the seat, which the supervisor goes on holding, and the log of why the last proxy ended.
TEST(LaunchCommands, AttachProxyCommandAndSeat) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string agent_dir = root.mkdir("a1", 0711);
  // A multicall binary is set, yet no role word is expected: the arguments start directly with
  // "mcp".
  auto a = agent(true);
  a.subject_user_id = "u1";
  vesk_supervisor::config::AttachConfig attach{"/opt/attach"};
  // A configured llm_uid leaves the LLM principal unconfined, but not the
  // proxy that holds the human's seat.
  auto llm = spec(60002, false);
  // Three uids are kept apart here: the LLM principal's 60002, the seat's human, who is this
  // process's user, and 60003, which the proxy is to expect from the assembler.
  AttachInputs in{a, attach, agent_dir, llm, "org1", "/m/demo.json", "ab12", ::getuid(), 60003};
  in.logs = std::make_shared<vesk_supervisor::graph::ChildLogs>(test_support::shared_runtime().executor(), agent_dir);
  brelk::log::Capture log;
  // The seat is bound apart from the command, so that each build, a restart included, can use the
  // same one.
  auto seat = bind_attach_seat(agent_dir, a.agent_id, ::getuid());
  ASSERT_TRUE(seat) << seat.error().text();
  auto d = attach_proxy_command(in, *seat);
  ASSERT_TRUE(d) << d.error().text();
  const std::vector<std::string> want = {"mcp",       "--agent", "demo", "--org", "org1", "--socket",
                                         agent_dir + "/agent-assembler-0.sock", "--manifest", "/m/demo.json",
                                         "--acting-for-user", "u1"};
  EXPECT_EQ(d->command.args(), want);
  // The one admin key is passed under three variable names, and each must carry it.
  for (const char* k : {"BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX", "BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX",
                        "VESK_CLASS_MANIFEST_ADMIN_KEY_HEX"})
    EXPECT_EQ(d->command.env_value(k), "ab12") << k;
  EXPECT_EQ(d->command.env_value("VESK_ATTACH_SEAT_SUBJECT_UID"), std::to_string(::getuid()));
  // The uid its assembler connection shows, not the seat's human.
  EXPECT_EQ(d->command.env_value("VESK_SDK_EXPECTED_PEER_UID"), "60003");
  // The proxy is handed a copy of the seat the supervisor keeps.
  ASSERT_EQ(d->handed_over.size(), 1u);
  EXPECT_EQ(d->command.env_value("VESK_ATTACH_SEAT_LISTEN_FD"), std::to_string(d->handed_over[0].fd()));
  // A different descriptor number and, below, the same inode together show a duplicate of one
  // socket. A second bind would have an inode of its own.
  EXPECT_NE(d->handed_over[0].fd(), seat->fd());
  struct stat kept {}, handed {};
  ASSERT_EQ(::fstat(seat->fd(), &kept), 0);
  ASSERT_EQ(::fstat(d->handed_over[0].fd(), &handed), 0);
  EXPECT_EQ(kept.st_ino, handed.st_ino);
  // The spec passed in says unconfined, so the sandbox seen here was put on by the proxy's
  // builder.
  EXPECT_TRUE(confined(d->command));
  EXPECT_EQ(log.find("attach seat bound (ADR-0031 D-31-8)").size(), 1u);

  // Its standard streams are /dev/null and one pipe into a log of its own,
  // private, emptied at the group's start and kept at a restart.
  ASSERT_EQ(d->streams.size(), 2u);
  struct stat out {};
  ASSERT_EQ(::fstat(d->streams[1].get(), &out), 0);
  EXPECT_TRUE(S_ISFIFO(out.st_mode));
  const auto log_path = std::filesystem::path(agent_dir) / "attach-proxy.log";
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary stream closes at the end of this statement, so its 20 bytes are in the file
  // before the next command is built.
  std::ofstream(log_path) << "the reason it ended\n";
  in.restart = true;
  ASSERT_TRUE(attach_proxy_command(in, *seat));
  EXPECT_EQ(std::filesystem::file_size(log_path), 20u);
  in.restart = false;
  ASSERT_TRUE(attach_proxy_command(in, *seat));
  EXPECT_EQ(std::filesystem::file_size(log_path), 0u);

  // A seat-0 path that does not fit refuses the launch.
  a.agent_id = std::string(120, 'x');
  // The inputs refer to the agent, so the longer id takes effect here. A Unix socket path holds
  // 108 bytes on Linux with its terminator, so an id of 120 characters cannot fit whatever
  // directory it is in.
  auto too_long = attach_proxy_command(in, *seat);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().text().starts_with("Configuration validation failed: attach proxy socket path: "));
}

// The configured uid comes first. Without it the seat is refused, unless the development switch
// allows the supervisor's own effective uid.
TEST(LaunchCommands, SeatSubjectUid) {
  test_support::EnvGuard env;
  // Both switches are cleared first, so that the environment the tests are run from cannot decide
  // the outcome.
  env.unset("VESK_PRODUCTION_MODE");
  env.unset("VESK_ALLOW_UNHARDENED_DEV");
  auto a = agent();
  a.subject_os_uid = 1500;
  EXPECT_EQ(resolve_seat_subject_uid(a).value_or(0), 1500u);
  a.subject_os_uid.reset();
  auto refused = resolve_seat_subject_uid(a);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "Configuration validation failed: agent a1: the attach seat is enabled but `subject_os_uid` is unset."));
  env.set("VESK_ALLOW_UNHARDENED_DEV", "1");
  // The fallback is 1 here and not 0: as root geteuid() is 0, and a refusal turned into 0 would
  // pass for the right answer.
  EXPECT_EQ(resolve_seat_subject_uid(a).value_or(1), ::geteuid());
}

// The agent's own path wins over the manifest directory. Otherwise the path is directory,
// organisation, then class name with .json, and with neither of them there is no manifest.
TEST(LaunchCommands, EffectiveManifestPath) {
  auto a = agent();
  EXPECT_EQ(effective_manifest_path(a, "org1", std::nullopt), std::nullopt);
  EXPECT_EQ(effective_manifest_path(a, "org1", std::filesystem::path("/etc/m")), "/etc/m/org1/demo.json");
  a.class_manifest_path = "/x.json";
  EXPECT_EQ(effective_manifest_path(a, "org1", std::filesystem::path("/etc/m")), "/x.json");
}

// Whatever is in an agent's key directory is wrapped under a key only its
// owner's keyring holds: a start under another uid leaves the directory as
// it was and says why; an empty one has nothing to lose and is handed over.
TEST_F(Authenticator, AKeyDirectoryIsNeverReownedToAUidThatCannotOpenItsKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "provisioning runs as root only";
  reg_.keystore_dir = dir_.path() / "keys";
  const auto own = *reg_.keystore_dir / "01234567-89ab-cdef-0123-456789abcdef";
  // Made by hand, as a start with the agent under uid 60001 would have left it. The spec below
  // then asks for 60005.
  std::filesystem::create_directories(own);
  { std::ofstream(own / "01234567-89ab-cdef-0123-456789abcdef.vsik") << "wrapped"; }
  ASSERT_EQ(::chown(own.c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  // Looks at the disk at each call, since the owner is compared again after each attempt.
  auto owner_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(own.c_str(), &st), 0);
    return st.st_uid;
  };

  AuthenticatorInputs in{agent_, "/run/x/a1", "/run/orch", "org1", &reg_, {}, {}, spec(60005)};
  auto refused = authenticator_command(in);
  ASSERT_FALSE(refused);
  // The message counts what is in the directory, so the single .vsik file has to come out as "1
  // entry".
  EXPECT_NE(refused.error().text().find("for uid 60005: the key directory " + own.string() +
                                        " belongs to uid 60001, and only that uid's kernel keyring opens the 1 entry "
                                        "in it; it is left as it was. keystore_mode = \"file\" requires it"),
            std::string::npos)
      << refused.error().text();
  EXPECT_EQ(owner_of(), 60001u);
  EXPECT_TRUE(std::filesystem::exists(own / "01234567-89ab-cdef-0123-456789abcdef.vsik"));
  // The same under "memory" (a warning, no key directory handed over) and
  // for a supervisor whose principals are opted out (root's keyring).
  reg_.keystore_mode = "memory";
  {
    // Opened just for this build, so the warning found below can only come from it.
    brelk::log::Capture log;
    auto warned = authenticator_command(in);
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->command.env_value("VESK_KEYSTORE_DIR"), std::nullopt);
    bool saw = false;
    for (const auto& e : log.events())
      saw = saw || e.message == "could not provision the sealed-key directory (the key directory " + own.string() +
                                    " belongs to uid 60001, and only that uid's kernel keyring opens the 1 entry in "
                                    "it; it is left as it was); harmless under keystore_mode = \"memory\", but `file` "
                                    "mode will refuse to start here";
    EXPECT_TRUE(saw);
  }
  EXPECT_EQ(owner_of(), 60001u);
  reg_.keystore_mode = "file";
  // With no credential principal the authenticator would run as root. Root could change the owner,
  // but that would not open keys wrapped for uid 60001, so this is refused as well.
  in.cred.reset();
  ASSERT_FALSE(authenticator_command(in));
  EXPECT_EQ(owner_of(), 60001u);

  // Its own uid: provisioned as ever.
  in.cred = spec(60001);
  auto same = authenticator_command(in);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->command.env_value("VESK_KEYSTORE_DIR"), reg_.keystore_dir->string());

  // A link in the directory's place is refused, its target untouched.
  std::filesystem::remove_all(own);
  // The target belongs to root. Had the link been followed, it would now belong to 60001.
  const auto target = dir_.path() / "elsewhere";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, own);
  ASSERT_FALSE(authenticator_command(in));
  struct stat st {};
  // stat on the target itself, reached by its own path, so this is its real owner and not the
  // link's.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Empty: handed to whichever uid runs the agent now.
  std::filesystem::remove(own);
  std::filesystem::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), 60001, 60001), 0);
  // 60005 is the uid refused above. What differs now is only that the directory holds nothing.
  in.cred = spec(60005);
  ASSERT_TRUE(authenticator_command(in));
  EXPECT_EQ(owner_of(), 60005u);
}

// Only an agent registered anew at every start may have its unreadable key
// files moved aside; an inherited switch never reaches another's.
TEST_F(Authenticator, UnreadableKeyFilesAreSetAsideOnlyForAnAgentThatRegistersAnew) {
  test_support::EnvGuard env;
  env.set("VESK_KEYSTORE_SET_ASIDE_UNREADABLE", "1");
  // No keystore_dir is set, so nothing is provisioned and the test runs without root.
  AuthenticatorInputs in{agent_, "/run/x/a1", "/run/orch", "org1", &reg_, {}, {}, spec(60001)};
  for (const bool auto_register : {true, false}) {
    // The inputs refer to agent_ and hold no copy of it, so the change is seen by the next build.
    agent_.auto_register = auto_register;
    auto d = authenticator_command(in);
    ASSERT_TRUE(d) << d.error().text();
    // In the false round the inherited "1" must be actively removed; merely not setting it again
    // would leave it in the child's environment.
    EXPECT_EQ(d->command.env_value("VESK_KEYSTORE_SET_ASIDE_UNREADABLE"),
              auto_register ? std::optional<std::string>("1") : std::nullopt);
  }
}

// The directory is made with its missing parent a1, and both owner and group become the
// principal's.
TEST(PrincipalDirs, OwnedAndModedThroughADescriptorThatFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "owner and mode change as root only";
  PrivateDir dir;
  const auto cred = dir.path() / "a1" / "cred";
  ASSERT_TRUE(create_principal_dir(cred, 60001, 0711));
  struct stat st {};
  ASSERT_EQ(::stat(cred.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 60001u);
  EXPECT_EQ(st.st_gid, 60001u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // A link where the directory should be: refused, its target untouched.
  const auto target = dir.path() / "target";
  std::filesystem::create_directory(target);
  // The link leads to a directory that root owns, so an owner change that went through it would
  // show on the target.
  std::filesystem::create_directory_symlink(target, dir.path() / "a1" / "llm");
  auto refused = create_principal_dir(dir.path() / "a1" / "llm", 60002, 0700);
  ASSERT_FALSE(refused);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Makers of one directory racing (two starts, two supervisors), in some
// rounds over what a killed start left under either making name, hundreds
// of rounds: each maker succeeds, the directory and the parent made with it
// are whole (owner and mode), and no making directory is left.
TEST(PrincipalDirs, MakersRacingOnOneDirectoryEachSucceedAndLeaveItWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "owner and mode change as root only";
  namespace fs = std::filesystem;
  PrivateDir dir;
  // Both levels are missing in a clean round, so the makers race twice: for the parent, then for
  // the directory in it.
  const fs::path parent = dir.path() / "eib", state = parent / "a1";
  // A directory is prepared under a dotted name beside its final place. These two names must match
  // those that create_principal_dir uses, or the leftovers planted below would be no obstacle to
  // it.
  const fs::path parent_making = dir.path() / ".eib.making", state_making = parent / ".a1.making";
  constexpr int kMakers = 4, kRounds = 300;
  // lstat, so that a link left in the directory's place would be reported as itself and not as
  // what it points to.
  const auto owner_and_mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? fmt::format("{} {} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777)
                                        : std::string("missing");
  };
  // 300 rounds make 100 of each kind: a clean start, a half-made parent with a file in it, and a
  // finished parent holding a half-made state directory. The trace names the round that failed.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Clears the state directory and its making name along with the parent. The parent's own
    // making name lies outside and is checked to be gone at the end of each round.
    fs::remove_all(parent);
    if (round % 3 == 1) {
      fs::create_directory(parent_making);
      std::ofstream(parent_making / "half") << "made";
    } else if (round % 3 == 2) {
      // The umask applies to this mode. 0711 has no write bit for group or others, so the usual
      // 022 leaves it whole.
      ASSERT_EQ(::mkdir(parent.c_str(), 0711), 0);
      fs::create_directory(state_making);
    }
    // Each thread counts itself in and spins until all four are there, so that they enter the call
    // at nearly the same moment. Without this the first could be done before the last has started.
    std::atomic<int> ready{0};
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> failed(kMakers);
    std::vector<std::thread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([&, m] {
        ++ready;
        while (ready.load() < kMakers) {
        }
        // With MustBeTheirs a directory already there is accepted only if it belongs to the uid
        // asked for. A maker that loses the race must therefore find the winner's directory
        // complete, owner included.
        auto made = create_principal_dir(state, 60001, 0700, ExistingDir::MustBeTheirs);
        if (!made) failed[m] = made.error().message();
      });
    }
    // All are joined before the first ASSERT, which returns from the test: destroying a thread
    // that is still joinable would end the process.
    for (auto& t : makers) t.join();
    for (int m = 0; m < kMakers; ++m) ASSERT_EQ(failed[m], "") << "maker " << m;
    ASSERT_EQ(owner_and_mode(state), "60001 60001 700");
    ASSERT_EQ(owner_and_mode(parent), "0 0 711");
    ASSERT_FALSE(fs::exists(parent_making));
    ASSERT_FALSE(fs::exists(state_making));
  }
}

// The EIB's state directory is made its own before it starts: owner the uid
// it runs as, mode 0700, the missing directories above it root's and
// passable only. Nobody else can put anything beside it or in it. What
// another uid made there, a link or a file is refused naming it and its
// owner, and so is a parent a principal could write into; each is left as
// it was.
TEST(PrincipalDirs, TheEibStateDirectoryIsMadeItsOwnAndAnythingElseThereIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "principals of their own need root";
  namespace fs = std::filesystem;
  PrivateDir dir;
  const auto a = agent();
  const fs::path parent = dir.path() / "var" / "eib";
  // Neither var nor eib exists yet, so the first call has to make two levels above the state
  // directory.
  vesk_supervisor::config::EibConfig eib{"/opt/eib", parent / "a1", {}, {}, {}};
  struct stat st {};
  // "missing" stands for a path that is not there, so a failed lookup can never be taken for owner
  // 0.
  const auto owner_and_mode = [&](const fs::path& p) {
    return ::lstat(p.c_str(), &st) == 0 ? std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
                                              fmt::format("{:o}", st.st_mode & 07777)
                                        : std::string("missing");
  };

  ASSERT_TRUE(provision_eib_state_dir(a, eib, spec(60001)));
  EXPECT_EQ(owner_and_mode(eib.state_dir), "60001 60001 700");
  EXPECT_EQ(owner_and_mode(parent), "0 0 711");
  EXPECT_EQ(owner_and_mode(parent.parent_path()), "0 0 711");
  // Its principal keeps it; a mode widened meanwhile is narrowed again.
  std::ofstream(eib.state_dir / "state.enc") << "sealed";
  ::chmod(eib.state_dir.c_str(), 0755);
  ASSERT_TRUE(provision_eib_state_dir(a, eib, spec(60001)));
  EXPECT_EQ(owner_and_mode(eib.state_dir), "60001 60001 700");
  // Unconfined, the EIB runs as the supervisor: the directory is then its.
  vesk_supervisor::config::EibConfig own{"/opt/eib", parent / "a0", {}, {}, {}};
  // The spec still names 60001, but with confine off that uid is not used and the directory stays
  // root's.
  ASSERT_TRUE(provision_eib_state_dir(a, own, spec(60001, false)));
  EXPECT_EQ(owner_and_mode(own.state_dir), "0 0 700");

  // The agent's uid can plant nothing: not beside it, not in it.
  EXPECT_EQ(test_support::as_uid(60002, [&] { return ::mkdir((parent / "a2").c_str(), 0700) == 0 ? 0 : errno; }),
            EACCES);
  // The mkdir before this failed because the parent is passable but not writable for others. Here
  // 60002 cannot even enter the 0700 directory. Each lambda returns errno, or 0 had the call
  // worked.
  EXPECT_EQ(test_support::as_uid(60002, [&] {
              const int fd = ::open((eib.state_dir / "x").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              return fd >= 0 ? 0 : errno;
            }),
            EACCES);

  // plant puts something at the path where the state directory is to be, and said is the reason
  // expected in the refusal.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string said;  // after the directory's name
  };
  // The link's target belongs to 60001, the very uid asked for, so the refusal can only be due to
  // the link and not to the owner behind it.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), 60001, 60001), 0);
  const std::vector<Case> cases = {
      {"b-foreign",
       [](const fs::path& d) {
         fs::create_directory(d);
         std::ofstream(d / "state.enc") << "planted";
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       " belongs to uid 65534, not to uid 60001 whose directory it is to be; a directory another principal made "
       "or holds is never handed over"},
      {"b-link", [&](const fs::path& d) { fs::create_directory_symlink(elsewhere, d); },
       " is a symbolic link (owned by uid 0), not a directory; a principal's directory is never taken through a "
       "link"},
      {"b-file", [](const fs::path& d) { std::ofstream(d) << "x"; }, " is not a directory (owned by uid 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_supervisor::config::EibConfig planted{"/opt/eib", parent / c.name, {}, {}, {}};
    c.plant(planted.state_dir);
    // Taken after planting and before the call, to be compared once the refusal is in.
    const std::string before = owner_and_mode(planted.state_dir);
    auto refused = provision_eib_state_dir(a, planted, spec(60001));
    ASSERT_FALSE(refused);
    const std::string shown = "\"" + planted.state_dir.string() + "\"";
    // The whole text is compared. The path appears twice, first as the agent's state directory and
    // then as the subject of the reason.
    EXPECT_EQ(refused.error().text(), "Configuration validation failed: agent a1: the EIB's state directory " + shown +
                                          " cannot be made the EIB's own (uid 60001): " + shown + c.said +
                                          ". Refusing to launch an EIB that would read and save its grants where "
                                          "another principal can reach them. Move away what is there (the agent's "
                                          "grants are then delivered again) and keep every directory above it root's "
                                          "and writable by root alone (the install makes /var/lib/brelk/eib/ so, mode "
                                          "0711); the supervisor makes the state directory itself.");
    EXPECT_EQ(owner_and_mode(planted.state_dir), before);
  }
  EXPECT_EQ(owner_and_mode(elsewhere), "60001 60001 755");
  EXPECT_EQ(brelk::read_whole_file(parent / "b-foreign" / "state.enc", 100).value_or("?"), "planted");

  // A parent others may write into, as an earlier install left it: refused,
  // and nothing is made there.
  ::chmod(parent.c_str(), 01733);
  vesk_supervisor::config::EibConfig open_parent{"/opt/eib", parent / "a3", {}, {}, {}};
  auto refused = provision_eib_state_dir(a, open_parent, spec(60001));
  ASSERT_FALSE(refused);
  // The offending directory is the immediate parent, so it is named both as ancestor and as
  // parent. Mode 01733 is shown as 733, without the sticky bit, which does not keep others from
  // adding entries of their own.
  EXPECT_NE(refused.error().text().find(": ancestor " + parent.string() + " of the parent " + parent.string() +
                                        " has mode 733; refusing to hand a principal its directory through a "
                                        "directory chain a co-resident principal could write into. "),
            std::string::npos)
      << refused.error().text();
  EXPECT_FALSE(fs::exists(open_parent.state_dir));
}

TEST(ControlSocketHandOver, OnlyARealSocketIsChownedAndItsOwnerIsRechecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another uid needs root";
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string sock = root / "auth-control.sock";
  // Bound for uid 0, so that the later owner 65534 can only come from the hand-over. The group is
  // expected to stay 0.
  auto listener = vesk_proc_hardening::bind_peer_owned_uds(sock, 0);
  ASSERT_TRUE(listener);
  brelk::log::Capture log;
  ASSERT_TRUE(hand_over_control_socket("a1", sock, 65534));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(log.find("#285: control socket handed to the control-plane principal (ownership verified)").size(), 1u);

  // A link swapped in by the socket directory's owner: the target stays ours.
  const std::string precious = root / "precious";
  std::ofstream(precious) << "x";
  const std::string link = root / "link.sock";
  std::filesystem::create_symlink(precious, link);
  // The link and the plain file it points to give the same error, so the link is judged as a link
  // and its target is never reached.
  for (const std::string& path : {link, precious}) {
    auto r = hand_over_control_socket("a1", path, 65534);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(),
              "Configuration validation failed: agent a1: control_plane_uid=65534 is configured but chown of " + path +
                  " failed: Socket operation on non-socket (os error 88). The supervisor must run as root to hand the "
                  "control socket to another principal; refusing to leave it unreachable to the control plane.");
  }
  ASSERT_EQ(::stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// What the authenticator may put at the path right after the change: a
// fresh socket of its own, or a link to the socket that was changed (moved
// aside). Either way the control plane would not reach a socket it owns
// through a path the hand-over checked.
std::optional<vesk_proc_hardening::UnixListener> rebound;
// Leaves the changed inode without a name and puts a new socket, owned by uid 0, at the path. The
// listener is stored in rebound so that it stays open while the hand-over looks at the path again.
void rebind_after_chown(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  auto l = vesk_proc_hardening::bind_peer_owned_uds(path.native(), 0);
  if (l) rebound.emplace(std::move(*l));
}
bool linked = false;
// The rename keeps the changed socket, still owned by 65534, under a new name. A recheck that
// followed the link would find that owner and be satisfied; only a look at the link itself shows
// uid 0. linked records that both calls worked.
void link_after_chown(const std::filesystem::path& path) {
  const auto aside = path.native() + ".aside";
  linked = ::rename(path.c_str(), aside.c_str()) == 0 && ::symlink(aside.c_str(), path.c_str()) == 0;
}

TEST(ControlSocketHandOver, WhatIsPutAtThePathAfterTheChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another uid needs root";
  for (auto* hook : {&rebind_after_chown, &link_after_chown}) {
    SCOPED_TRACE(hook == &rebind_after_chown ? "a fresh socket" : "a link to the changed socket");
    test_support::SocketRoot root;
    ASSERT_TRUE(root.ok());
    const std::string sock = root / "auth-control.sock";
    auto listener = vesk_proc_hardening::bind_peer_owned_uds(sock, 0);
    ASSERT_TRUE(listener);
    brelk::log::Capture log;
    // The hook runs inside hand_over_control_socket, between the owner change and the recheck, so
    // the swap happens at a fixed point and needs no second thread or timing.
    detail::after_control_socket_chown.store(hook);
    auto r = hand_over_control_socket("a1", sock, 65534);
    // Cleared before any assertion can leave the test, since a hook left in place would also run
    // in later hand-overs of this process.
    detail::after_control_socket_chown.store(nullptr);
    // Makes sure the swap itself took place, so that the refusal checked next is the answer to it.
    ASSERT_TRUE(hook == &rebind_after_chown ? rebound.has_value() : linked);
    rebound.reset();
    ASSERT_FALSE(r);
    // One text fits both rounds, because the fresh socket and the link each belong to uid 0.
    EXPECT_EQ(r.error().text(),
              "Configuration validation failed: agent a1: chown of " + sock +
                  " to uid 65534 reported success but the socket is owned by uid 0 — the listener replaced the inode "
                  "after the handover. Refusing to start with a control socket the control plane cannot open.");
    // The line that reports a verified owner must not appear when the recheck has failed.
    EXPECT_TRUE(log.find("#285: control socket handed to the control-plane principal (ownership verified)").empty());
  }
}

}  // namespace launch_commands_test
