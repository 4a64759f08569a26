/*
 * Checks the parts of the daemon commands that turn plain values into other values: argument
 * parsing, the systemd unit text, the starter env file, the verdict on a service probe and the
 * texts of refusals. The tests share no state and can run in any order. Many compare whole
 * messages or exact counts, so a change of wording in the daemon code has to be matched here.
 */
#include <gtest/gtest.h>

#include "manager/daemon/daemon.hpp"
#include "manager/daemon/system.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {
namespace {

using Verb = DaemonCommand::Verb;

Parsed parse(std::vector<std::string> args) { return parse_args(args); }

TEST(DaemonParse, VerbsAndOptions) {
  auto logs = parse({"logs"});
  ASSERT_TRUE(logs.command);
  EXPECT_EQ(logs.command->verb, Verb::Logs);
  EXPECT_FALSE(logs.command->follow);
  // With no -n the count falls back to 200, the same default the help text must state in the next
  // test.
  EXPECT_EQ(logs.command->lines, 200u);

  auto tail = parse({"logs", "-f", "-n", "0"});
  ASSERT_TRUE(tail.command);
  EXPECT_TRUE(tail.command->follow);
  // Zero is a valid count and must not be mistaken for "not given", which would yield 200.
  EXPECT_EQ(tail.command->lines, 0u);
  EXPECT_EQ(parse({"logs", "--lines=7"}).command->lines, 7u);

  auto ipc = parse({"ipc-check", "--as-uid", "4294967295", "--agent", "a"});
  ASSERT_TRUE(ipc.command);
  EXPECT_FALSE(ipc.command->system);
  // 4294967295 is the largest 32-bit value; one more, 4294967296, is among the refused rows of the
  // next test.
  EXPECT_EQ(ipc.command->as_uid, 4294967295u);
  EXPECT_EQ(ipc.command->agent, "a");
  EXPECT_TRUE(parse({"install", "--system"}).command->system);
}

TEST(DaemonParse, UsageErrorsAndHelp) {
  // The rows cover a missing verb, an unknown verb, counts that are negative, fractional or not
  // numeric, uids outside 32 bits, options that belong to another verb, and a flag given twice.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"bogus"},
      {"logs", "-n", "-1"},
      {"logs", "-n", "1.5"},
      {"logs", "-n", "abc"},
      {"ipc-check", "--as-uid", "4294967296"},
      {"ipc-check", "--as-uid", "-1"},
      {"start", "--follow"},
      {"status", "--lines", "3"},
      {"logs", "--agent", "a"},
      {"install", "--as-uid", "1"},
      {"install", "--system", "--system"},
  };
  for (const auto& args : refused) {
    auto p = parse(args);
    // The empty row has no last argument, and back() on an empty vector is undefined, hence the
    // check before it is printed.
    EXPECT_FALSE(p.command) << (args.empty() ? "" : args.back());
    // A usage error still carries text but leaves to_stdout false, which is what separates it from
    // requested help.
    EXPECT_FALSE(p.to_stdout) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(p.text.empty());
  }
  auto short_help = parse({"install", "-h"});
  auto long_help = parse({"install", "--help"});
  EXPECT_TRUE(short_help.to_stdout && long_help.to_stdout);
  // The Windows paragraph belongs to --help alone; -h has to stop before it.
  EXPECT_EQ(short_help.text.find("Windows: the machine-wide"), std::string::npos);
  EXPECT_NE(long_help.text.find("per-agent uid isolation.\n\nWindows: the machine-wide Windows service"),
            std::string::npos);
  EXPECT_NE(parse({"help", "logs"}).text.find("[default: 200]"), std::string::npos);
}

