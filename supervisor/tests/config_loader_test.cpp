// The loader: the path variables, read failures and their classification,
// the missing-key rewrite and the prefixes of each kind of refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "supervisor/config_loader.hpp"

namespace {

using namespace vesk_supervisor::bin_runtime::config_loader;
namespace fs = std::filesystem;

// Expected messages are compared for equality, so this must match the loader's text byte for byte,
// including the two leading newlines and the dash, which is several bytes in UTF-8.
constexpr std::string_view kExplanation =
    "\n\nNo line number is given because a missing key has no position in the file. TOML reports the absence "
    "against the section the key was expected in, so any line it names is the start of that section \u2014 not a "
    "mistake on that line.";

// The environment as the entry would capture it now.
std::shared_ptr<const brelk::env::Snapshot> captured() {
  // Each call takes a fresh snapshot, so a test must finish its env_ changes before calling this;
  // a snapshot taken earlier would not show them.
  return std::make_shared<const brelk::env::Snapshot>(brelk::env::Snapshot::capture());
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so it is emptied before use as well as after.
    dir_ = fs::temp_directory_path() / ("supervisor-loader-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Values from the developer's shell would otherwise pick another config file or fill in the
    // ids, and the refusals below would not appear.
    env_.unset("BRELK_AGENT_CONFIG");
    env_.unset("BRELK_CONFIG");
    env_.unset("VESK_SUPERVISOR_EMPLOYEE_ID");
    env_.unset("VESK_SUPERVISOR_ORG_ID");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of its statement, so the file is complete before its
  // path is returned. Binary mode keeps CRLF and invalid bytes as given. A second write under the
  // same name replaces the first.
  std::string write(const std::string& text, const std::string& name = "config.toml") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // Success becomes the text "<loaded>", so a document that unexpectedly loads shows up as a plain
  // string mismatch in the comparison.
  std::string load_refusal(const std::string& text) {
    auto r = load_config_from_path(write(text), captured());
    return r ? "<loaded>" : r.error().message();
  }
  fs::path dir_;
  test_support::EnvGuard env_;
};

constexpr std::string_view kValid = R"(employee_id = "emp"
org_id = "org"
ipc_dir = "/run/brelk"

[orchestrator]
socket_dir = "/run/orch"
idp_endpoint = "https://idp.example"
zeroize_timer_secs = 60
multicall_bin = "/proc/self/exe"
)";

TEST_F(Loader, MissingKeysNameTheirSection) {
  const std::string p = (dir_ / "config.toml").string();
  auto missing = [&](std::string key, std::string section) {
    return "failed to parse config at " + p + ": required key `" + key + "` is missing from " + section + "." +
           std::string(kExplanation);
  };
  // The CRLF row has an indented header with trailing blanks, yet the message names it trimmed.
  // Its hyphenated socket-dir does not count as socket_dir, which is therefore the missing key.
  struct Row {
    std::string text, key, section;
  } rows[] = {
      {"ipc_dir = \"/x\"\n", "orchestrator", "the top level (before any [table] header)"},
      // A file opening with a table: the key is still missing from the top level.
      {"[registration]\nas_url = \"a\"\nadmin_auth_url = \"b\"\npinned_ik_sp_hex = \"c\"\n\n[orchestrator]\n"
       "socket_dir = \"/s\"\nidp_endpoint = \"e\"\nzeroize_timer_secs = 1\n",
       "ipc_dir", "the top level (before any [table] header)"},
      {"ipc_dir = \"/x\"\n  [orchestrator]  \r\nsocket-dir = 1\n", "socket_dir", "table [orchestrator]"},
      {std::string(kValid) + "[[agents]]\nagent_id = \"a\"\n", "auth_uuid", "table [[agents]]"},
      {std::string(kValid) + "[[agents]]\nagent_id = \"a\"\nauth_uuid = \"0123456789abcdef0123456789abcdef\"\n"
       "agent_class = \"c\"\npool_size = 1\nmax_assemblers = 1\nauth_bin = \"a\"\ntqs_precompute_bin = \"a\"\n"
       "tqs_jit_bin = \"a\"\nassembler_bin = \"a\"\nagent_bin = \"a\"\n[agents.eib]\nstate_dir = \"/s\"\n",
       "eib_bin", "table [agents.eib]"},
      {std::string(kValid) + "[[agent_templates]]\nagent_class = \"c\"\n", "auth_bin", "table [[agent_templates]]"},
      // An inline table has no header line to name.
      {"ipc_dir = \"/x\"\norchestrator = { socket_dir = \"/s\" }\n", "idp_endpoint",
       "the top level (before any [table] header)"},
  };
  for (const auto& r : rows) EXPECT_EQ(load_refusal(r.text), missing(r.key, r.section)) << r.text;
}

TEST_F(Loader, OtherFailuresCarryTheirPrefixes) {
  const std::string p = (dir_ / "config.toml").string();
  EXPECT_EQ(load_refusal(std::string(kValid) + "[[agents]]\npool_size = 300\n"),
            "failed to parse config at " + p +
                ": TOML parse error at line 11, column 13\n   |\n11 | pool_size = 300\n   |             ^\n"
                "invalid value: integer `300`, expected u8");
  const std::string syntax = load_refusal("ipc_dir = \"unclosed\n");
  EXPECT_TRUE(syntax.starts_with("failed to parse config at " + p + ": TOML parse error at line 1, column ")) << syntax;
  // An id of blanks only is refused like an absent one. The variable named in the message is still
  // unset here.
  EXPECT_EQ(load_refusal(std::string(kValid).replace(0, 20, "employee_id = \"   \"\n")),
            "invalid config at " + p +
                ": employee_id is required: set it in config.toml or via the VESK_SUPERVISOR_EMPLOYEE_ID environment "
                "variable");
  // The same file now loads, because the variable supplies the id that the blank value does not.
  // It is set before captured() runs.
  env_.set("VESK_SUPERVISOR_EMPLOYEE_ID", "from-env");
  auto loaded = load_config_from_path(write(std::string(kValid).replace(0, 20, "employee_id = \"   \"\n")), captured());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->employee_id, "from-env");
}

