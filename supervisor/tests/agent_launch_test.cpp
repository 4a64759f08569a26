// The agent's process through a real stub program: the environment it is
// left with, its chat descriptor 3, and its private log.
#include "supervisor/agent_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <sstream>

#include "common/file_read.hpp"
#include "supervisor/child_logs.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "shared_runtime.hpp"
#include "temp_dir.hpp"

namespace agent_launch_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;

struct AgentRig {
  test_support::TempDir dir{"agent-launch"};
  vesk_supervisor::config::AgentConfig agent;
  std::shared_ptr<g::ChildLogs> logs =
      std::make_shared<g::ChildLogs>(test_support::shared_runtime().executor(), dir.path());

  AgentRig() {
    const fs::path stub = dir.path() / "agent";
    // The agent writes its environment to its standard output (the log) and
    // greets the chat end on descriptor 3.
    std::ofstream(stub) << "#!/bin/sh\nenv | sort\nprintf hello >&3\n";
    ::chmod(stub.c_str(), 0755);
    agent.agent_id = "a1";
    agent.agent_bin = stub.string();
  }

  std::expected<g::StartedAgent, vesk_supervisor::error::SupervisorError> spawn(std::optional<std::uint32_t> peer,
                                                                                bool respawn = false) {
    return g::spawn_agent_process(test_support::shared_runtime().executor(), agent,
                                  {dir.path(), agent.agent_id, peer, std::nullopt}, std::nullopt, nullptr, *logs,
                                  respawn);
  }

  // Once the agent has ended: everything it wrote is in its logs.
  void drained() { test_support::run(logs->drain(std::chrono::seconds(30))); }
};

TEST(AgentLaunch, TheEnvironmentIsClearedToTheKeepListAndChatIsOnDescriptorThree) {
  test_support::EnvGuard env;
  env.set("FOO", "1");
  env.set("PATH", "/usr/bin:/bin");
  env.set("VESK_OWN_SETTING", "2");
  env.set("VESK_TQS_SECRET", "tqs-secret");
  env.set("ANTHROPIC_API_KEY", "llm-key");
  env.set("VESK_AGENT_INSTANCE_ID", "forged");
  env.unset("TZ");
  AgentRig rig;
  rig.agent.env_passthrough = {"FOO", "VESK_AGENT_INSTANCE_ID"};
  brelk::log::Capture cap;
  auto started = rig.spawn(60003);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(started->channel);
  std::string greeting(5, '\0');
  test_support::run(boost::asio::async_read(started->channel->socket(), boost::asio::buffer(greeting), boost::asio::use_awaitable));
  EXPECT_EQ(greeting, "hello");
  auto status = started->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  rig.drained();

  const std::string seen = brelk::read_whole_file(rig.dir.path() / "agent-stdout.log", UINT64_MAX).value_or("");
  for (const std::string& line : std::vector<std::string>{"FOO=1", "PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=llm-key",
                                  "VESK_AGENT_INSTANCE_ID=a1", "VESK_AGENT_SOCKET_DIR=" + rig.dir.path().string(),
                                  "VESK_SDK_EXPECTED_PEER_UID=60003"})
    EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line << "\n" << seen;
  for (const char* absent : {"VESK_OWN_SETTING", "tqs-secret", "forged", "TZ=", "VESK_EGRESS_BROKER_SOCKET"})
    EXPECT_EQ(seen.find(absent), std::string::npos) << absent;
  auto refused = cap.find(
      "#460: refusing to forward a reserved variable named by env_passthrough \u2014 this AgentConfig did not come "
      "through the validating config loader");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].get("variable"), "VESK_AGENT_INSTANCE_ID");
  EXPECT_EQ(refused[0].target, brelk::log::kAuditTarget);
}

