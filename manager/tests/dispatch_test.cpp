/*
 * Checks how an argument vector selects a role, by the program name in its first element or else
 * by the subcommand after it, and which vector that role's entry is given. DispatchTest swaps
 * entries for recorders that leave the role and arguments in two globals, then takes the overrides
 * off again. The plain Dispatch tests run the real entries and so rely on that cleanup.
 */
#include <gtest/gtest.h>

#include "manager/dispatch.hpp"

namespace brelk_manager {
namespace {

Role g_called;
Args g_args;

// An entry receives only its arguments, so the role it stands for is fixed as a template argument.
// The result 7 is an unusual exit code that shows the entry's own value comes back through run().
template <Role R>
Outcome record(Args a) {
  g_called = R;
  g_args = std::move(a);
  return 7;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    override_entry_for_testing(Role::Authenticator, record<Role::Authenticator>);
    override_entry_for_testing(Role::TqsJit, record<Role::TqsJit>);
    override_entry_for_testing(Role::Eib, record<Role::Eib>);
    override_entry_for_testing(Role::Manager, record<Role::Manager>);
    override_entry_for_testing(Role::Sdk, record<Role::Sdk>);
    override_entry_for_testing(Role::Mcp, record<Role::Mcp>);
    override_entry_for_testing(Role::Class, record<Role::Class>);
    g_args.clear();
  }
  void TearDown() override {
    // Walks the enum from 0 to Role::Class, so it also clears roles SetUp did not override. This
    // holds while Class is the last enumerator; a role added after it would keep its override.
    for (int r = 0; r <= static_cast<int>(Role::Class); ++r)
      override_entry_for_testing(static_cast<Role>(r), nullptr);
  }
};

TEST_F(DispatchTest, EachRoleReceivesTheVectorOfItsRow) {
  // A role with a program of its own, such as vesk-tqs-jit, gets its vector unchanged when started
  // by that name. Through brelk-manager the first two words collapse into the role's program name:
  // {"brelk-manager", "tqs-jit", "--foo", "a"} becomes {"vesk-tqs-jit", "--foo", "a"}. Manager,
  // Sdk, Mcp and Class instead lose the program name and start at the subcommand.
  struct Case {
    Args in;
    Role role;
    Args expected;
  } cases[] = {
      {{"/opt/x/vesk-tqs-jit", "--a"}, Role::TqsJit, {"/opt/x/vesk-tqs-jit", "--a"}},
      {{"vesk-tqs-jit.exe"}, Role::TqsJit, {"vesk-tqs-jit.exe"}},
      {{"brelk-manager", "tqs-jit", "--foo", "a"}, Role::TqsJit, {"vesk-tqs-jit", "--foo", "a"}},
      {{"brelk-manager", "authenticator"}, Role::Authenticator, {"vesk-authenticator"}},
      {{"brelk-manager", "enroll", "--x"}, Role::Manager, {"enroll", "--x"}},
      {{"vesk-manager", "enroll", "--x"}, Role::Manager, {"enroll", "--x"}},
      {{"brelk-manager", "enroll", "--help"}, Role::Manager, {"enroll", "--help"}},
      {{"vesk-sdk", "run-rsv"}, Role::Sdk, {"run-rsv"}},
      {{"brelk-manager", "substrate-fetch", "-s", "1"}, Role::Sdk, {"substrate-fetch", "-s", "1"}},
      {{"vesk-eib", "--help"}, Role::Eib, {"vesk-eib", "--help"}},
      {{"brelk-manager", "mcp", "--agent", "c"}, Role::Mcp, {"mcp", "--agent", "c"}},
      {{"/usr/bin/brelk-manager", "class", "validate"}, Role::Class, {"class", "validate"}},
  };
  for (auto& c : cases) {
    auto out = run(c.in);
    ASSERT_TRUE(out.has_value()) << c.in[0];
    EXPECT_EQ(*out, 7);
    EXPECT_EQ(g_called, c.role) << c.in[0];
    EXPECT_EQ(g_args, c.expected) << c.in[0];
  }
}

TEST(RoleTables, ProgramNamesAreExactAndCaseSensitive) {
  using dispatch::program_name;
  using dispatch::role_from_argv0;
  EXPECT_EQ(role_from_argv0(program_name({"/opt/x/vesk-tqs-jit"})), Role::TqsJit);
  EXPECT_EQ(role_from_argv0(program_name({"Vesk-Tqs-Jit"})), std::nullopt);
  EXPECT_EQ(role_from_argv0(program_name({"brelk-manager"})), std::nullopt);
  // An empty vector, a path ending in a slash and a name that is not UTF-8 all fall back to
  // "brelk-manager", which maps to no role and leaves the choice to the subcommand.
  EXPECT_EQ(program_name({}), "brelk-manager");
  EXPECT_EQ(program_name({"/opt/x/"}), "brelk-manager");
  EXPECT_EQ(program_name({std::string("vesk-eib\xff")}), "brelk-manager");
  // The suffix is removed even when nothing remains; the empty name is kept and does not trigger
  // the fallback.
  EXPECT_EQ(program_name({".exe"}), "");
  EXPECT_EQ(dispatch::role_from_subcommand("seal"), std::nullopt);
  EXPECT_EQ(dispatch::role_from_subcommand("Class"), std::nullopt);
  EXPECT_EQ(dispatch::role_from_subcommand("policy-bundle"), Role::Manager);
}

TEST(Dispatch, UnknownSubcommandsAreErrorsWithTheWordVerbatim) {
  // Words that look like options or contain a space get the same error, with the word neither
  // trimmed nor changed in case.
  for (std::string word : {"-H", "--Version", "seal", "unseal", "x y"}) {
    auto out = run({"brelk-manager", word});
    ASSERT_FALSE(out.has_value()) << word;
    EXPECT_EQ(out.error().message(), "unknown subcommand: " + word + "\nrun `brelk-manager --help`");
  }
}

// Every role is built into this program, so none can fail for being left
// out: a role reached by its program name runs its own entry, whose refusal
// is its own (the EIB's missing arguments and usage), never the multi-call
// usage or an unknown-subcommand error.
TEST(Dispatch, ARoleReachedByItsProgramNameRunsItsOwnEntry) {
  auto out = run({"vesk-eib"});
  ASSERT_FALSE(out.has_value());
  const std::string& text = out.error().message();
  EXPECT_TRUE(text.starts_with("the following required arguments were not provided:\n  --auth-uuid <")) << text;
  EXPECT_NE(text.find("\n\nUsage: vesk-eib --auth-uuid <"), std::string::npos) << text;
}

TEST(Dispatch, TheSupervisorRoleChecksItsSubcommand) {
  // Both routes must end in the same text. This role takes --help as a subcommand name and refuses
  // it. The gate reads the real uid and environment here, so the test process has to be admitted
  // before the entry can give this error.
  for (std::vector<std::string> argv : {std::vector<std::string>{"vesk-supervisor", "--help"},
                                        {"brelk-manager", "supervisor", "--help"}}) {
    auto out = run(argv);
    ASSERT_FALSE(out.has_value());
    // Through the service-scope gate, which names a supervisor failure as such.
    EXPECT_EQ(out.error().message(),
              "supervisor failed: unknown subcommand: '--help'. Use 'install', 'uninstall', or 'run'.");
  }
}

TEST(Dispatch, NonUtf8ArgumentsAreRefused) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Arguments count from 0
  // with the program name, so the bad one is number 2.
  auto out = run({"brelk-manager", "enroll", std::string("\xc3\x28")});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("argument 2 is not valid UTF-8"), std::string::npos);
}

TEST(ErrorPrinting, CausesFollowABlankLineAndCausedBy) {
  // Each context() becomes the new outermost message, so the last one added heads the output and
  // the original error is printed last.
  auto e = brelk::Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.render(), "Error: outer\n\nCaused by:\n    middle\n    inner\n");
  EXPECT_EQ(brelk::Error("plain").render(), "Error: plain\n");
}

}  // namespace
}  // namespace brelk_manager