TEST(UnitText, ExactAndEscaped) {
  // The "-" before the EnvironmentFile path tells systemd to carry on when the file is missing.
  // The quotes around the program path keep a path with spaces as one word.
  EXPECT_EQ(unit_text("/home/u/.brelk/agent.env", "/opt/brelk/brelk-manager").value(),
            "[Unit]\n"
            "Description=Brelk agent-host daemon (supervisor + Authenticator/Assembler/TQS/EIB)\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "EnvironmentFile=-/home/u/.brelk/agent.env\n"
            "ExecStart=\"/opt/brelk/brelk-manager\" supervisor run\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // systemd would expand %h; written as %% it stays the literal path.
  const auto pct = unit_text("/h/50%/agent.env", "/tmp/p%hq/prog").value();
  EXPECT_NE(pct.find("EnvironmentFile=-/h/50%%/agent.env\n"), std::string::npos);
  EXPECT_NE(pct.find("ExecStart=\"/tmp/p%%hq/prog\" supervisor run\n"), std::string::npos);
  // A line break in the path would end the ExecStart line and let the rest be read as a directive
  // of its own, while a quote or backslash would change how the quoted path is read. Such paths
  // are refused rather than escaped.
  for (std::string bad : {"/tmp/a\nExecStartPre=/bin/evil", "/tmp/a\"b", "/tmp/a\\b", "/tmp/a\rb"}) {
    auto refused = unit_text("/h/agent.env", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("cannot write a systemd unit for "));
    EXPECT_TRUE(refused.error().message().ends_with(
        ": it holds a character a unit file cannot carry (a control character, \" or \\); install from a path "
        "without one"));
    // The refused path appears in the message, so its line break must not come through raw and
    // split the error.
    EXPECT_EQ(refused.error().message().find('\n'), std::string::npos);
  }
  // The env file path is held to the character rule too, not just the program path.
  EXPECT_FALSE(unit_text("/h/\x01/agent.env", "/bin/x"));
}

TEST(StarterEnvFile, ShapeAndFixedLines) {
  std::vector<std::string> lines;
  std::string_view s = kStarterEnvFile;
  // The loop below depends on this final newline: without it find() would return npos, npos + 1
  // would wrap to 0, and the loop would start over for ever.
  ASSERT_TRUE(s.ends_with('\n'));
  for (std::size_t p = 0; p < s.size();) {
    const auto nl = s.find('\n', p);
    lines.emplace_back(s.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 163u);
  // With every line a comment, a freshly written starter file assigns nothing, so applying it
  // changes no variable.
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("#")) << l;
  EXPECT_EQ(lines[0], "# brelk agent-host daemon environment.");
  // The fixed texts, in this order.
  const char* fixed[] = {
      "# Write plain `KEY=value`, one per line. No `export`, no quoting rules, no\n"
      "# shell substitution; `#` starts a comment.\n",
      "# -- the keys, and which of them you actually have to set --------------------\n",
      "# VESK_CAA_ORCHESTRATOR_URL -- OPTIONAL, and the switch for the current (CAA)",
      "# VESK_CAA_ORCHESTRATOR_URL=https://",
      "# The IdP endpoint -- REQUIRED wherever VESK_CAA_ORCHESTRATOR_URL is set\n",
      "# VESK_SUPERVISOR_ORG_ID -- CONDITIONALLY REQUIRED, an env fallback only.\n",
      "# VESK_SUPERVISOR_ORG_ID=<org id, minted by the Brelk admin console>\n",
      "# VESK_SUPERVISOR_EMPLOYEE_ID -- CONDITIONALLY REQUIRED, an env fallback",
      "# VESK_SUPERVISOR_EMPLOYEE_ID=<employee id, verified by the IdP over SSO>\n",
      "# VESK_AS_URL -- OPTIONAL, and the switch the next three hang off.\n",
      "# VESK_AS_URL=https://",
      "# VESK_AUTH_ADMIN_AUTH_URL -- REQUIRED whenever VESK_AS_URL is set.\n",
      "# VESK_AUTH_ADMIN_AUTH_URL=https://",
      "# VESK_PINNED_IK_SP_HEX -- REQUIRED whenever VESK_AS_URL is set.\n",
      "# VESK_PINNED_IK_SP_HEX=<current hex>[,<previous hex>]\n",
      "# VESK_KEYSTORE_MODE -- read this one as REQUIRED, set to `file`.\n",
      "# VESK_KEYSTORE_MODE=file\n",
      "# VESK_ASSEMBLER_RSV_PROXY_URL -- OPTIONAL.\n",
      "/proxy\n",
      "# VESK_ASSEMBLER_RSV_AUTH_TOKEN -- CREDENTIAL. Conditionally required.\n",
      "# VESK_ASSEMBLER_RSV_AUTH_TOKEN=<bearer token>\n",
      "# VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX -- OPTIONAL, DEV/DEMO ONLY.\n",
      "# VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX=<64 hex chars>\n",
  };
  // Each search starts one past the previous hit, so the texts must occur in the listed order, and
  // a text present only earlier in the file fails.
  std::size_t at = 0;
  for (const char* f : fixed) {
    const auto found = s.find(f, at);
    ASSERT_NE(found, std::string_view::npos) << f;
    at = found + 1;
  }
  EXPECT_NE(s.find("# VESK_CAA_ORCHESTRATOR_URL=https://orchestrator.example.com:7443\n"), std::string_view::npos);
}

namespace sys = system;

TEST(ClassifyProbe, EveryOutcome) {
  using K = sys::ServiceState::Kind;
  struct Case {
    sys::ProbeOutcome outcome;
    K kind;
    std::string text;
  };
  // Exit 0 means loaded and 3, passed in below, means not loaded; 4 counts as not loaded here with
  // stderr saying "could not find", in whatever case. A probe that could not start, died by a
  // signal or exited otherwise stays undetermined instead of being read as stopped. In stderr each
  // control character becomes a space, so "connect\n\tto bus\r\n" gives "connect  to bus" with two
  // spaces, and text that trims to nothing shows as (empty).
  const Case cases[] = {
      {sys::ProbeRan{0, ""}, K::Loaded, "LOADED"},
      {sys::ProbeRan{3, "whatever"}, K::NotLoaded, "not running"},
      {sys::ProbeRan{4, "Unit Could Not Find x"}, K::NotLoaded, "not running"},
      {std::string("No such file or directory (os error 2)"), K::Undetermined,
       "UNDETERMINED — could not run `systemctl is-active` at all (No such file or directory (os error 2)) — "
       "treating the service as POSSIBLY RUNNING, because a probe that did not run is not a probe that said no"},
      {sys::ProbeRan{std::nullopt, ""}, K::Undetermined,
       "UNDETERMINED — `systemctl is-active` was killed by a signal before it answered"},
      {sys::ProbeRan{1, "Failed to connect\n\tto bus\r\n"}, K::Undetermined,
       "UNDETERMINED — `systemctl is-active` exited 1 (expected 0 for loaded or 3 for not-loaded); stderr: Failed to "
       "connect  to bus"},
      {sys::ProbeRan{1, " \n"}, K::Undetermined,
       "UNDETERMINED — `systemctl is-active` exited 1 (expected 0 for loaded or 3 for not-loaded); stderr: (empty)"},
  };
  for (const auto& c : cases) {
    // 3 is what systemctl is-active returns for an inactive unit; the caller passes it in, and it
    // also appears in the expected message.
    const auto st = sys::classify_probe(c.outcome, "systemctl is-active", 3);
    EXPECT_EQ(st.kind, c.kind) << c.text;
    EXPECT_EQ(st.text(), c.text);
  }
}

TEST(OneLine, CountsCharactersNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "\xC3\xA9";  // é
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
  // 250 two-byte characters are 500 bytes; the cut falls after 200 characters, or 400 bytes, so no
  // character is split.
  EXPECT_EQ(sys::one_line(two_byte), expected + "…");
  // Exactly 200 characters is still within the limit, so no ellipsis is added.
  EXPECT_EQ(sys::one_line(std::string(200, 'x')), std::string(200, 'x'));
  // The literals are split because b and c are hex digits and would otherwise be taken into the \x
  // escapes before them.
  EXPECT_EQ(sys::one_line("a\xC2\x85" "b\x7f" "c"), "a b c");  // C1 and DEL become spaces
  EXPECT_EQ(sys::one_line("\xE2\x80\x83 x \xC2\xA0"), "x");      // Unicode white space trimmed
}

TEST(ScopeRefusals, SystemTextNamesTheVerb) {
  const auto t = sys::UnsupportedScope{"linux", sys::DaemonVerb::Logs}.text();
  EXPECT_TRUE(t.starts_with("`daemon logs --system` is not implemented on linux. "));
  EXPECT_TRUE(t.ends_with("Run `daemon logs` without --system for the unprivileged dev path."));
  const auto root = sys::UserScopeAsRoot{}.text();
  // 23 line breaks and none at the end make a text of 24 lines.
  EXPECT_EQ(std::count(root.begin(), root.end(), '\n'), 23);
  EXPECT_FALSE(root.ends_with("\n"));
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::commands::daemon
