// A child's bounded log on its own: writers of several pipes (an agent, and
// what it left running) and the reopen of a respawn racing on one log, and a
// log that cannot be moved aside at its bound.
#include "supervisor/child_logs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_read.hpp"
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

}  // namespace child_logs_test
