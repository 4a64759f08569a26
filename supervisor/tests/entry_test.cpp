// The role's front: the subcommand check, and a refusal of the configuration
// told apart from a fault reading it by the error's type, not its text.
#include "supervisor/entry.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "env_guard.hpp"

namespace {

using vesk_supervisor::bin_runtime::entry::run;
namespace fs = std::filesystem;

TEST(SupervisorEntry, SubcommandsOtherThanRunAreRefusedBeforeAnythingStarts) {
  const std::pair<std::string, std::string> rows[] = {
      {"install", "install subcommand is Windows-only"},
      {"uninstall", "uninstall subcommand is Windows-only"},
      {"RUN", "unknown subcommand: 'RUN'. Use 'install', 'uninstall', or 'run'."},
      {"", "unknown subcommand: ''. Use 'install', 'uninstall', or 'run'."},
  };
  for (const auto& [sub, message] : rows) {
    auto r = run({"vesk-supervisor", sub, "run"});
    ASSERT_FALSE(r) << sub;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_FALSE(r.error().config_refused()) << sub;
  }
}

TEST(SupervisorEntry, ARefusalIsTypedAndAReadFaultIsNot) {
  test_support::EnvGuard env;
  env.unset("BRELK_CONFIG");
  env.unset("VESK_LOG");
  const fs::path dir = fs::temp_directory_path() / ("supervisor-entry-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The program name alone runs as "run" does.
  env.set("BRELK_AGENT_CONFIG", (dir / "absent.toml").string());
  auto refused = run({"vesk-supervisor"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().config_refused());
  EXPECT_EQ(refused.error().message(), "configuration error: failed to read config at " +
                                           (dir / "absent.toml").string() +
                                           ": No such file or directory (os error 2)");

  // Later arguments are ignored.
  env.set("BRELK_AGENT_CONFIG", dir.string());
  auto fault = run({"vesk-supervisor", "run", "--ignored"});
  ASSERT_FALSE(fault);
  EXPECT_FALSE(fault.error().config_refused());
  EXPECT_EQ(fault.error().message(), "failed to read config at " + dir.string() + ": Is a directory (os error 21)");
  fs::remove_all(dir);
}

}  // namespace
