// The multi-call entry as a real process: usage, version, errors and
// program-name dispatch through links.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "brelk/version.hpp"
#include "process.hpp"

namespace entry_test {

// Runs the built program and compares its exit status and output with fixed text. Three tests go
// through e2e::run and read status, out and err from its result; the last forks and calls execve
// itself to control the whole argument vector. Both usage checks share this line and match it only
// as a prefix.
const std::string kFirstLine = "brelk-manager " BRELK_VERSION " \u2014 VESK customer-side multi-call binary\n";

TEST(Entry, UsageAndVersion) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}}) {
    auto r = e2e::run(e2e::manager_bin(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(kFirstLine));
    EXPECT_NE(r.out.find("    --help,    -h      Print this help\n\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  for (const char* v : {"--version", "-V"}) {
    auto r = e2e::run(e2e::manager_bin(), {v});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "brelk-manager " BRELK_VERSION "\n");
  }
}

TEST(Entry, UnknownSubcommandExitsOne) {
  auto r = e2e::run(e2e::manager_bin(), {"seal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown subcommand: seal\nrun `brelk-manager --help`\n");
}

TEST(Entry, RoleLinkDispatchesOnProgramName) {
  auto dir = std::filesystem::temp_directory_path() / ("brelk-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto link = dir / "vesk-supervisor";
  // A link left under the same pid would make create_symlink throw, so it is removed first; remove
  // accepts a missing path.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(e2e::manager_bin(), link);
  auto r = e2e::run(link.string(), {"--help"});
  std::filesystem::remove_all(dir);
  // The role itself answers, not the usage text, and never with status 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown subcommand: '--help'"), std::string::npos);
}

TEST(Entry, StartWithoutArgumentZeroPrintsUsage) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // The vector holds only its terminator, so the program gets no name to dispatch on.
    char* argv[] = {nullptr};
    char* envp[] = {nullptr};
    execve(e2e::manager_bin(), argv, envp);
    // Reached only if execve fails; _exit keeps the child from running on into the test runner,
    // and 127 fails the status check below.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop would hang.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(text.starts_with(kFirstLine));
}

}  // namespace entry_test