TEST_F(Loader, ReadFailuresAndTheirClassification) {
  struct Row {
    std::string path;
    std::string message;
    bool io_fault;
  };
  // The offset counts bytes: "# caf" takes 0 to 4, the accented letter takes 5 and 6, the space 7,
  // so the invalid byte is at 8 past kValid. Counting characters would give 7.
  const std::string bad = write(std::string(kValid) + "# caf\xC3\xA9 \xFF\n", "bad.toml");
  const std::string none = (dir_ / "none.toml").string();
  const Row rows[] = {
      {none, "failed to read config at " + none + ": No such file or directory (os error 2)", false},
      {bad, "failed to read config at " + bad + ": invalid UTF-8 at byte offset " +
                std::to_string(kValid.size() + 8), false},
      {dir_.string(), "failed to read config at " + dir_.string() + ": Is a directory (os error 21)", true},
      {"", "failed to read config at : No such file or directory (os error 2)", false},
  };
  // The path reaches the loader only through the variable, so each round sets it and then takes a
  // new snapshot. The empty row shows that a set but empty variable does not fall back to the
  // default path.
  for (const auto& r : rows) {
    env_.set("BRELK_AGENT_CONFIG", r.path);
    auto l = load_config_classified(captured());
    ASSERT_FALSE(l) << r.path;
    EXPECT_EQ(l.error().message, r.message);
    EXPECT_EQ(l.error().io_fault, r.io_fault) << r.path;
  }
  // A program check refusal is a refusal too.
  env_.set("BRELK_AGENT_CONFIG",
           write(std::string(kValid).replace(kValid.find("/proc/self/exe"), 14, (dir_ / "gone").string())));
  // The 14 characters of /proc/self/exe were replaced by a path that does not exist in the fresh
  // directory. The file reads and parses, and the refusal comes from the check of the executables.
  auto exec = load_config_classified(captured());
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().message.starts_with("invalid config at " + (dir_ / "config.toml").string() +
                                               ": 1 exec target(s) named by this config do not exist:\n  - "
                                               "[orchestrator]: no unseal-orchestrator executable found."))
      << exec.error().message;
  EXPECT_FALSE(exec.error().io_fault);
}

TEST_F(Loader, PathVariables) {
  brelk::log::Capture cap;
  EXPECT_EQ(resolve_config_path(brelk::env::Snapshot::capture()), fs::path("/etc/brelk/vesk/config.toml"));
  env_.set("BRELK_CONFIG", "/old.toml");
  EXPECT_EQ(resolve_config_path(brelk::env::Snapshot::capture()), fs::path("/old.toml"));
  auto warned = cap.find(
      "supervisor config path read from the deprecated variable name; re-provision this host. Both spellings are "
      "accepted for the migration window only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "vesk_supervisor::bin_runtime::config_loader");
  EXPECT_EQ(warned[0].get("deprecated"), "BRELK_CONFIG");
  EXPECT_EQ(warned[0].get("replacement"), "BRELK_AGENT_CONFIG");
  cap.clear();
  // The old variable is still set, so this shows that the new one wins when both are present.
  env_.set("BRELK_AGENT_CONFIG", "/new.toml");
  EXPECT_EQ(resolve_config_path(brelk::env::Snapshot::capture()), fs::path("/new.toml"));
  env_.set("BRELK_AGENT_CONFIG", "/new\xff.toml");  // not UTF-8: unset
  EXPECT_EQ(resolve_config_path(brelk::env::Snapshot::capture()), fs::path("/old.toml"));
  env_.set("BRELK_AGENT_CONFIG", "");
  EXPECT_EQ(resolve_config_path(brelk::env::Snapshot::capture()), fs::path(""));
  // Only the non-UTF-8 step fell back to the old name after the clear, so one warning remains.
  // Without cap.clear() the earlier warning would make it two.
  EXPECT_EQ(cap.count(brelk::log::Level::Warn), 1u);
}

TEST_F(Loader, TheAnnotatedExampleLoads) {
  // BRELK_SOURCE_DIR is fixed at build time, so this test needs the source tree to be present. The
  // id variables are unset, so the example cannot lean on them.
  auto l = load_config_from_path(fs::path(BRELK_SOURCE_DIR) / "examples/supervisor/config.toml", captured());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->agents.size(), 1u);
  EXPECT_EQ(l->agent_templates.size(), 1u);
  EXPECT_TRUE(l->registration);
}

}  // namespace