// Both logs, standard output's and standard error's.
TEST(AgentLaunch, TheLogIsPrivateTruncatedAndNeverOpenedThroughALink) {
  AgentRig rig;
  for (const char* name : {"agent-stdout.log", "agent-stderr.log"}) {
    SCOPED_TRACE(name);
    const fs::path log = rig.dir.path() / name;
    std::ofstream(log) << "an earlier run's output that is much longer than this one\n";
    ::chmod(log.c_str(), 0644);
    auto started = rig.spawn(std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started->child.wait());
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(brelk::read_whole_file(log, UINT64_MAX).value_or("").find("an earlier run"), std::string::npos);

    const fs::path target = rig.dir.path() / "elsewhere";
    std::ofstream(target) << "untouched";
    fs::remove(log);
    fs::create_symlink(target, log);
    auto refused = rig.spawn(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Failed to spawn agent: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(brelk::read_whole_file(target, UINT64_MAX).value_or(""), "untouched");
    fs::remove(log);
  }
  rig.agent.agent_bin = (rig.dir.path() / "missing").string();
  auto missing = rig.spawn(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to spawn agent: No such file or directory (os error 2)");
}

// Standard error is emptied at the group's start and kept across a respawn
// (standard output starts afresh each time); a log written past its bound
// is moved to its older name once, said so on the first line of the new
// one, and what came before that is dropped, so the two stay within twice
// the bound and the newest output (the last words) is kept.
TEST(AgentLaunch, StandardErrorOutlivesARespawnAndEachLogStaysWithinItsBound) {
  AgentRig rig;
  rig.agent.env_passthrough = {"FLOOD"};
  std::ofstream(rig.dir.path() / "agent")
      << "#!/bin/sh\nn=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"\n"
         "echo \"out $n\"; echo \"err $n\" >&2\n"
         "if [ -n \"$FLOOD\" ]; then head -c $FLOOD /dev/zero | tr '\\0' x >&2; printf '\\nlast words\\n' >&2; fi\n";
  const fs::path out = rig.dir.path() / "agent-stdout.log", err = rig.dir.path() / "agent-stderr.log",
                 older = rig.dir.path() / "agent-stderr.log.1";
  const auto text = [](const fs::path& p) { return brelk::read_whole_file(p, UINT64_MAX).value_or("missing"); };
  const auto run = [&](bool respawn) {
    auto started = rig.spawn(std::nullopt, respawn);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started->child.wait());
    rig.drained();
  };
  struct Step {
    bool respawn;
    const char* out;
    const char* err;
  };
  for (const Step& step : {Step{false, "out 1\n", "err 1\n"}, Step{true, "out 2\n", "err 1\nerr 2\n"},
                           Step{true, "out 3\n", "err 1\nerr 2\nerr 3\n"}, Step{false, "out 4\n", "err 4\n"}}) {
    run(step.respawn);
    EXPECT_EQ(text(out), step.out);
    EXPECT_EQ(text(err), step.err);
  }

  // Two and a half bounds' worth, then the last words.
  const std::uint64_t bound = g::kChildLogBound;
  test_support::EnvGuard env;
  env.set("FLOOD", std::to_string(bound * 5 / 2));
  run(true);
  const std::string note = "[brelk-manager: agent-stderr.log reached its bound of " + std::to_string(bound) +
                           " bytes; what came before this line is in agent-stderr.log.1, and what came before that "
                           "is dropped]\n";
  const std::string now = text(err), before = text(older);
  EXPECT_LE(now.size(), bound);
  EXPECT_LE(before.size(), bound);
  EXPECT_TRUE(now.starts_with(note)) << now.substr(0, 200);
  EXPECT_EQ(now.find(note, 1), std::string::npos) << "said once";
  EXPECT_TRUE(now.ends_with("xxx\nlast words\n"));
  EXPECT_TRUE(before.starts_with(note)) << "the first part, with err 4 and err 5, is dropped";
  EXPECT_GT(now.size() + before.size(), bound) << "the newest part is kept whole";
  // A start afresh takes the older part with it.
  env.unset("FLOOD");
  run(false);
  EXPECT_EQ(text(err), "err 6\n");
  EXPECT_FALSE(fs::exists(older));
}

// A FIFO at the log's path: the spawn is refused at once, naming the file,
// instead of waiting for a reader of the FIFO.
TEST(AgentLaunch, ALogPathThatIsNoRegularFileIsRefusedAtOnce) {
  for (const char* name : {"agent-stdout.log", "agent-stderr.log"}) {
    SCOPED_TRACE(name);
    AgentRig rig;
    const fs::path log = rig.dir.path() / name;
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    auto refused = rig.spawn(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Failed to spawn agent: not a regular file");
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"the agent's log \"" + log.string() +
                                                                 "\" is not a regular file; remove what is there"});
    EXPECT_TRUE(fs::is_fifo(log));
  }
}

