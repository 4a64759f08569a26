// A child's bounded log on its own: writers of several pipes (an agent, and
// what it left running) and the reopen of a respawn racing on one log, and a
// log that cannot be moved aside at its bound; and the stop of a group's
// logs, which keeps what its children wrote as they ended.
#include "supervisor/child_logs.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_read.hpp"
#include "common/process.hpp"
#include "common/log.hpp"
#include "temp_dir.hpp"

namespace child_logs_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;

std::string text(const fs::path& p) { return brelk::read_whole_file(p, UINT64_MAX).value_or(""); }

std::string note(std::uint64_t bound) {
  return "[brelk-manager: agent-stderr.log reached its bound of " + std::to_string(bound) +
         " bytes; what came before this line is in agent-stderr.log.1, and what came before that is dropped]\n";
}

// Writers and a respawn's reopen on one log, thousands of rounds: each write
// lands whole in one of the two files, the note only at a file's top, and
// neither file passes the bound.
TEST(BoundedLog, WritersAndReopensRacingKeepEveryWriteWholeAndTheBound) {
  test_support::TempDir dir("bounded-log");
  constexpr std::uint64_t kBound = 2048;
  g::BoundedLog log(dir.path(), "agent-stderr.log", "agent", "the agent's log", kBound);
  ASSERT_TRUE(log.reopen(false));
  brelk::log::Capture cap;
  constexpr int kRounds = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < kRounds; ++i)
        log.write("writer " + std::to_string(w) + " round " + std::to_string(i) + std::string(i % 97, '.') + "\n");
    });
  }
  std::thread respawns([&] {
    for (int i = 0; i < kRounds / 4; ++i) ASSERT_TRUE(log.reopen(i % 50 != 0));
  });
  for (auto& t : writers) t.join();
  respawns.join();
  log.write("the last words\n");
  EXPECT_TRUE(cap.events().empty()) << cap.events().front().message << " " << cap.events().front().get("error").value_or("");

  const fs::path now = dir.path() / "agent-stderr.log", older = dir.path() / "agent-stderr.log.1";
  for (const auto& path : {now, older}) {
    SCOPED_TRACE(path.string());
    const std::string held = text(path);
    if (path == now) {
      EXPECT_TRUE(held.ends_with("\nthe last words\n")) << "nothing was dropped";
    }
    EXPECT_LE(held.size(), kBound);
    std::istringstream lines(held);
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false) {
      if (first && line + "\n" == note(kBound)) continue;
      EXPECT_TRUE(line == "the last words" || (line.starts_with("writer ") && line.find(" round ") != std::string::npos))
          << line;
    }
  }
}

// When the full log cannot be moved aside (a directory holds its older
// name), what comes past the bound is dropped, said once in the
// supervisor's log, and the file stays within the bound; the next reopen
// writes again.
TEST(BoundedLog, ALogThatCannotBeMovedAsideDropsWhatComesPastTheBound) {
  test_support::TempDir dir("bounded-log");
  constexpr std::uint64_t kBound = 1024;
  fs::create_directories(dir.path() / "agent-stderr.log.1" / "kept");
  g::BoundedLog log(dir.path(), "agent-stderr.log", "agent", "the agent's log", kBound);
  ASSERT_TRUE(log.reopen(true));
  brelk::log::Capture cap;
  for (int i = 0; i < 100; ++i) log.write(std::string(99, 'x') + "\n");
  const fs::path now = dir.path() / "agent-stderr.log";
  EXPECT_EQ(fs::file_size(now), 1000u);
  const auto warned = cap.find(
      "a child's log could not be moved aside at its bound; what the child writes to it is dropped until it is "
      "started again");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].get("log"), "\"" + now.string() + "\"");
  EXPECT_EQ(warned[0].get("child"), "agent");
  EXPECT_EQ(warned[0].get("error"), "Is a directory (os error 21)");
  ASSERT_TRUE(log.reopen(false));
  log.write("after\n");
  EXPECT_EQ(text(now), "after\n");
  EXPECT_TRUE(fs::exists(dir.path() / "agent-stderr.log.1" / "kept"));
}

// A child's last words are still in its pipe when it has been reaped and
// the group stops: the stop keeps them, whether the loop reads the pipes
// once more (a drain, then the stop, as the graceful stop does) or never
// again (the synchronous stop). A drain waits for what a process that
// inherited the stream writes after the child ended, until the pipe's end.
TEST(ChildLogs, AGroupsStopKeepsWhatItsChildrenWroteAsTheyEnded) {
  const struct {
    const char* name;
    bool drain;
    std::string script;
    std::string kept;
  } cases[] = {
      {"the synchronous stop", false, "echo last words >&2", "started\nlast words\n"},
      {"a drain, then the stop", true, "echo last words >&2", "started\nlast words\n"},
      {"a drain waits for the pipe's end", true, "(sleep 0.3; echo from what it left >&2) & echo last words >&2",
       "started\nlast words\nfrom what it left\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("child-logs-stop");
    boost::asio::io_context io;
    g::ChildLogs logs(io.get_executor(), dir.path());
    ASSERT_TRUE(logs.agent_err().reopen(false));
    auto err = logs.feed(logs.agent_err(), "agent");
    ASSERT_TRUE(err);
    // The reader has the pipe (and has found it empty) before the child
    // writes.
    io.poll();
    brelk::process::Command child("/bin/sh");
    child.arg("-c").arg("echo started >&2; " + c.script).stderr_fd(err->get());
    auto spawned = child.spawn();
    ASSERT_TRUE(spawned);
    err->reset();
    ASSERT_TRUE(spawned->wait());
    if (c.drain) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            co_await logs.drain(std::chrono::seconds(30));
            logs.stop();
          },
          boost::asio::detached);
      io.run();
    } else {
      logs.stop();
    }
    EXPECT_EQ(text(dir.path() / "agent-stderr.log"), c.kept);
  }
}

// A stop while something still writes into a pipe without end: the drain
// gives up at its limit, and the stop copies no more than the log's bound
// from the pipe, so neither holds the group's stop.
TEST(ChildLogs, AWriterThatNeverEndsHoldsNeitherTheDrainNorTheStop) {
  test_support::TempDir dir("child-logs-endless");
  boost::asio::io_context io;
  g::ChildLogs logs(io.get_executor(), dir.path());
  ASSERT_TRUE(logs.agent_err().reopen(false));
  auto err = logs.feed(logs.agent_err(), "agent");
  ASSERT_TRUE(err);
  brelk::process::Command writer("/usr/bin/yes");
  writer.arg("without end").stderr_fd(err->get()).stdout_fd(err->get());
  auto spawned = writer.spawn();
  ASSERT_TRUE(spawned);
  err->reset();
  bool stopped = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await logs.drain(std::chrono::milliseconds(200));
        logs.stop();
        stopped = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(stopped);
  (void)spawned->kill(SIGKILL);
  (void)spawned->wait();
  const fs::path now = dir.path() / "agent-stderr.log", older = dir.path() / "agent-stderr.log.1";
  EXPECT_LE(fs::file_size(now), g::kChildLogBound);
  if (fs::exists(older)) {
    EXPECT_LE(fs::file_size(older), g::kChildLogBound);
  }
}

}  // namespace child_logs_test