TEST(AgentLaunch, AMeasuredExecutableIsTheFileThatRuns) {
  AgentRig rig;
  auto measured = vesk_supervisor::graph::open_and_measure("/usr/bin/env");
  ASSERT_TRUE(measured) << measured.error().message();
  // The configured path is never opened again: the descriptor is what runs.
  rig.agent.agent_bin = (rig.dir.path() / "not-there").string();
  auto started = g::spawn_agent_process(test_support::shared_runtime().executor(), rig.agent,
                                        {rig.dir.path(), "a1", std::nullopt, std::nullopt}, std::nullopt,
                                        &measured->exec, *rig.logs, false);
  ASSERT_TRUE(started) << started.error().text();
  auto status = started->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  rig.drained();
  EXPECT_NE(brelk::read_whole_file(rig.dir.path() / "agent-stdout.log", UINT64_MAX).value_or("").find("VESK_AGENT_INSTANCE_ID=a1\n"), std::string::npos);
}

// A "#!" script is read by its interpreter after the exec, through the
// name "/proc/self/fd/N": the measured descriptor outlives the exec, so the
// measured file is what the interpreter reads, even once another file has
// taken its path. A start that fails names the interpreter it missed.
TEST(AgentLaunch, AMeasuredScriptIsReadThroughItsDescriptorAndAMissingInterpreterIsNamed) {
  AgentRig rig;
  const fs::path script = rig.dir.path() / "agent.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"measured $0\"\n";
  ::chmod(script.c_str(), 0755);
  auto measured = vesk_supervisor::graph::open_and_measure(script);
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_EQ(measured->exec.interpreter(), "/bin/sh");
  std::ofstream(rig.dir.path() / "other") << "#!/bin/sh\necho replaced\n";
  fs::rename(rig.dir.path() / "other", script);
  auto spawn = [&](const g::MeasuredExec& exec) {
    return g::spawn_agent_process(test_support::shared_runtime().executor(), rig.agent,
                                  {rig.dir.path(), "a1", std::nullopt, std::nullopt}, std::nullopt, &exec, *rig.logs,
                                  false);
  };
  auto started = spawn(measured->exec);
  ASSERT_TRUE(started) << started.error().text();
  auto status = started->child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  rig.drained();
  EXPECT_EQ(brelk::read_whole_file(rig.dir.path() / "agent-stdout.log", UINT64_MAX).value_or(""),
            "measured " + measured->exec.exec_path() + "\n");

  const fs::path orphan = rig.dir.path() / "orphan.py";
  std::ofstream(orphan) << "#!/no/such/python3 -u\nprint('never')\n";
  ::chmod(orphan.c_str(), 0755);
  auto orphan_measured = vesk_supervisor::graph::open_and_measure(orphan);
  ASSERT_TRUE(orphan_measured) << orphan_measured.error().message();
  auto refused = spawn(orphan_measured->exec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to spawn agent: No such file or directory (os error 2)");
  EXPECT_EQ(refused.error().causes(),
            std::vector<std::string>{"the interpreter \"/no/such/python3\" named on the \"#!\" line of \"" +
                                     orphan.string() + "\" was not found"});
}

}  // namespace agent_launch_test
